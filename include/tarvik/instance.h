/* The instance: creation, destruction, behaviours and small queries.
 *
 * An instance is the one object an application holds. Every function here
 * takes it first (except tvk_get_version and tvk_verify_struct_size) and must
 * not be called concurrently on one instance. A null instance is accepted:
 * setters ignore it, getters answer a neutral value.
 *
 * Threads: one instance per thread. Every function that takes an instance,
 * and the I/O table it runs on, is called from the thread that runs the
 * instance's loop, and its callbacks run there. An instance may pass to
 * another thread between calls (with the application's own hand-over: a
 * mutex, a join), never while one of its calls or its loop runs. Instances
 * on different threads share no state but the library's allocation
 * counters, which are atomic. These functions are safe from any thread at
 * any time: tvk_create, tvk_create_compat, tvk_get_version, tvk_strerror,
 * tvk_verify_struct_size, tvk_create_io_ops, tvk_create_winsock_io_opts,
 * tvk_destroy_io_ops (on a table no instance uses), and the cluster-map
 * functions of vbucket.h on maps the calling thread holds alone
 * (vbucket_get_error answers for the calling thread). */
#ifndef TARVIK_INSTANCE_H
#define TARVIK_INSTANCE_H

#include <tarvik/error.h>
#include <tarvik/io.h>
#include <tarvik/tls.h>
#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

typedef enum {
    /* Data access to one bucket: its configuration stream is followed and
     * connections to its data nodes are built from it. */
    TVK_TYPE_BUCKET = 0x00,
    /* Management access to the cluster (HTTP requests only); the
     * configuration connection only checks that the cluster answers and
     * accepts the credentials. */
    TVK_TYPE_CLUSTER = 0x01
} tvk_type_t;

/* With TVK_SYNCHRONOUS every operation waits for its own results and returns
 * the code its callbacks reported, and so does tvk_connect. Any other
 * non-zero value makes operations wait but leaves tvk_connect asynchronous. */
typedef enum { TVK_ASYNCHRONOUS = 0x00, TVK_SYNCHRONOUS = 0xff } tvk_syncmode_t;

/* The address family of every host lookup. */
typedef enum {
    TVK_IPV6_DISABLE = 0x00, /* IPv4 only (the default) */
    TVK_IPV6_ONLY = 0x01,    /* IPv6 only */
    TVK_IPV6_ALLOW = 0x02    /* either */
} tvk_ipv6_t;

/* Options of tvk_create. Texts are NUL-terminated and only read during the
 * call; an empty text counts as absent.
 * - host: configuration hosts, "host[:port]" entries separated by ';'
 *   (port 8091 when omitted); absent: the local host's name. An IPv6
 *   address goes in brackets, "[::1]:8091" (a bare one cannot be given: its
 *   first colon would end the host name), and is looked up only with an
 *   address family that allows IPv6 (tvk_behavior_set_ipv6). A bracket not
 *   closed, or followed by anything but ":port", is TVK_INVALID_ARGUMENTS.
 * - user, password: HTTP Basic credentials of the configuration connection,
 *   used only when both are present. The user may not contain ':', which
 *   would end it early in "user:password" (TVK_INVALID_ARGUMENTS).
 * - bucket: absent: "default". Any byte is allowed; the library
 *   percent-encodes the name in the request path.
 * - io: the I/O table to drive the instance with, which stays the
 *   application's; absent: the library makes the default one.
 * - type (version 1): a tvk_type_t; version 0 means TVK_TYPE_BUCKET. A
 *   cluster instance needs both user and password and ignores bucket.
 * - tls (version 2): TLS settings (tarvik/tls.h), read during the call;
 *   null: no TLS. Versions 0 and 1 connect without TLS, and their
 *   credentials travel in clear. */
typedef struct tvk_create_options_st {
    int version; /* 0, 1 or 2 */
    union {
        struct {
            const char *host;
            const char *user;
            const char *password;
            const char *bucket;
            tvk_io_opt_t *io;
        } v0;
        struct {
            const char *host;
            const char *user;
            const char *password;
            const char *bucket;
            tvk_io_opt_t *io;
            tvk_type_t type;
        } v1;
        struct {
            const char *host;
            const char *user;
            const char *password;
            const char *bucket;
            tvk_io_opt_t *io;
            tvk_type_t type;
            const tvk_tls_options_t *tls;
        } v2;
    } v;
} tvk_create_options_t;

