#include "conn/sasl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "conn/event.h"
#include "conn/node_events.h"
#include "conn/packet.h"
#include "conn/server.h"
#include "core/error.h"
#include "core/instance.h"
#include "proto/protocol.h"
#include "util/alloc.h"
#include "util/ringbuffer.h"

namespace {

// Zeroes `n` stored bytes of `buffer` starting `offset` bytes from its front,
// in place.
void zero_stored(ringbuffer_t *buffer, std::size_t offset, std::size_t n) {
    ringbuffer_visit_stored(buffer, offset, n,
                            [](char *bytes, std::size_t length) { std::memset(bytes, 0, length); });
}

void zero_free_space(ringbuffer_t *buffer) {
    tvk_iovec_t iov[2];
    ringbuffer_get_iov(buffer, RINGBUFFER_WRITE, iov);
    for (const tvk_iovec_t &segment : iov) {
        if (segment.iov_base != nullptr && segment.iov_len != 0) {
            std::memset(segment.iov_base, 0, segment.iov_len);
        }
    }
}

// The AUTH request carries the password. Once the node has answered it the
// request is never sent again, so its value is zeroed where it still lies in
// the log, and the free space of the log and of `output` is cleared: it holds
// the written copy, and any copy a purge left behind when it moved the
// request within the log.
void wipe_exchange(tvk_server_t *server) {
    std::size_t offset = 0;
    char raw[PROTOCOL_BINARY_HEADER_SIZE];
    while (ringbuffer_peek_at(&server->cmd_log, offset, raw, sizeof(raw)) == sizeof(raw)) {
        const tvk_header_t header = tvk_decode_header(raw);
        if (header.opcode == PROTOCOL_BINARY_CMD_SASL_AUTH && header.magic == PROTOCOL_BINARY_REQ &&
            header.lengths_valid()) {
            const std::size_t value =
                PROTOCOL_BINARY_HEADER_SIZE + std::size_t{header.extlen} + header.keylen;
            zero_stored(&server->cmd_log, offset + value, header.size() - value);
        }
        offset += header.size();
    }
    zero_free_space(&server->cmd_log);
    zero_free_space(&server->output);
}

// Ends an exchange that cannot go on. The application hears why, and the
// commands waiting for the connection fail with the same code rather than
// waiting for the operation timer. The socket stays open: this runs inside
// the read path, which still holds the record's buffers. Without a context
// the next command queued on the record starts a new exchange.
void abandon(tvk_server_t *server, tvk_error_t error, const char *message) {
    tvk_raise_node_error(server, error, -1, -1, message);
    wipe_exchange(server);
    tvk::sasl_dispose(&server->sasl_conn);
    tvk_purge_single_server(server, error);
}

// Only a record with an exchange under way has one to continue; an exchange
// answer that a node sends on its own later is ignored.
bool authenticating(const tvk_server_t *server) {
    return !server->connected && server->sasl_conn != nullptr;
}

}  // namespace

void tvk_sasl_wipe_exchange(tvk_server_t *server) noexcept {
    wipe_exchange(server);
}

void tvk_server_start_sasl(tvk_server_t *server) noexcept {
    protocol_binary_request_header header;
    std::memset(&header, 0, sizeof(header));
    header.request.magic = PROTOCOL_BINARY_REQ;
    header.request.opcode = PROTOCOL_BINARY_CMD_SASL_LIST_MECHS;
    // Straight into `output`: the record is not connected, and this packet
    // must go out ahead of every request waiting in the log.
    const tvk_error_t rc =
        tvk_server_buffer_complete_packet(server, nullptr, &server->output, &server->output_cookies,
                                          header.bytes, sizeof(header.bytes));
    if (rc != TVK_SUCCESS) {
        abandon(server, rc, "Failed to allocate memory");
        return;
    }
    tvk_server_event_handler(server->sock, TVK_WRITE_EVENT, server);
}

