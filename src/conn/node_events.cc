/*
 * Counts connects, failouts and re-routed commands in the metrics entry of a connection record and
 * logs them under the node's name. A lost connection takes two steps: the connect or transfer
 * failure writes its reason into the entry's `cause`, then the failout logs that text and empties
 * it, so the reason has to be noted first. The `down` flag that a failout sets makes the next
 * connect read as a reconnect. Errors that name a node are built from the record alone and need no
 * metrics entry.
 */
#include "conn/node_events.h"

#include <cstdio>

#include "conn/server.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/transport.h"
#include "proto/opcodes.h"
#include "util/ringbuffer.h"

namespace {

// Indexed by the opcode byte and filled at compile time. Opcodes that TVK_OPCODES does not list
// stay null, so test an entry before printing it with %s.
constexpr std::array<const char *, 256> kOpcodeNames = [] {
    std::array<const char *, 256> table{};
#define TVK_OPCODE_NAME_(name, ...) table[PROTOCOL_BINARY_CMD_##name] = #name;
    TVK_OPCODES(TVK_OPCODE_NAME_)
#undef TVK_OPCODE_NAME_
    return table;
}();

bool holds_commands(const tvk_server_t *server) {
    return ringbuffer_get_nbytes(&server->cmd_log) != 0 ||
           ringbuffer_get_nbytes(&server->pending_cookies) != 0;
}

}  // namespace

void tvk_node_attach(tvk_server_t *server) noexcept {
    server->metrics = tvk_metrics_attach(server->instance, server->authority);
}

void tvk_node_detach(tvk_server_t *server) noexcept {
    // The pointer is cleared because the other functions here take null to mean that there is no
    // entry to update.
    tvk_metrics_detach(server->metrics);
    server->metrics = nullptr;
}

void tvk_node_connected(tvk_server_t *server) noexcept {
    tvk_node_entry_t *node = server->metrics;
    if (node == nullptr) {
        return;
    }
    ++node->metrics.connects;
    // The text depends on `down`, so the flag is cleared only after this line.
    tvk_log(server->instance, TVK_LOG_INFO, server->authority, "%s",
            node->down ? "reconnected" : "connected");
    node->down = false;
}

void tvk_node_connect_failed(tvk_server_t *server, const tvk::connect_result_t &result) noexcept {
    if (server->metrics == nullptr) {
        return;
    }
    char tls_reason[128];
    // An I/O error decides first. Without one, an address list shows that the lookup worked and
    // the connecting did not.
    const char *reason = result.error != 0                  ? tvk::io_error_text(result.error)
                         : server->addrinfo_root != nullptr ? "no address took the connection"
                                                            : "lookup failed";
    if (tvk::transport_failure(server->transport, result.error, tls_reason, sizeof(tls_reason)) !=
        TVK_SUCCESS) {
        reason = tls_reason;
    }
    // The text is copied, cut to the size of `cause`, because `tls_reason` ends with this call.
    std::snprintf(server->metrics->cause, sizeof(server->metrics->cause), "connect failed: %s",
                  reason);
}

void tvk_node_transfer_failed(tvk_server_t *server, bool closed, int io_error) noexcept {
    if (server->metrics == nullptr) {
        return;
    }
    std::snprintf(server->metrics->cause, sizeof(server->metrics->cause), "connection lost: %s",
                  closed ? "closed by the node" : tvk::io_error_text(io_error));
}

void tvk_node_failed_out(tvk_server_t *server, tvk_error_t error) noexcept {
    tvk_node_entry_t *node = server->metrics;
    if (node == nullptr) {
        return;
    }
    // A record with no socket, connection or queued commands lost nothing, so its failout is
    // neither counted nor logged.
    if (server->sock != TVK_INVALID_SOCKET || server->connected || holds_commands(server)) {
        ++node->metrics.failouts;
        node->down = true;
        if (node->cause[0] != '\0') {
            tvk_log(server->instance, TVK_LOG_WARN, server->authority, "%s", node->cause);
        } else {
            tvk_log(server->instance, TVK_LOG_WARN, server->authority, "connection reset: %s",
                    tvk_strerror(server->instance, error));
        }
    }
    // Cleared even when nothing was logged, so a later failout cannot report an old reason.
    node->cause[0] = '\0';
}

void tvk_node_rerouted(tvk_server_t *from, const tvk_server_t *to, std::uint8_t opcode,
                       std::uint16_t vbucket) noexcept {
    if (from->metrics != nullptr) {
        ++from->metrics->metrics.reroutes;
    }
    tvk_log(from->instance, TVK_LOG_INFO, from->authority,
            "NOT_MY_VBUCKET for %s on vbucket %u, sent to %s",
            kOpcodeNames[opcode] != nullptr ? kOpcodeNames[opcode] : "an opcode",
            static_cast<unsigned>(vbucket), to->authority);
}

tvk_error_t tvk_raise_node_error(const tvk_server_t *server, tvk_error_t error, int opcode,
                                 int vbucket, const char *text) noexcept {
    char detail[512];
    int n = std::snprintf(detail, sizeof(detail), "node %s",
                          server->authority != nullptr ? server->authority : "(unnamed)");
    const auto put = [&](const char *format, auto... args) {
        // snprintf returns the length the full text would have had, so after a cut `n` is 512 or
        // more and later parts are skipped; a negative `n` stops them too. After "node a:1", `n`
        // is 8 and the next part overwrites the terminating zero.
        if (n >= 0 && static_cast<std::size_t>(n) < sizeof(detail)) {
            const int more = std::snprintf(detail + n, sizeof(detail) - n, format, args...);
            n = more < 0 ? -1 : n + more;
        }
    };
    if (opcode >= 0 && opcode < 256) {
        if (kOpcodeNames[opcode] != nullptr) {
            put(", opcode %s", kOpcodeNames[opcode]);
        } else {
            put(", opcode 0x%02x", static_cast<unsigned>(opcode));
        }
    }
    if (vbucket >= 0) {
        put(", vbucket %d", vbucket);
    }
    if (text != nullptr) {
        put(": %s", text);
    }
    return tvk_raise_error(server->instance, error, detail);
}
