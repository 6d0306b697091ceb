// The connection record of one data node, its lifecycle (set-up, connect,
// becoming usable, destruction) and its failure paths (purge, failout, the
// operation timer). The socket event handler that moves its bytes is in
// event.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tarvik/error.h>
#include <tarvik/types.h>

#include "conn/connector.h"
#include "conn/packet.h"
#include "core/deferred.h"
#include "core/diagnostics.h"
#include "util/gethrtime.h"
#include "util/hashset.h"
#include "util/ringbuffer.h"
#include "util/sasl_client.h"

// States of a record, told apart by its fields:
// - idle: no socket, `connected` 0; requests wait in `cmd_log`;
// - connecting: socket open, non-blocking connect under way, the event
//   watches for writing with tvk_server_connect_handler;
// - authenticating: TCP connected, the SASL exchange running, `connected` 0;
//   requests still wait;
// - connected: `connected` 1; requests go out from `cmd_log`;
// - destroyed: every byte 0xff.
// Socket and protocol errors take any state back to idle (tvk_failout_server);
// the operation timer purges in every state and changes none, except that a
// record stalled in the middle of an answer or of authenticating goes back
// to idle.
//
// Buffer invariants:
// - `cmd_log` holds whole packets in queue order: every request packet queued
//   on the record, until it is answered, retried elsewhere or failed. It is
//   the only copy of a request: a value is stored once, and its bytes leave
//   the socket straight from the log.
// - Connected: a request goes to `cmd_log`, its command-data record to
//   `output_cookies`, and the n-th record of `output_cookies` belongs to the
//   n-th packet of `cmd_log`. The last `unwritten` bytes of the log are not
//   written yet; `output` holds bytes that go out before them and belong to
//   no packet of the log (the unwritten end of a packet that left the log
//   partly written).
// - Not connected: a request goes to `cmd_log`, its record to
//   `pending_cookies`; `unwritten` is 0. The authentication packets go to
//   `output` (from where they are written), `cmd_log` and `output_cookies`,
//   so while authenticating `cmd_log` interleaves them with the pending
//   packets; they are the only packets with a SASL opcode.
// - Becoming connected drops the authentication packets and takes
//   `pending_cookies` over as `output_cookies`, with the whole log unwritten,
//   which restores the connected pairing.
//
// The connector part holds the socket, the node's addresses and the one I/O
// event through which every socket watch of the record goes.
struct tvk_server_t : tvk::connector_t {
    // Position in the instance's `servers`, the same as the server's index in
    // the cluster map.
    int index;
    // 1 for the node that served the current map.
    int is_config_node;
    // Host part of the map entry's host:port text (owned).
    char *hostname;
    // Port part; points into the `hostname` block, just after the former
    // colon (not owned).
    char *port;
    // The TLS port its map entry names ("sslDirect"), 0 for none.
    std::uint16_t tls_port;
    // The whole host:port text (owned), handed out as `server_endpoint`.
    char *authority;
    // View-interface base and REST address of the node, or null (owned).
    char *quorv_api_base;
    char *rest_api_server;
    // Bytes to write ahead of the log's unwritten ones (see above).
    ringbuffer_t output;
    // Every request packet not yet answered.
    ringbuffer_t cmd_log;
    // How many bytes at the back of `cmd_log` are still to be written.
    std::size_t unwritten;
    // One tvk_command_data_t per packet of `cmd_log` while connected (and
    // per authentication packet before).
    ringbuffer_t output_cookies;
    // The records of the requests queued while not connected.
    ringbuffer_t pending_cookies;
    // Bytes received and not yet framed.
    ringbuffer_t input;
    // HTTP requests sent to this node's view interface and not yet finished.
    hashset_t *http_requests;
    // The authentication context: created when a TCP connection to a
    // protected bucket comes up, released after a successful authentication,
    // when the connection fails and with the record.
    tvk::sasl_conn_t *sasl_conn;
    // The operation timer, and the deadline it is armed for (gethrtime), 0
    // while it is not armed. Commands queue in order, so the oldest one's
    // deadline, the one at the front, is the only one the timer needs: once
    // it fires, the next one's deadline arms it again.
    void *timer;
    hrtime_t timer_deadline;
    // When a timeout failed commands on a connection that is kept open
    // (their answers may still come, and are dropped), unless one did before
    // with nothing heard since; 0 once any byte comes from the node. A
    // timeout a whole timeout later that finds it still set closes the
    // connection: the node stayed silent throughout, and a silent connection
    // may be one the network dropped without a word, which the kernel would
    // only notice at its next retransmission.
    hrtime_t silent_since;
    // When the connection under way was begun: one that has had less than a
    // timeout to come up is not given up for commands queued before it.
    hrtime_t attempt_started;
    // Connect attempts that failed in a row (refused, timed out, broken)
    // since the node last sent a byte, the earliest time the next one may
    // start (gethrtime), and the timer that starts it when commands wait.
    std::uint32_t connect_failures;
    hrtime_t connect_after;
    void *reconnect_timer;
    int reconnect_armed;
    // 1 when the connection is usable: TCP connected, and authenticated or
    // needing no authentication.
    int connected;
    // The owning instance.
    tvk_t instance;
    // Set while the event handler runs for this record, so that a callback
    // that flushes the instance's buffers does not re-enter the read path in
    // the middle of a packet.
    int in_event;
    // Set while a purge reports the record's commands. A callback that queues
    // a command meanwhile does not start a connect (which could fail the
    // record out in the middle of the purge); `send_deferred` asks the purge
    // to send once it is done.
    int purging;
    int send_deferred;
    // While the read path runs a response handler: the response with its
    // decoded header, and the decoded header of the request it answers (the
    // front of `cmd_log`), so that the handler need not decode either again.
    // Null at every other time.
    const tvk_packet_t *response;
    const tvk_header_t *request;
    // The node's metrics entry, the instance's (null until initialised).
    tvk_node_entry_t *metrics;
    // The outcome of a connect that came at once, while the call that asked
    // for it may still run: handed to the loop, TVK_SUCCESS for connected,
    // else the code that fails the record out. Until it is delivered the
    // record sends nothing, and commands queued on it meanwhile share it.
    tvk_deferred_t connect_outcome;
    tvk_error_t deferred_outcome;
};