/* Builds an instance; no network I/O happens until tvk_connect. Null options
 * mean every value absent. On success *instance is the new handle; on
 * failure it is null and nothing stays allocated. Results:
 * TVK_INVALID_ARGUMENTS for a null `instance`, a bad options version or type,
 * a cluster instance without user and password, a user containing ':', a host
 * entry over its limits (1058 characters, of which at most 1025 for the host
 * name and 32 for the port) or a request that would not fit its 1023 characters (a very long
 * bucket name); TVK_INTERNAL_ERROR when user, colon and password together
 * exceed 189 characters; TVK_CLIENT_OUT_OF_MEMORY; or the code of the I/O
 * factory; for TLS, TVK_INVALID_ARGUMENTS for TLS options of another
 * version, a client certificate without its key or Basic credentials that
 * refuse_clear_credentials keeps from going out, and TVK_SSL_ERROR for
 * certificate files that do not load. */
TVK_API tvk_error_t tvk_create(tvk_t *instance, const tvk_create_options_t *options) TVK_NOEXCEPT;

/* Tears the instance down and releases everything it owns, the I/O table
 * included when the instance made it. Commands still queued get no callback;
 * HTTP requests still in flight end through their completion callback.
 *
 * Called from a callback while tvk_wait (or an operation) runs, the teardown
 * is carried out when that call returns, and the handle stays valid until
 * then: the wait stops, no other callback reaches the application (HTTP
 * requests keep their one completion), and every call on the handle
 * meanwhile starts nothing (TVK_INVALID_ARGUMENTS, or a null result). */
TVK_API void tvk_destroy(tvk_t instance) TVK_NOEXCEPT;

/* Starts the bootstrap: connects to the first usable configuration host.
 * The first cluster map arrives during a later tvk_wait, or before this call
 * returns in TVK_SYNCHRONOUS mode.
 *
 * The bootstrap is bounded: each endpoint of the list gets at most the
 * instance's timeout (tvk_set_timeout) to hand over a usable map, and the
 * list is gone through at most twice (once only when an endpoint refused the
 * credentials or the bucket). Then the bootstrap fails with the code of the
 * last failure (TVK_CONNECTION_FAILURE for an endpoint that did not deliver a
 * map in time), reported through the error callback and, in synchronous
 * mode, returned by this call; a tvk_wait then returns. */
TVK_API tvk_error_t tvk_connect(tvk_t instance) TVK_NOEXCEPT;

/* The loaded library's version text, "2.0.2"; when `version` is not null it
 * receives the number 0x020002 (major, minor, patch, one byte each). The
 * macros of <tarvik/version.h> give the same for the headers compiled
 * against. */
TVK_API const char *tvk_get_version(uint32_t *version) TVK_NOEXCEPT;

/* Host name and port text of the configuration endpoint in use (or to be
 * tried next); owned by the instance, valid until it changes endpoint. */
TVK_API const char *tvk_get_host(tvk_t instance) TVK_NOEXCEPT;
TVK_API const char *tvk_get_port(tvk_t instance) TVK_NOEXCEPT;

/* Replica count and node count of the current cluster map; -1 before the
 * first map. */
TVK_API int32_t tvk_get_num_replicas(tvk_t instance) TVK_NOEXCEPT;
TVK_API int32_t tvk_get_num_nodes(tvk_t instance) TVK_NOEXCEPT;

/* Null-terminated list of configuration endpoints ("host[:port]"): the hosts
 * of the options until the first map, afterwards the nodes' endpoints (the
 * hosts of the options again for a map that names none). Owned by the
 * instance; valid until the next map is installed. */
TVK_API const char *const *tvk_get_server_list(tvk_t instance) TVK_NOEXCEPT;

/* Timeout in microseconds of operations and of each configuration
 * connection attempt (default 2500000). Every command ends within its
 * timeout from when it was queued, with TVK_TIMED_OUT if nothing else ended
 * it before, whatever else the node's connection does meanwhile (a command
 * sent on to another node after NOT_MY_VBUCKET ends by the deadline of the
 * commands queued there before it at the latest). A connection that is
 * still being made when a command times out is made again; an open one is
 * kept (late answers are dropped), unless its node has sent nothing for a
 * whole timeout since an earlier timeout: it is then closed and made again.
 * A new value applies to queued commands too, from the next time a command
 * is queued or a timer fires. */
TVK_API void tvk_set_timeout(tvk_t instance, uint32_t usec) TVK_NOEXCEPT;
TVK_API uint32_t tvk_get_timeout(tvk_t instance) TVK_NOEXCEPT;

