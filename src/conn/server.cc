#include "conn/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <tarvik/instance.h>
#include <tarvik/io.h>
#include <tarvik/vbucket.h>

#include "conn/event.h"
#include "conn/node_events.h"
#include "conn/sasl.h"
#include "core/error.h"
#include "core/instance.h"
#include "proto/opcodes.h"
#include "util/alloc.h"
#include "util/host_port.h"

namespace {

// Room for a numeric host of 1025 characters, a service of 32, the ';' and
// the NUL.
constexpr std::size_t kAddressTextSize = 1059;

// Releases what tvk_server_initialize may have made and leaves the record
// zero-filled apart from its owner and the "no socket" mark.
void release_parts(tvk_server_t *server) {
    tvk_io_opt_t *io = server->instance->io;
    if (server->event != nullptr) {
        io->destroy_event(io, server->event);
    }
    if (server->timer != nullptr) {
        io->destroy_timer(io, server->timer);
    }
    tvk::connector_release_addresses(server);
    hashset_destroy(server->http_requests);
    tvk::mem_free(server->rest_api_server);
    tvk::mem_free(server->quorv_api_base);
    tvk::mem_free(server->hostname);
    tvk::mem_free(server->authority);
    tvk_t instance = server->instance;
    std::memset(static_cast<void *>(server), 0, sizeof(*server));
    server->instance = instance;
    server->sock = TVK_INVALID_SOCKET;
}

// A copy of `text`, or null for null; `ok` turns false when a copy of a text
// that exists cannot be made.
char *copy_optional(const char *text, bool *ok) {
    if (text == nullptr) {
        return nullptr;
    }
    char *copy = tvk::mem_strdup(text);
    if (copy == nullptr) {
        *ok = false;
    }
    return copy;
}

int format_address(int (*name_of)(int, struct sockaddr *, socklen_t *), tvk_socket_t sock,
                   char *buffer, std::size_t size) {
    // 128 bytes hold any socket address the lookup gives.
    struct sockaddr_storage address;
    socklen_t length = 128;
    static_assert(sizeof(address) >= 128);
    if (name_of(static_cast<int>(sock), reinterpret_cast<struct sockaddr *>(&address), &length) <
        0) {
        return 0;
    }
    char host[1025];
    char service[32];
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&address), length, host, sizeof(host),
                    service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return 0;
    }
    return std::snprintf(buffer, size, "%s;%s", host, service) < 0 ? 0 : 1;
}

}  // namespace

