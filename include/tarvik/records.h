/* The public command and response records of libtarvik.
 *
 * Every record starts with an int `version` followed by a union `v` with one
 * member per layout version (`v0`, `v1`), so a record can grow without
 * breaking programs built against an older header; tvk_verify_struct_size
 * (instance.h) checks that a program's layouts agree with the library's.
 *
 * Command records belong to the application: an operation copies what it
 * needs before it returns. Response records are built by the library for the
 * duration of one callback; their pointers lead into library buffers, are not
 * NUL-terminated unless said so, and must not be kept after the callback
 * returns. */
#ifndef TARVIK_RECORDS_H
#define TARVIK_RECORDS_H

#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* ------------------------------------------------------------------------ */
/* Enumerations                                                              */

/* The store operations of tvk_store_cmd_t, also handed to the store callback. */
typedef enum {
    TVK_ADD = 0x01,     /* only when the key does not exist */
    TVK_REPLACE = 0x02, /* only when the key exists */
    TVK_SET = 0x03,     /* unconditionally */
    TVK_APPEND = 0x04,  /* add the bytes after the existing value */
    TVK_PREPEND = 0x05  /* add the bytes before the existing value */
} tvk_storage_t;

/* Verbosity levels of tvk_verbosity_cmd_t, from the most talkative down; any
 * value above TVK_VERBOSITY_WARNING counts as TVK_VERBOSITY_WARNING. */
typedef enum {
    TVK_VERBOSITY_DETAIL = 0x00,
    TVK_VERBOSITY_DEBUG = 0x01,
    TVK_VERBOSITY_INFO = 0x02,
    TVK_VERBOSITY_WARNING = 0x03
} tvk_verbosity_level_t;

/* Targets of an HTTP request. */
typedef enum {
    TVK_HTTP_TYPE_VIEW = 0,       /* the view interface of a data node */
    TVK_HTTP_TYPE_MANAGEMENT = 1, /* the cluster manager the instance is using */
    TVK_HTTP_TYPE_RAW = 2         /* a host named in the command (version 1) */
} tvk_http_type_t;

typedef enum {
    TVK_HTTP_METHOD_GET = 0,
    TVK_HTTP_METHOD_POST = 1,
    TVK_HTTP_METHOD_PUT = 2,
    TVK_HTTP_METHOD_DELETE = 3
} tvk_http_method_t;

/* The handle of one HTTP request in flight. Its record is the library's; the
 * handle is valid from the call that made it until its completion callback
 * has returned. */
typedef struct tvk_http_request_st *tvk_http_request_t;

/* ------------------------------------------------------------------------ */
/* Command records of key-value operations                                   */

/* Routing, where a record offers it: when `nhashkey` is not 0 the command goes
 * to the node that owns `hashkey` instead of the node that owns `key`. */

/* Get, get-and-touch, get-and-lock. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            const void *key;
            size_t nkey;
            /* 0: plain get; otherwise the new expiry or, with `lock`, the
             * lock time, passed to the node unchanged. */
            uint32_t exptime;
            int lock; /* non-zero: get and lock */
            const void *hashkey;
            size_t nhashkey;
        } v0;
    } v;
} tvk_get_cmd_t;

/* Read of the first replica; always routed by `key`, the hash key fields are
 * ignored. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            const void *key;
            size_t nkey;
            const void *hashkey;
            size_t nhashkey;
        } v0;
    } v;
} tvk_get_replica_cmd_t;

/* Unlock of a key locked by get-and-lock. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas; /* the CAS the get-and-lock returned, as received */
            const void *hashkey;
            size_t nhashkey;
        } v0;
    } v;
} tvk_unlock_cmd_t;

/* Touch: the layout of tvk_get_cmd_t; `lock` is ignored. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            const void *key;
            size_t nkey;
            uint32_t exptime; /* the new expiry */
            int lock;         /* ignored */
            const void *hashkey;
            size_t nhashkey;
        } v0;
    } v;
} tvk_touch_cmd_t;