/* Behaviours; the setters store the value as given, without validation. */
TVK_API void tvk_behavior_set_syncmode(tvk_t instance, tvk_syncmode_t mode) TVK_NOEXCEPT;
TVK_API tvk_syncmode_t tvk_behavior_get_syncmode(tvk_t instance) TVK_NOEXCEPT;
TVK_API void tvk_behavior_set_ipv6(tvk_t instance, tvk_ipv6_t mode) TVK_NOEXCEPT;
TVK_API tvk_ipv6_t tvk_behavior_get_ipv6(tvk_t instance) TVK_NOEXCEPT;
/* Failures on configuration nodes after which the configuration connection
 * is considered stale and moved to another endpoint (default 100). */
TVK_API void tvk_behavior_set_config_errors_threshold(tvk_t instance,
                                                      uint32_t threshold) TVK_NOEXCEPT;
TVK_API uint32_t tvk_behavior_get_config_errors_threshold(tvk_t instance) TVK_NOEXCEPT;

/* Limits on what a peer can make the instance hold, in bytes. Past one, the
 * connection that carried the bytes is failed with a report through the
 * error callback, and the memory it held is released. A new value applies to
 * what arrives next.
 * - max_value_size: the value of one response from a data node (default
 *   64 MiB, well above a data node's item limit); its body may hold that
 *   plus the largest extras and key, and a header that announces more fails
 *   the connection with TVK_PROTOCOL_ERROR before any of the body is read;
 * - max_config_size: the response header, one chunk-size line, one chunk
 *   and one document of the configuration stream (default 100 MiB, the map
 *   parser's own limit); past it TVK_OBJECT_TOO_BIG is reported with the
 *   limit in its detail text and the next endpoint is tried, as for a
 *   broken connection;
 * - max_http_body: the whole body of an HTTP response that is handed over
 *   complete (default 64 MiB; past it the request ends with
 *   TVK_OBJECT_TOO_BIG); streamed bodies are not held, so they have no
 *   limit. */
TVK_API void tvk_behavior_set_max_value_size(tvk_t instance, uint32_t bytes) TVK_NOEXCEPT;
TVK_API uint32_t tvk_behavior_get_max_value_size(tvk_t instance) TVK_NOEXCEPT;
TVK_API void tvk_behavior_set_max_config_size(tvk_t instance, uint32_t bytes) TVK_NOEXCEPT;
TVK_API uint32_t tvk_behavior_get_max_config_size(tvk_t instance) TVK_NOEXCEPT;
TVK_API void tvk_behavior_set_max_http_body(tvk_t instance, uint32_t bytes) TVK_NOEXCEPT;
TVK_API uint32_t tvk_behavior_get_max_http_body(tvk_t instance) TVK_NOEXCEPT;
/* How often one command may be sent on to another node after a
 * NOT_MY_VBUCKET answer (default 3; counts above 65535 act as 65535); past
 * it the command ends with TVK_NOT_MY_VBUCKET. A command refused once it has
 * been under way for the operation timeout, counted from when it was first
 * queued, ends with TVK_TIMED_OUT instead. The node did not run the command
 * in either case. The first command to end with TVK_NOT_MY_VBUCKET after a
 * map arrived has an open configuration stream made again, from the event
 * loop, so that the map in force comes anew. */
TVK_API void tvk_behavior_set_max_reroutes(tvk_t instance, uint32_t count) TVK_NOEXCEPT;
TVK_API uint32_t tvk_behavior_get_max_reroutes(tvk_t instance) TVK_NOEXCEPT;
/* Non-zero: a store call of several commands sends them as quiet stores,
 * which a node answers only on an error, with one NOOP per node behind them;
 * the NOOP's answer ends every store before it that got no error answer, with
 * TVK_SUCCESS and no CAS (0 in the record). Errors still end their own
 * command. 0 (the default): every store is answered, with its CAS. A call of
 * one command always sends a plain store. */
TVK_API void tvk_behavior_set_batched_quiet_stores(tvk_t instance, uint32_t enable) TVK_NOEXCEPT;
TVK_API uint32_t tvk_behavior_get_batched_quiet_stores(tvk_t instance) TVK_NOEXCEPT;
/* The delay between attempts to connect to a node that could not be
 * reached, in microseconds: a data node whose connection failed (refused,
 * timed out, broken) is tried again at once, then after reconnect_backoff
 * (default 100000, 0.1 s), the delay doubling after each failure in a row up
 * to reconnect_backoff_max (default 1000000, 1 s). A node is only tried when
 * commands wait for it, so an unreachable node that nobody sends to costs
 * nothing; commands queued during a delay wait for the next attempt within
 * their timeout. The counting starts over once a node has sent a byte. The
 * configuration connection retries its endpoints on the same delays once
 * every one of them has failed after the bootstrap. */
