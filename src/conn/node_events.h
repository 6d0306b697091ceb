// What a data-node record tells the log sink and its node's metrics: the
// events of its connection, re-routed commands, and errors that name it.
// Each is one call from the place where the event happens.
#pragma once

#include <cstdint>

#include <tarvik/error.h>

#include "conn/connector.h"

struct tvk_server_t;

// The record is in a map (its metrics entry found or made) or leaves it.
void tvk_node_attach(tvk_server_t *server) noexcept;
void tvk_node_detach(tvk_server_t *server) noexcept;

// The connection became usable: counted, and logged as a connect or, after a
// failout, a reconnect.
void tvk_node_connected(tvk_server_t *server) noexcept;

// Why the connection is about to fail: kept for the failout's message.
void tvk_node_connect_failed(tvk_server_t *server, const tvk::connect_result_t &result) noexcept;
void tvk_node_transfer_failed(tvk_server_t *server, bool closed, int io_error) noexcept;

// The record fails out with `error`: counted and logged with the cause
// noted before, when a connection or commands were there to lose.
void tvk_node_failed_out(tvk_server_t *server, tvk_error_t error) noexcept;

// `from` answered NOT_MY_VBUCKET for a command of `opcode` on `vbucket`,
// which goes on to `to`.
void tvk_node_rerouted(tvk_server_t *from, const tvk_server_t *to, std::uint8_t opcode,
                       std::uint16_t vbucket) noexcept;

// tvk_raise_error with a detail that names the node and, when not negative,
// the opcode and the vbucket: "node host:port, opcode GET, vbucket 12: text".
tvk_error_t tvk_raise_node_error(const tvk_server_t *server, tvk_error_t error, int opcode,
                                 int vbucket, const char *text) noexcept;

// Makes a key-value response record name the node it comes from: version 1,
// whose `v1` shares the place of every `v0` field.
template <class Resp>
void tvk_name_node(Resp &resp, const char *endpoint) noexcept {
    resp.version = 1;
    resp.v.v1.server_endpoint = endpoint;
}