// Fills the zero-filled `server` (its `instance` already set) from entry
// `index` of the instance's cluster map: texts, hash set, event, timers.
// Opens nothing and looks nothing up: the first connect does, on a resolver
// thread for a name (the commands wait for it, within their timeout), and a
// failed lookup fails every queued command with TVK_CONNECTION_FAILURE.
// Returns TVK_CLIENT_OUT_OF_MEMORY when something cannot be allocated, and
// then has released what it made, leaving the record zero-filled (with
// `instance` and `sock` set) and safe to hand to tvk_server_destroy.
tvk_error_t tvk_server_initialize(tvk_server_t *server, int index) noexcept;

// The record of a node that stays in a new map takes its place there: entry
// `index` of the instance's (new) cluster map, whose view-interface base and
// REST address (the only texts of an entry that may change for the same
// host:port) the caller has copied beforehand into `quorv_api_base` and
// `rest_api_server`, so that this cannot fail. The record takes them over
// and keeps everything else: connection, buffers, queued commands,
// authentication, address list, event and timer.
void tvk_server_take_entry(tvk_server_t *server, int index, char *quorv_api_base,
                           char *rest_api_server) noexcept;

// The bytes that still go out on the connection: `output`, then the back of
// the log.
inline std::size_t tvk_server_unwritten(const tvk_server_t *server) {
    return ringbuffer_get_nbytes(&server->output) + server->unwritten;
}

// Removes the packet of `size` bytes at the front of the log. A part of it
// that is not written yet leaves with it, unless bytes of it were written:
// then the rest still goes out (from `output`), or the node would read the
// next packet as its end. False when that rest cannot be kept for want of
// memory; the stream towards the node is then broken and the caller fails the
// record out. Inline for a packet written whole, as every answered one is.
bool tvk_server_log_consumed_unwritten(tvk_server_t *server, std::size_t size) noexcept;
inline bool tvk_server_log_consumed(tvk_server_t *server, std::size_t size) noexcept {
    if (ringbuffer_get_nbytes(&server->cmd_log) - server->unwritten >= size) {
        ringbuffer_consumed(&server->cmd_log, size);
        return true;
    }
    return tvk_server_log_consumed_unwritten(server, size);
}

// Makes queued bytes go out: arms the write watch when connected, otherwise
// starts (or continues) connecting. Nothing happens when nothing is queued.
void tvk_server_send_packets(tvk_server_t *server) noexcept;

// For a request operation that has just queued onto a record whose `output`
// was empty: when the record is connected (and no event pass or purge of it
// is under way), writes straight away instead of waiting a loop pass for
// writability, which saves a wait and a wake-up per round trip. What the
// socket does not take now, and any send error, is left to the write event,
// which fails the record out as usual; so this never runs a callback. In
// every other state it is tvk_server_send_packets.
void tvk_server_send_now(tvk_server_t *server) noexcept;

// Runs the non-blocking connect over the address list, trying the next
// address after each refused one. An outcome that comes at once (connected,
// or no address left) is handed to the loop, so that no callback runs inside
// the caller: the record then goes on (tvk_server_socket_connected), or fails
// out with TVK_CONNECTION_FAILURE, when the loop runs next.
void tvk_server_connect(tvk_server_t *server) noexcept;

// Arms the reconnect timer, unless it is armed already, to connect once the
// reconnect delay after the last failure (tvk_reconnect_delay) has passed:
// through the event loop, also when no delay is left.
void tvk_server_schedule_connect(tvk_server_t *server) noexcept;