/* Set, add, replace, append, prepend. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            const void *key;
            size_t nkey;
            const void *bytes; /* the value */
            size_t nbytes;
            uint32_t flags;   /* item flags kept with the value */
            uint64_t cas;     /* 0, or the CAS the item must still have, as received */
            uint8_t datatype; /* not sent; requests always carry data type 0 */
            uint32_t exptime;
            tvk_storage_t operation;
            const void *hashkey;
            size_t nhashkey;
        } v0;
    } v;
} tvk_store_cmd_t;

/* Increment (positive `delta`) or decrement (negative `delta`) of a counter. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            const void *key;
            size_t nkey;
            uint32_t exptime; /* expiry of a counter that `create` makes */
            int create;       /* non-zero: create a missing counter with `initial` */
            int64_t delta;
            uint64_t initial;
            const void *hashkey;
            size_t nhashkey;
        } v0;
    } v;
} tvk_arithmetic_cmd_t;

typedef struct {
    int version; /* 0 */
    union {
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas; /* 0, or the CAS the item must still have, as received */
            const void *hashkey;
            size_t nhashkey;
        } v0;
    } v;
} tvk_remove_cmd_t;

/* Observe: where the copies of a key stand on every node that holds one. The
 * key itself is sent, never the hash key. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            const void *key;
            size_t nkey;
            const void *hashkey;
            size_t nhashkey;
        } v0;
    } v;
} tvk_observe_cmd_t;

/* ------------------------------------------------------------------------ */
/* Command records of node-wide commands                                     */

/* Flush every node. Version 0 carries nothing the operation reads. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            int unused;
        } v0;
    } v;
} tvk_flush_cmd_t;

/* Statistics of every node. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            /* The statistics group; an empty one (nname 0) asks for the
             * default group. */
            const void *name;
            size_t nname;
        } v0;
    } v;
} tvk_server_stats_cmd_t;

/* Version text of every node. Version 0 carries nothing the operation reads. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            int unused;
        } v0;
    } v;
} tvk_server_version_cmd_t;

/* Logging level of every node, or of the nodes whose address matches
 * `server`. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            const char *server; /* NUL-terminated, or null for every node */
            tvk_verbosity_level_t level;
        } v0;
    } v;
} tvk_verbosity_cmd_t;

/* ------------------------------------------------------------------------ */
/* HTTP request command                                                      */

/* Version 0 serves view and management requests, version 1 raw requests. */
typedef struct {
    int version; /* 0 or 1 */
    union {
        struct {
            const char *path; /* path and query, relative to the target's base */
            size_t npath;
            const void *body; /* POST and PUT only */
            size_t nbody;
            tvk_http_method_t method;
            int chunked;              /* non-zero: stream the body through the data callback */
            const char *content_type; /* Content-Type of POST and PUT, or null */
        } v0;
        struct {
            const char *path;
            size_t npath;
            const void *body;
            size_t nbody;
            tvk_http_method_t method;
            int chunked;
            const char *content_type;
            /* "host:port", optionally with a scheme in front and a base path
             * after. */
            const char *host;
            const char *username; /* Basic authorization, or null */
            const char *password;
        } v1;
    } v;
} tvk_http_cmd_t;

/* ------------------------------------------------------------------------ */
/* Response records                                                          */

/* `cas` always holds the eight CAS bytes exactly as the node sent them, so
 * that a later command can hand them back unchanged. */

/* A key-value answer that comes from a node, or fails on a node's connection,
 * is version 1: `v1` repeats the fields of `v0` in the same places and adds
 * `server_endpoint`, so a program that reads `v0` reads the same values as
 * before. A command that never reached a node ends with version 0. */

typedef struct {
    int version; /* 1 */
    union {
        struct {
            const void *key;
            size_t nkey;
            const void *bytes; /* the value */
            size_t nbytes;
            uint32_t flags;
            uint64_t cas;
            uint8_t datatype;
        } v0;
        struct {
            const void *key;
            size_t nkey;
            const void *bytes; /* the value */
            size_t nbytes;
            uint32_t flags;
            uint64_t cas;
            uint8_t datatype;
            /* The node that answered, or whose connection failed the
             * command ("host:port"); null when no node was involved. */
            const char *server_endpoint;
        } v1;
    } v;
} tvk_get_resp_t;

