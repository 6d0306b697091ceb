// The instance record behind a tvk_t handle. It owns everything the instance
// creates: the configuration connection and its stream state, the current
// cluster map, the data-node connection records, the user timers and HTTP
// requests in flight, the timings histogram, the callback table and, when the
// instance made it, the I/O table.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tarvik/callbacks.h>
#include <tarvik/error.h>
#include <tarvik/instance.h>
#include <tarvik/io.h>
#include <tarvik/types.h>
#include <tarvik/vbucket.h>

#include "core/callbacks.h"
#include "core/connector_record.h"
#include "core/deferred.h"
#include "core/diagnostics.h"
#include "core/hooks.h"
#include "proto/config_stream.h"
#include "util/hashset.h"
#include "util/sasl_client.h"

// Defined in conn/server.h: one connection record per data node of the map.
struct tvk_server_t;
// Defined in conn/packet.h: what the library remembers of every queued request.
struct tvk_command_data_t;
// Defined in conn/reroute_order.h.
struct tvk_reroute_trail_t;
// Defined in util/timings.h.
struct tvk_histogram_t;
namespace tvk {
// Defined in tls/context_record.h.
struct tls_context_t;
}  // namespace tvk

// The handler of one packet from a data node, chosen by its opcode: the record
// it arrived on, the command-data record of the request it answers (a copy the
// handler may change), and the whole packet (header and body, contiguous,
// valid only during the call).
using tvk_packet_handler_t = void (*)(tvk_server_t *server, tvk_command_data_t *command,
                                      const void *packet);

// The password handed to the SASL client: a 32-bit length and up to 252
// bytes of text.
union tvk_sasl_secret_area_t {
    tvk::sasl_secret_t secret;
    unsigned char bytes[256];
};
static_assert(sizeof(tvk_sasl_secret_area_t) == 256, "the secret area is 256 bytes");

