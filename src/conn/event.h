// The socket event handler of a connection record: the only code that moves
// bytes between a data node's socket and the record's buffers. It writes
// `output` and the unwritten back of `cmd_log`, receives into `input`, cuts `input` into packets,
// pairs each response with the oldest request of `cmd_log`, settles the quiet requests that the
// node passed over, re-routes requests that reached a node that no longer owns their vbucket, and
// hands every other response to the handler of its opcode (handler.h).
//
// Pairing rule: requests carry the instance's sequence number as opaque, so
// the opaques in `cmd_log` ascend from front to back, and a node answers in
// order, skipping quiet requests (GETQ, GATQ) that miss. A response with
// opaque X therefore settles every older request, and must then answer the
// request at the front. A response older than the front request answers a
// command that was already failed and is dropped; one that answers nothing
// queued is a protocol error.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tarvik/error.h>
#include <tarvik/types.h>

#include "util/gethrtime.h"

struct tvk_server_t;
struct tvk_command_data_t;

// Most packets framed in one pass, so that one busy node cannot hold the
// loop; the rest wait for the next call, which the handler asks for at once.
constexpr int TVK_MAX_PACKETS_PER_EVENT = 1000;
// Free space guaranteed in `input` before each receive.
constexpr std::size_t TVK_READ_CHUNK = 8192;

// The record's event callback (a tvk_event_handler_t; `arg` is the record).
// Fails the record out with TVK_NETWORK_ERROR on a socket or framing error;
// otherwise re-arms the watch (reading, plus writing while bytes wait to be
// written or whole packets wait in `input`), stops an idle wait, and leaves
// the instance's `last_error` at TVK_SUCCESS.
void tvk_server_event_handler(tvk_socket_t sock, short which, void *arg) noexcept;

// One send of what waits to be written (`output`, then the back of the log;
// something does), retried when interrupted: the bytes sent, 0 when the socket would block, -1
// when the send failed or took nothing.
tvk_ssize_t tvk_send_output(tvk_server_t *server) noexcept;

// Writes what waits with one send: 0, or -1 when the connection
// cannot take bytes (a send error, or a send that accepts nothing).
int tvk_do_send_data(tvk_server_t *server) noexcept;

// Receives what the socket has (when `readable`) and frames up to
// TVK_MAX_PACKETS_PER_EVENT packets: 0, or -1 on an error, after the packets
// that arrived before it were handled. `*more` tells whether whole packets are
// still waiting in `input`.
int tvk_do_read_data(tvk_server_t *server, bool readable, bool *more) noexcept;

// Receives until the socket has nothing more for now: 1 when bytes arrived, 0
// when none did, -1 when the node closed the connection or the receive failed
// (bytes received before that stay in `input`).
int tvk_read_data(tvk_server_t *server) noexcept;

// Frames and dispatches the packet at the front of `input`: 1 when one packet
// was consumed, 0 when `input` holds no whole packet (nothing consumed), -1 on
// an error already reported. `stop` is the clock reading of the pass.
int tvk_parse_single(tvk_server_t *server, hrtime_t stop) noexcept;

// Whether a command that a node answered with NOT_MY_VBUCKET may be sent
// again, counting the re-route when it may: TVK_SUCCESS, or the code it ends
// with instead. TVK_NOT_MY_VBUCKET once it has been re-routed the instance's
// `max_reroutes` times (at most 65535); TVK_TIMED_OUT once it has been under
// way, from when it was first queued, for the operation timeout. Nodes that
// all refuse a vbucket would otherwise bounce it for ever, every bounce
// looking like progress to the operation timer. The first command to run
// into the bound after a map arrived asks the configuration connection for a
// fresh one. `now` is a clock reading.
tvk_error_t tvk_count_reroute(tvk_t instance, tvk_command_data_t *command, hrtime_t now) noexcept;

// Settles the requests older than `opaque` at the front of `cmd_log`: quiet
// gets are reported as misses, NOOPs need nothing, observes fail with
// TVK_SERVER_PROTOCOL_MISUSE; the walk stops at a quiet store, whose success
// no answer has shown. Any other request cannot have been passed over:
// TVK_INTERNAL_ERROR is reported and the result is -1; otherwise 0.
int tvk_purge_implicit_responses(tvk_server_t *server, std::uint32_t opaque,
                                 hrtime_t stop) noexcept;