typedef struct {
    int version; /* 1 */
    union {
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas;
        } v0;
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas;
            /* The node that answered, or whose connection failed the
             * command ("host:port"); null when no node was involved. */
            const char *server_endpoint;
        } v1;
    } v;
} tvk_store_resp_t;

typedef struct {
    int version; /* 1 */
    union {
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas;
        } v0;
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas;
            /* The node that answered, or whose connection failed the
             * command ("host:port"); null when no node was involved. */
            const char *server_endpoint;
        } v1;
    } v;
} tvk_remove_resp_t;

typedef struct {
    int version; /* 1 */
    union {
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas;
        } v0;
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas;
            /* The node that answered, or whose connection failed the
             * command ("host:port"); null when no node was involved. */
            const char *server_endpoint;
        } v1;
    } v;
} tvk_touch_resp_t;

typedef struct {
    int version; /* 1 */
    union {
        struct {
            const void *key;
            size_t nkey;
        } v0;
        struct {
            const void *key;
            size_t nkey;
            /* The node that answered, or whose connection failed the
             * command ("host:port"); null when no node was involved. */
            const char *server_endpoint;
        } v1;
    } v;
} tvk_unlock_resp_t;

typedef struct {
    int version; /* 1 */
    union {
        struct {
            const void *key;
            size_t nkey;
            uint64_t value; /* the counter after the operation */
            uint64_t cas;
        } v0;
        struct {
            const void *key;
            size_t nkey;
            uint64_t value; /* the counter after the operation */
            uint64_t cas;
            /* The node that answered, or whose connection failed the
             * command ("host:port"); null when no node was involved. */
            const char *server_endpoint;
        } v1;
    } v;
} tvk_arithmetic_resp_t;

/* One copy of an observed key. */
typedef struct {
    int version; /* 1 */
    union {
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas;
            int32_t status;      /* the node's observe status byte */
            int32_t from_master; /* 1 when the answering node is the key's master */
            uint32_t ttp;        /* persistence time */
            uint32_t ttr;        /* replication time */
        } v0;
        struct {
            const void *key;
            size_t nkey;
            uint64_t cas;
            int32_t status;      /* the node's observe status byte */
            int32_t from_master; /* 1 when the answering node is the key's master */
            uint32_t ttp;        /* persistence time */
            uint32_t ttr;        /* replication time */
            /* The node that answered, or whose connection failed the
             * command ("host:port"); null when no node was involved. */
            const char *server_endpoint;
        } v1;
    } v;
} tvk_observe_resp_t;

/* Node-wide commands: `server_endpoint` ("host:port", NUL-terminated) names
 * the answering node; it is null in the closing call that follows the last
 * node's answer. */

/* One statistic of one node. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            const char *server_endpoint;
            const void *key; /* the statistic's name */
            size_t nkey;
            const void *bytes; /* its value */
            size_t nbytes;
        } v0;
    } v;
} tvk_server_stat_resp_t;

typedef struct {
    int version; /* 0 */
    union {
        struct {
            const char *server_endpoint;
            const char *vstring; /* the version text */
            size_t nvstring;
        } v0;
    } v;
} tvk_server_version_resp_t;

typedef struct {
    int version; /* 0 */
    union {
        struct {
            const char *server_endpoint;
        } v0;
    } v;
} tvk_verbosity_resp_t;

typedef struct {
    int version; /* 0 */
    union {
        struct {
            const char *server_endpoint;
        } v0;
    } v;
} tvk_flush_resp_t;

/* The state of an HTTP request, handed to both HTTP callbacks. */
typedef struct {
    int version; /* 0 */
    union {
        struct {
            int status;       /* HTTP status code; 0 until the status line is parsed */
            const char *path; /* the command's path */
            size_t npath;
            /* Null-terminated array of NUL-terminated texts, name then value
             * for every header in arrival order; null until the headers are
             * complete. */
            const char *const *headers;
            /* The piece just received (data callback), the whole body
             * (completion callback of a request that does not stream), or
             * null and 0. */
            const void *bytes;
            size_t nbytes;
        } v0;
    } v;
} tvk_http_resp_t;

TVK_END_DECLS

#endif