void tvk_sasl_list_mechs_handler(tvk_server_t *server, tvk_command_data_t *command,
                                 const void *bytes) noexcept {
    if (!authenticating(server)) {
        return;
    }
    tvk_packet_t packet;
    packet.header = tvk_decode_header(bytes);
    packet.bytes = static_cast<const char *>(bytes);
    // An error answer has no mechanism list in its body, and without one the
    // exchange cannot go on.
    if (packet.header.status != PROTOCOL_BINARY_RESPONSE_SUCCESS) {
        abandon(server, TVK_AUTH_ERROR, "Unable to list sasl mechanisms");
        return;
    }
    const std::size_t nmechs = packet.nvalue();
    char *mechs = static_cast<char *>(tvk::mem_calloc(nmechs + 1, 1));
    if (mechs == nullptr) {
        abandon(server, TVK_CLIENT_OUT_OF_MEMORY, "Failed to allocate memory");
        return;
    }
    std::memcpy(mechs, packet.value(), nmechs);
    const char *response = nullptr;
    unsigned nresponse = 0;
    const char *mech = nullptr;
    const int started =
        tvk::sasl_client_start(server->sasl_conn, mechs, nullptr, &response, &nresponse, &mech);
    tvk::mem_free(mechs);
    if (started != tvk::SASL_OK) {
        abandon(server, TVK_AUTH_ERROR, "Unable to start sasl client");
        return;
    }
    const std::size_t nmech = std::strlen(mech);
    protocol_binary_request_header header;
    std::memset(&header, 0, sizeof(header));
    header.request.magic = PROTOCOL_BINARY_REQ;
    header.request.opcode = PROTOCOL_BINARY_CMD_SASL_AUTH;
    header.request.keylen = htons(static_cast<std::uint16_t>(nmech));
    header.request.datatype = PROTOCOL_BINARY_RAW_BYTES;
    header.request.bodylen = htonl(static_cast<std::uint32_t>(nmech + nresponse));
    const tvk_error_t rc =
        tvk_server_buffer_start_packet(server, command->cookie, &server->output,
                                       &server->output_cookies, header.bytes, sizeof(header.bytes));
    if (rc != TVK_SUCCESS) {
        abandon(server, rc, "Failed to allocate memory");
        return;
    }
    tvk_server_buffer_write_packet(server, &server->output, mech, nmech);
    tvk_server_buffer_write_packet(server, &server->output, response, nresponse);
    tvk_server_buffer_end_packet(server, &server->output);
    // The packet has its copy of the password; the context's goes now.
    std::memset(const_cast<char *>(response), 0, nresponse);
    tvk_io_opt_t *io = server->transport;
    io->update_event(io, server->sock, server->event, TVK_WRITE_EVENT, server,
                     tvk_server_event_handler);
}

void tvk_sasl_auth_handler(tvk_server_t *server, tvk_command_data_t *, const void *bytes) noexcept {
    if (!authenticating(server)) {
        return;
    }
    tvk_t instance = server->instance;
    switch (tvk_decode_header(bytes).status) {
        case PROTOCOL_BINARY_RESPONSE_SUCCESS:
            wipe_exchange(server);
            tvk::sasl_dispose(&server->sasl_conn);
            tvk_server_connected(server);
            break;
        case PROTOCOL_BINARY_RESPONSE_AUTH_CONTINUE:
            abandon(server, TVK_NOT_SUPPORTED,
                    "We don't support sasl authentication that requires \"SASL STEP\" yet");
            break;
        default:
            abandon(server, TVK_AUTH_ERROR, "SASL authentication failed");
            break;
    }
    // The outcome reached the error callback; the wait goes on.
    tvk_raise_error(instance, TVK_SUCCESS, nullptr);
}

void tvk_sasl_step_handler(tvk_server_t *server, tvk_command_data_t *, const void *) noexcept {
    // No step is ever sent: only a node that answers on its own gets here.
    tvk_raise_node_error(server, TVK_NOT_SUPPORTED, PROTOCOL_BINARY_CMD_SASL_STEP, -1,
                         "SASL AUTH CONTINUE not supported yet");
}