// The event callback while a connect is in progress: the loop already runs,
// so the outcome is acted on at once.
void tvk_server_connect_handler(tvk_socket_t sock, short which, void *arg) noexcept;

// Continues once the TCP connection is up: authentication for a protected
// bucket, otherwise tvk_server_connected.
void tvk_server_socket_connected(tvk_server_t *server) noexcept;

// Not connected, `cmd_log` holds the pending packets in order and, during or
// after an authentication exchange, that exchange's packets among them:
// drops those, keeping the rest in order.
void tvk_server_drop_auth_packets(tvk_server_t *server) noexcept;

// The time the oldest command queued on the record was queued: false when
// none is.
bool tvk_server_oldest_start(const tvk_server_t *server, hrtime_t *start) noexcept;

// Marks the record connected and makes the packets waiting in the log go
// out; arms the watch for writing (packets moved) or reading.
void tvk_server_connected(tvk_server_t *server) noexcept;

// Releases everything the record owns and fills it with 0xff bytes. Quiet
// gets that the node already passed over are first reported as misses.
void tvk_server_destroy(tvk_server_t *server) noexcept;

// Whether a record of the map holds a command of the application (in its log
// once connected, a record in `pending_cookies` until then: before, the log
// also holds the authentication exchange) or an HTTP request in flight.
bool tvk_servers_busy(tvk_t instance) noexcept;

// The numeric host and port of the socket's local (or remote) end, joined by
// ';', in `buffer` (truncated at `size`): 1 on success, 0 on failure.
int tvk_get_local_address(tvk_socket_t sock, char *buffer, std::size_t size) noexcept;
int tvk_get_remote_address(tvk_socket_t sock, char *buffer, std::size_t size) noexcept;

// Failure paths (server_failure.cc).

// Arms the operation timer for the deadline of the oldest command queued on
// the record (when it was queued plus the instance's `timeout`), unless it
// is armed already or nothing is queued. Every path that queues a command
// ends in tvk_server_send_packets or tvk_server_send_now, which call this;
// nothing that moves bytes re-arms the timer, so no stream of sends and no
// wait can put off a command's end.
void tvk_server_arm_timer(tvk_server_t *server) noexcept;

// The node sent bytes: it is alive, so a silent timeout is forgiven and the
// reconnect delay starts over.
inline void tvk_server_heard(tvk_server_t *server) noexcept {
    server->silent_since = 0;
    server->connect_failures = 0;
}

// The delay in microseconds before the next connect attempt after
// `failures` failed ones in a row: none after the first, then the
// `reconnect_backoff` behaviour, doubling with each further failure up to
// `reconnect_backoff_max`. The configuration connection's endpoints are
// retried on the same delays.
hrtime_t tvk_reconnect_delay(tvk_t instance, std::uint32_t failures) noexcept;

// The operation timer's callback: fails with TVK_TIMED_OUT the commands whose
// deadline has passed, from the front of the queue, and arms the timer for
// the next one. A command re-routed onto the record behind newer ones ends
// by their deadline at the latest. A connected record keeps its connection,
// unless the node stopped in the middle of an answer (`input` holds bytes)
// or stayed silent since the previous timeout: then it is failed out. A
// connection still being made (connecting or authenticating) is closed, the
// commands whose deadline has not passed stay queued, and it is made again.
void tvk_server_timeout_handler(tvk_socket_t sock, short which, void *arg) noexcept;

// Removes every command queued on the record and reports each to its
// callback with `error`, keeping the byte stream towards the node made of
// whole packets: the unwritten tail of a partly written packet is still sent,
// packets not yet started are not. Only the commands queued when the purge
// starts are failed: those that the callbacks queue on this record meanwhile
// stay queued and are sent once the purge is done.
void tvk_purge_single_server(tvk_server_t *server, tvk_error_t error) noexcept;

// Purges with `error`, then resets the connection (socket closed,
// authentication context discarded, address list rewound) and counts a
// connect failure. Commands that the purge's callbacks queued on the record
// stay queued on it and connect again through the event loop after the
// reconnect delay (tvk_server_schedule_connect); without them the next
// queued command connects. Returns `error`.
tvk_error_t tvk_failout_server(tvk_server_t *server, tvk_error_t error) noexcept;

// Reports one command that ends without an answer: the callback of its
// opcode with `error`, its cookie and a response record holding its key (for
// node-wide commands the record's `authority`, and the closing call when no
// other record still holds the command). `request` is the command's packet or
// at least its header, extras and key. Authentication and NOOP packets are
// not reported.
void tvk_fail_command(tvk_server_t *server, const tvk_command_data_t *command,
                      const tvk_packet_t *request, tvk_error_t error) noexcept;

// How much of a request packet with `header` tvk_fail_command needs: the
// header, extras and key; an observe's whole packet, whose body lists its
// keys.
std::size_t tvk_report_size(const tvk_header_t &header) noexcept;
