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
#include "core/diagnostics.h"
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
    // The operation timer.
    void *timer;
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
    // Set while a failout reconnects for the commands that its callbacks
    // queued: a connect that fails at once fails the record out again inside
    // that loop, which then does not start a loop of its own.
    int reconnecting;
    // While the read path runs a response handler: the response with its
    // decoded header, and the decoded header of the request it answers (the
    // front of `cmd_log`), so that the handler need not decode either again.
    // Null at every other time.
    const tvk_packet_t *response;
    const tvk_header_t *request;
    // The node's metrics entry, the instance's (null until initialised).
    tvk_node_entry_t *metrics;
};

// Fills the zero-filled `server` (its `instance` already set) from entry
// `index` of the instance's cluster map: texts, hash set, event, timer.
// Opens nothing and looks nothing up: the first connect does, and a failed
// lookup fails every queued command with TVK_CONNECTION_FAILURE.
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
// address after each refused one; fails the record out with
// TVK_CONNECTION_FAILURE when no address is left.
void tvk_server_connect(tvk_server_t *server) noexcept;

// The event callback while a connect is in progress.
void tvk_server_connect_handler(tvk_socket_t sock, short which, void *arg) noexcept;

// Continues once the TCP connection is up: authentication for a protected
// bucket, otherwise tvk_server_connected.
void tvk_server_socket_connected(tvk_server_t *server) noexcept;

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

// Re-arms the operation timer of every record of the map: a wait begins, and
// the time before it is no inactivity.
void tvk_servers_wait_begins(tvk_t instance) noexcept;

// The numeric host and port of the socket's local (or remote) end, joined by
// ';', in `buffer` (truncated at `size`): 1 on success, 0 on failure.
int tvk_get_local_address(tvk_socket_t sock, char *buffer, std::size_t size) noexcept;
int tvk_get_remote_address(tvk_socket_t sock, char *buffer, std::size_t size) noexcept;

// Failure paths (server_failure.cc).

// Re-arms the operation timer for the instance's `timeout`: the timer
// measures inactivity, so every send or receive that moves bytes calls this.
void tvk_update_server_timer(tvk_server_t *server) noexcept;

// The operation timer's callback: fails every command queued on the record
// when it fired with TVK_TIMED_OUT and re-arms. The connection stays open,
// unless the node stopped in the middle of an answer (`input` holds bytes) or
// of the authentication exchange: then the record is failed out.
void tvk_server_timeout_handler(tvk_socket_t sock, short which, void *arg) noexcept;

// Removes every command queued on the record and reports each to its
// callback with `error`, keeping the byte stream towards the node made of
// whole packets: the unwritten tail of a partly written packet is still sent,
// packets not yet started are not. Only the commands queued when the purge
// starts are failed: those that the callbacks queue on this record meanwhile
// stay queued and are sent once the purge is done.
void tvk_purge_single_server(tvk_server_t *server, tvk_error_t error) noexcept;

// Purges with `error`, then resets the connection (socket closed,
// authentication context discarded, address list rewound). Commands that the
// purge's callbacks queued on the record stay queued on it and connect again
// at once; without them the next queued command connects. Returns `error`.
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