tvk_error_t tvk_server_initialize(tvk_server_t *server, int index) noexcept {
    tvk_t instance = server->instance;
    tvk_io_opt_t *io = instance->io;
    const vbucket_config_t *config = instance->vbucket_config;
    server->index = index;
    server->sock = TVK_INVALID_SOCKET;
    server->is_config_node = vbucket_config_is_config_node(config, index) ? 1 : 0;

    bool ok = true;
    const char *authority = vbucket_config_get_server(config, index);
    server->authority = copy_optional(authority, &ok);
    server->hostname = copy_optional(authority, &ok);
    server->quorv_api_base = copy_optional(vbucket_config_get_quorv_api_base(config, index), &ok);
    server->rest_api_server = copy_optional(vbucket_config_get_rest_api_server(config, index), &ok);
    server->http_requests = hashset_create();
    server->event = io->create_event(io);
    server->timer = io->create_timer(io);
    if (!ok || server->authority == nullptr || server->http_requests == nullptr ||
        server->event == nullptr || server->timer == nullptr) {
        release_parts(server);
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    tvk_node_attach(server);

    // Every entry of a map is host:port. Without a port the port text is
    // empty and the lookup is never tried: the first send then fails the
    // record's commands with TVK_CONNECTION_FAILURE, as for a host that does
    // not resolve.
    const std::size_t len = std::strlen(server->hostname);
    const std::size_t host_len = tvk::host_length(server->hostname, len);
    server->port = server->hostname + len;
    if (host_len < len && server->hostname[host_len] == ':') {
        server->hostname[host_len] = '\0';
        server->port = server->hostname + host_len + 1;
    }
    return TVK_SUCCESS;
}

void tvk_server_take_entry(tvk_server_t *server, int index, char *quorv_api_base,
                           char *rest_api_server) noexcept {
    server->index = index;
    server->is_config_node =
        vbucket_config_is_config_node(server->instance->vbucket_config, index) ? 1 : 0;
    tvk::mem_free(server->quorv_api_base);
    tvk::mem_free(server->rest_api_server);
    server->quorv_api_base = quorv_api_base;
    server->rest_api_server = rest_api_server;
}

bool tvk_server_log_consumed_unwritten(tvk_server_t *server, std::size_t size) noexcept {
    ringbuffer_t *log = &server->cmd_log;
    const std::size_t written = ringbuffer_get_nbytes(log) - server->unwritten;
    if (written < size) {
        const std::size_t rest = size - written;
        server->unwritten -= rest;
        // A node may answer a request whose end it has not read yet (a value
        // it refuses): that end still goes out.
        if (written > 0) {
            if (ringbuffer_get_size(&server->output) - ringbuffer_get_nbytes(&server->output) <
                    rest &&
                !ringbuffer_ensure_capacity(&server->output, rest)) {
                ringbuffer_consumed(log, size);
                return false;
            }
            ringbuffer_visit_stored(log, written, rest, [server](const char *bytes, std::size_t n) {
                ringbuffer_write(&server->output, bytes, n);
            });
        }
    }
    ringbuffer_consumed(log, size);
    return true;
}

void tvk_server_send_packets(tvk_server_t *server) noexcept {
    if (ringbuffer_get_nbytes(&server->pending_cookies) == 0 && tvk_server_unwritten(server) == 0) {
        return;
    }
    if (server->purging != 0) {
        // A purge is reporting commands; connecting now could fail this very
        // record out underneath it. The purge sends when it is done.
        server->send_deferred = 1;
        return;
    }
    if (server->connected) {
        tvk_io_opt_t *io = server->instance->io;
        io->update_event(io, server->sock, server->event, TVK_RW_EVENT, server,
                         tvk_server_event_handler);
    } else {
        tvk_server_connect(server);
    }
}

void tvk_server_send_now(tvk_server_t *server) noexcept {
    if (!server->connected || server->in_event != 0 || server->purging != 0) {
        tvk_server_send_packets(server);
        return;
    }
    tvk_io_opt_t *io = server->instance->io;
    bool moved = false;
    // Would block, took nothing, or failed: the write event sends the rest or
    // meets the error again and fails the record out, outside the request
    // operation that queued the bytes.
    while (tvk_server_unwritten(server) > 0 && tvk_send_output(server) > 0) {
        moved = true;
    }
    if (moved) {
        tvk_update_server_timer(server);
    }
    // Whole packets may still wait in `input` (a pass that stopped at its
    // packet limit); the write watch keeps them from waiting for new bytes.
    short flags = TVK_READ_EVENT;
    if (tvk_server_unwritten(server) > 0 || ringbuffer_get_nbytes(&server->input) > 0) {
        flags |= TVK_WRITE_EVENT;
    }
    io->update_event(io, server->sock, server->event, flags, server, tvk_server_event_handler);
}

void tvk_server_connect(tvk_server_t *server) noexcept {
    // Looked up at the first connect, not when the map is installed, so that
    // an instance whose map comes at once (compatibility mode) uses the
    // address family set after it was created.
    if (server->addrinfo_root == nullptr && *server->port != '\0') {
        tvk::connector_lookup(server, server->instance, server->hostname, server->port);
    }
    const tvk::connect_result_t result =
        tvk::connector_step(server, server->instance->io, tvk_server_connect_handler, server);
    switch (result.status) {
        case tvk::connect_status_t::connected:
            tvk_server_socket_connected(server);
            return;
        case tvk::connect_status_t::in_progress:
            return;
        case tvk::connect_status_t::failed:
            tvk_node_connect_failed(server, result);
            tvk_failout_server(server, TVK_CONNECTION_FAILURE);
            return;
    }
}

void tvk_server_connect_handler(tvk_socket_t, short, void *arg) noexcept {
    tvk_server_connect(static_cast<tvk_server_t *>(arg));
}

void tvk_server_socket_connected(tvk_server_t *server) noexcept {
    tvk_t instance = server->instance;
    if (vbucket_config_get_user(instance->vbucket_config) == nullptr) {
        tvk_server_connected(server);
        return;
    }
    if (server->sasl_conn != nullptr) {
        // An exchange is already under way on this connection.
        return;
    }
    char local[kAddressTextSize] = "";
    char remote[kAddressTextSize] = "";
    tvk_get_local_address(server->sock, local, sizeof(local));
    tvk_get_remote_address(server->sock, remote, sizeof(remote));
    if (tvk::sasl_client_new("tarvik", server->hostname, local, remote, instance->sasl.callbacks, 0,
                             &server->sasl_conn) != tvk::SASL_OK) {
        tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
        tvk_failout_server(server, TVK_CLIENT_OUT_OF_MEMORY);
        return;
    }
    tvk_server_start_sasl(server);
}

void tvk_server_connected(tvk_server_t *server) noexcept {
    tvk_io_opt_t *io = server->instance->io;
    server->connected = 1;
    tvk_node_connected(server);
    if (ringbuffer_get_nbytes(&server->pending_cookies) == 0) {
        // Nothing waits, so the log holds at most the finished authentication
        // exchange, which must not stay ahead of the next request.
        ringbuffer_reset(&server->cmd_log);
        ringbuffer_reset(&server->output);
        ringbuffer_reset(&server->output_cookies);
        server->unwritten = 0;
        io->update_event(io, server->sock, server->event, TVK_READ_EVENT, server,
                         tvk_server_event_handler);
        return;
    }
    // Not connected, `cmd_log` holds the pending packets in order and, after
    // an authentication exchange, that exchange's packets among them (with
    // their records in `output_cookies`): drop those, keeping the rest in
    // order, so the log pairs with the records.
    if (ringbuffer_get_nbytes(&server->output_cookies) != 0) {
        std::size_t left = ringbuffer_get_nbytes(&server->cmd_log);
        char raw[PROTOCOL_BINARY_HEADER_SIZE];
        while (left >= sizeof(raw) &&
               ringbuffer_peek(&server->cmd_log, raw, sizeof(raw)) == sizeof(raw)) {
            const tvk_header_t header = tvk_decode_header(raw);
            const std::size_t size = std::min(header.size(), left);
            if (tvk_is_auth_opcode(header.opcode)) {
                ringbuffer_consumed(&server->cmd_log, size);
            } else {
                tvk_ring_rotate(&server->cmd_log, size);
            }
            left -= size;
        }
    }
    // `output` and `output_cookies` hold at most the finished authentication
    // exchange: drop it and take over the pending records whole, which moves
    // no byte and cannot fail; the whole log goes out.
    ringbuffer_reset(&server->output);
    ringbuffer_reset(&server->output_cookies);
    std::swap(server->output_cookies, server->pending_cookies);
    server->unwritten = ringbuffer_get_nbytes(&server->cmd_log);
    io->update_event(io, server->sock, server->event, TVK_WRITE_EVENT, server,
                     tvk_server_event_handler);
}

void tvk_server_destroy(tvk_server_t *server) noexcept {
    tvk_t instance = server->instance;
    tvk_io_opt_t *io = instance->io;
    if (server->connected && ringbuffer_get_nbytes(&server->cmd_log) != 0) {
        tvk_purge_implicit_responses(server, instance->seqno, gethrtime());
    }
    tvk::sasl_dispose(&server->sasl_conn);
    // A record that holds a socket always has its event.
    tvk::connector_close(server, io);
    ringbuffer_destruct(&server->output);
    ringbuffer_destruct(&server->output_cookies);
    ringbuffer_destruct(&server->cmd_log);
    ringbuffer_destruct(&server->pending_cookies);
    ringbuffer_destruct(&server->input);
    if (server->http_requests != nullptr && hashset_num_items(server->http_requests) != 0) {
        instance->hooks.server_http_gone(instance, server, TVK_TEMPORARY_FAILURE);
    }
    tvk_node_detach(server);
    release_parts(server);
    std::memset(static_cast<void *>(server), 0xff, sizeof(*server));
}

bool tvk_servers_busy(tvk_t instance) noexcept {
    for (std::size_t i = 0; i < instance->nservers; ++i) {
        const tvk_server_t &server = *instance->servers[i];
        // Until the record is connected its log also holds an authentication
        // exchange, which is no command of the application.
        const ringbuffer_t &commands = server.connected ? server.cmd_log : server.pending_cookies;
        if (ringbuffer_get_nbytes(&commands) != 0 ||
            (server.http_requests != nullptr && hashset_num_items(server.http_requests) != 0)) {
            return true;
        }
    }
    return false;
}

void tvk_servers_wait_begins(tvk_t instance) noexcept {
    for (std::size_t i = 0; i < instance->nservers; ++i) {
        tvk_update_server_timer(instance->servers[i]);
    }
}

int tvk_get_local_address(tvk_socket_t sock, char *buffer, std::size_t size) noexcept {
    return format_address(getsockname, sock, buffer, size);
}

int tvk_get_remote_address(tvk_socket_t sock, char *buffer, std::size_t size) noexcept {
    return format_address(getpeername, sock, buffer, size);
}