TVK_API void tvk_behavior_set_reconnect_backoff(tvk_t instance, uint32_t usec) TVK_NOEXCEPT;
TVK_API uint32_t tvk_behavior_get_reconnect_backoff(tvk_t instance) TVK_NOEXCEPT;
TVK_API void tvk_behavior_set_reconnect_backoff_max(tvk_t instance, uint32_t usec) TVK_NOEXCEPT;
TVK_API uint32_t tvk_behavior_get_reconnect_backoff_max(tvk_t instance) TVK_NOEXCEPT;

/* The application's instance cookie; the library only stores it. While a
 * synchronous operation waits, tvk_get_cookie from outside a callback answers
 * the library's own bookkeeping; inside callbacks it answers the
 * application's cookie. */
TVK_API void tvk_set_cookie(tvk_t instance, const void *cookie) TVK_NOEXCEPT;
TVK_API const void *tvk_get_cookie(tvk_t instance) TVK_NOEXCEPT;

/* Identifiers of tvk_verify_struct_size. */
typedef enum {
    TVK_STRUCT_CREATE_OPTIONS = 0,       /* tvk_create_options_t */
    TVK_STRUCT_CREATE_IO_OPS = 1,        /* tvk_create_io_ops_t */
    TVK_STRUCT_GET_CMD = 2,              /* tvk_get_cmd_t */
    TVK_STRUCT_GET_REPLICA_CMD = 3,      /* tvk_get_replica_cmd_t */
    TVK_STRUCT_UNLOCK_CMD = 4,           /* tvk_unlock_cmd_t */
    TVK_STRUCT_TOUCH_CMD = 5,            /* tvk_touch_cmd_t */
    TVK_STRUCT_STORE_CMD = 6,            /* tvk_store_cmd_t */
    TVK_STRUCT_ARITHMETIC_CMD = 7,       /* tvk_arithmetic_cmd_t */
    TVK_STRUCT_OBSERVE_CMD = 8,          /* tvk_observe_cmd_t */
    TVK_STRUCT_REMOVE_CMD = 9,           /* tvk_remove_cmd_t */
    TVK_STRUCT_HTTP_CMD = 10,            /* tvk_http_cmd_t */
    TVK_STRUCT_SERVER_STATS_CMD = 11,    /* tvk_server_stats_cmd_t */
    TVK_STRUCT_FLUSH_CMD = 12,           /* tvk_flush_cmd_t */
    TVK_STRUCT_VERBOSITY_CMD = 13,       /* tvk_verbosity_cmd_t */
    TVK_STRUCT_SERVER_VERSION_CMD = 14,  /* tvk_server_version_cmd_t */
    TVK_STRUCT_GET_RESP = 15,            /* tvk_get_resp_t */
    TVK_STRUCT_STORE_RESP = 16,          /* tvk_store_resp_t */
    TVK_STRUCT_REMOVE_RESP = 17,         /* tvk_remove_resp_t */
    TVK_STRUCT_TOUCH_RESP = 18,          /* tvk_touch_resp_t */
    TVK_STRUCT_UNLOCK_RESP = 19,         /* tvk_unlock_resp_t */
    TVK_STRUCT_ARITHMETIC_RESP = 20,     /* tvk_arithmetic_resp_t */
    TVK_STRUCT_OBSERVE_RESP = 21,        /* tvk_observe_resp_t */
    TVK_STRUCT_HTTP_RESP = 22,           /* tvk_http_resp_t */
    TVK_STRUCT_SERVER_STAT_RESP = 23,    /* tvk_server_stat_resp_t */
    TVK_STRUCT_SERVER_VERSION_RESP = 24, /* tvk_server_version_resp_t */
    TVK_STRUCT_VERBOSITY_RESP = 25,      /* tvk_verbosity_resp_t */
    TVK_STRUCT_FLUSH_RESP = 26           /* tvk_flush_resp_t */
} tvk_struct_id_t;

/* TVK_SUCCESS when the library knows record `id` (a tvk_struct_id_t), reads
 * layout `version` of it, and its size is `size` bytes, as in
 * tvk_verify_struct_size(TVK_STRUCT_GET_CMD, 0, sizeof(tvk_get_cmd_t));
 * otherwise TVK_INVALID_ARGUMENTS. Takes no instance. */
TVK_API tvk_error_t tvk_verify_struct_size(uint32_t id, uint32_t version, size_t size) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