// The connector part is that of the configuration connection: its socket
// (TVK_INVALID_SOCKET when none), the addresses of the endpoint in use and
// its I/O event (null when none).
struct tvk_st : tvk::connector_t {
    tvk_type_t type;
    // The configuration endpoint in use: host name (1025 characters at most)
    // and port text (32 at most), both NUL-terminated.
    char host[1026];
    char port[33];
    // The complete request sent on each configuration connection (owned; it
    // holds the Base64 credentials) and how much of it the current
    // connection has sent.
    char *rest_request;
    std::size_t rest_request_sent;
    // The current cluster map (owned); null before the first.
    vbucket_config_t *vbucket_config;
    // Parser state of the configuration stream.
    tvk_config_stream_t vbucket_stream;
    tvk_io_opt_t *io;
    // TLS: the context every TLS connection starts from (owned; null with
    // TLS off), whether data nodes and the manager are reached through it,
    // the data-node port for it (0: the map entry's own), and whether a
    // password may go out on a connection without TLS.
    tvk::tls_context_t *tls;
    bool tls_nodes;
    bool tls_manager;
    std::uint16_t tls_node_port;
    bool refuse_clear_credentials;
    // Failures seen on configuration nodes since the last map was installed,
    // and the count at which the configuration connection counts as stale.
    std::uint32_t config_errors;
    std::uint32_t config_errors_threshold;
    // Limits on what peers can make the instance hold (bytes), and on how
    // often one command follows NOT_MY_VBUCKET answers; see the behaviours
    // of the same names.
    std::uint32_t max_value_size;
    std::uint32_t max_config_size;
    std::uint32_t max_http_body;
    std::uint32_t max_reroutes;
    // A command ran into `max_reroutes` and the configuration connection was
    // asked for a fresh map, which has not arrived yet.
    bool map_refresh_asked;
    // Non-zero: store calls of several commands send quiet stores and a NOOP
    // per node (tvk_behavior_set_batched_quiet_stores).
    std::uint32_t batched_quiet_stores;
    // Microseconds between connect attempts to an unreachable node: the
    // first delay after the immediate retry, and the cap of its doubling.
    std::uint32_t reconnect_backoff;
    std::uint32_t reconnect_backoff_max;
    // A tvk_syncmode_t as the application set it: any non-zero value makes
    // operations wait, only TVK_SYNCHRONOUS makes the bootstrap wait.
    std::uint32_t syncmode;
    // One connection record per node of the current map, in the map's order
    // (owned array of owned records). Each record is an allocation of its own
    // and keeps its address for life: its I/O event, its operation timer and
    // its view requests hold that address, and the record of a node that
    // stays in a new map goes on through the change without being registered
    // again. The hot path pays one indirection for it.
    std::size_t nservers;
    tvk_server_t **servers;
    // The records of the nodes that a map change removed, only while that
    // change fails the commands they hold (owned); empty at every other time.
    // A node-wide command makes its closing call once none of these holds it
    // either.
    std::size_t ndeparted;
    tvk_server_t **departed;
    // Per vbucket, where its last command sent on after NOT_MY_VBUCKET or a
    // map change went (conn/reroute_order.h; owned, null until the first).
    std::size_t nreroute_trails;
    tvk_reroute_trail_t *reroute_trails;
    // Set while `server_list` is `bootstrap_list`; clear while it lists the
    // server records' endpoints.
    bool owns_server_list_strings;
    // Null-terminated list of configuration endpoints, "host[:port]" each
    // (owned array unless it is `bootstrap_list`), and the index of the next
    // one to try.
    char **server_list;
    // The endpoints the instance was created with (owned, with their
    // strings), kept for a map that names none of its own.
    char **bootstrap_list;
    std::uint32_t server_list_pos;
    // Rounds over `server_list` begun by the bootstrap under way.
    std::uint32_t bootstrap_rounds;
    // After the bootstrap: rounds over `server_list` in a row in which every
    // endpoint failed, and the timer (null until the first) that starts the
    // next round once the reconnect delay has passed.
    std::uint32_t config_failures;
    void *config_retry_timer;
    // Asks whether the current endpoint's lookup is done (null until the
    // first lookup that did not end at once).
    void *lookup_timer;
    // Of the current map.
    vbucket_distribution_t distribution;
    std::uint16_t num_replicas;
    // Per-opcode handlers of responses (magic 0x81) and of requests that a
    // node sends on its own (magic 0x80).
    tvk_packet_handler_t response_handler[256];
    tvk_packet_handler_t request_handler[256];
    // Copies of the options' user name and password (owned), present only
    // when both were given.
    char *username;
    char *password;
    // What the SASL client of a data-node connection asks for: the map's
    // bucket user (not owned), its password, and the callback table pointing
    // at both.
    struct {
        const char *name;
        tvk_sasl_secret_area_t secret;
        tvk::sasl_callback_t callbacks[4];
    } sasl;
    // Live user timers, and HTTP requests in flight that belong to no data
    // node.
    hashset_t *timers;
    hashset_t *http_requests;
    tvk_callbacks_t callbacks;
    // The calls that lower layers make into higher ones.
    tvk_hooks_t hooks;
    // Owned; null while timings are off.
    tvk_histogram_t *histogram;
    // The log sink and the per-node metrics.
    tvk_diagnostics_t diagnostics;
    // Incremented before each request packet is built; the new value is the
    // packet's opaque.
    std::uint32_t seqno;
    // Set while tvk_wait runs the event loop.
    bool wait;
    // Set once the first map is installed (bucket) or the configuration
    // response was read (cluster).
    bool connected;
    // A tvk_ipv6_t as the application set it.
    std::uint32_t ipv6;
    // The application's instance cookie; during a synchronous wait the
    // synchronous-wait record, which keeps the application's cookie.
    const void *cookie;
    tvk_error_t last_error;
    // Connection timer of the bootstrap.
    void *timer;
    // Microseconds an operation or the bootstrap may take without progress.
    std::uint32_t timeout;
    // Library calls under way that call the application and use the instance
    // again afterwards (a wait's event loop, an operation): a tvk_destroy
    // from inside them is carried out once the outermost one has unwound.
    std::uint32_t frames;
    // Set while the event loop of a wait runs, also after it was told to
    // stop: waits do not nest.
    bool looping;
    // Set by tvk_destroy: from then on the API starts nothing. While the
    // destroy is put off (`destroy_deferred`), the slots hold the defaults
    // and user timers are not called, so the application hears nothing more;
    // the destroy itself then runs with `deferred_callbacks`, its own, back
    // in place. HTTP requests keep the callbacks they started with, so each
    // still gets its one completion.
    bool destroy_requested;
    bool destroy_deferred;
    tvk_callbacks_t deferred_callbacks;
    // Work put off until the loop runs next (core/deferred.h): the queue, in
    // the order it was found, the timer that delivers it, and the number of
    // deliveries begun.
    tvk_deferred_t *deferred_head;
    tvk_deferred_t *deferred_tail;
    void *deferred_timer;
    std::uint64_t deferred_round;
};

// False for a null handle and for an instance whose destruction was asked
// for: the exported functions then start nothing.
bool tvk_instance_usable(tvk_t instance) noexcept;

// Whether a user name given by the application can go into HTTP Basic
// credentials: null, or a text without ':'. The first colon of
// "user:password" ends the user name, so a name holding one would be read as
// another user with another password.
bool tvk_basic_user_valid(const char *user) noexcept;

// Brackets library code that calls the application back and uses the
// instance after the callback returns. tvk_leave_frame carries out a destroy
// asked for meanwhile once no frame is left; true when it did (the handle is
// gone).
void tvk_enter_frame(tvk_t instance) noexcept;
bool tvk_leave_frame(tvk_t instance) noexcept;

// A frame for the lifetime of a scope. Every handler that the event loop
// calls holds one, so that a destroy from a callback waits until the handler
// has unwound also when the application runs the loop itself, without
// tvk_wait. Nothing may use the instance after the frame's end.
class tvk_frame_t {
  public:
    explicit tvk_frame_t(tvk_t instance) noexcept : instance_(instance) {
        tvk_enter_frame(instance);
    }
    ~tvk_frame_t() { tvk_leave_frame(instance_); }
    tvk_frame_t(const tvk_frame_t &) = delete;
    tvk_frame_t &operator=(const tvk_frame_t &) = delete;

  private:
    tvk_t instance_;
};
