#include "conn/server.h"

#include <netdb.h>
#include <netinet/in.h>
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
#include "conn/resolver.h"
#include "conn/sasl.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/transport.h"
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
    if (server->reconnect_timer != nullptr) {
        io->destroy_timer(io, server->reconnect_timer);
    }
    tvk::connector_release_addresses(server);
    tvk::transport_close(server->transport);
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

void connect_step(tvk_server_t *server, bool in_loop);

void reconnect_due(tvk_socket_t, short, void *arg) noexcept {
    auto *server = static_cast<tvk_server_t *>(arg);
    const tvk_frame_t frame(server->instance);
    server->reconnect_armed = 0;
    if (server->connected == 0 && server->sock == TVK_INVALID_SOCKET &&
        ringbuffer_get_nbytes(&server->pending_cookies) != 0) {
        connect_step(server, true);
    }
}

// Arms the reconnect timer for `usec`, unless it is armed already.
void arm_reconnect(tvk_server_t *server, hrtime_t usec) {
    if (server->reconnect_armed != 0) {
        return;
    }
    tvk_io_opt_t *io = server->instance->io;
    server->reconnect_armed = 1;
    io->update_timer(io, server->reconnect_timer,
                     static_cast<std::uint32_t>(std::min<hrtime_t>(usec, UINT32_MAX)), server,
                     reconnect_due);
}

// The port a connection to the node goes to. The entry's port names the
// node everywhere; a TLS connection may reach it on one of its own: the
// map's for the node, else the instance's setting. Written to `buffer`
// when it is not the entry's.
const char *lookup_port(const tvk_server_t *server, char *buffer, std::size_t size) {
    tvk_t instance = server->instance;
    if (!tvk::transport_is_secure(server->transport)) {
        return server->port;
    }
    const unsigned chosen = server->tls_port != 0 ? server->tls_port : instance->tls_node_port;
    if (chosen == 0) {
        return server->port;
    }
    std::snprintf(buffer, size, "%u", chosen);
    return buffer;
}

// Whether the record's name has been looked up, its result (or the lack of
// one) in the address list; until then the record asks again shortly,
// through the loop, while commands wait.
bool looked_up(tvk_server_t *server) {
    char tls_port[16];
    if (tvk::connector_resolve(server, server->instance, server->hostname,
                               lookup_port(server, tls_port, sizeof(tls_port)))) {
        return true;
    }
    arm_reconnect(server, tvk::kLookupPollUsec);
    return false;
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
    server->reconnect_timer = io->create_timer(io);
    if (!ok || server->authority == nullptr || server->http_requests == nullptr ||
        server->event == nullptr || server->timer == nullptr ||
        server->reconnect_timer == nullptr) {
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
    server->tls_port = static_cast<std::uint16_t>(vbucket_config_get_tls_port(config, index));
    server->transport = tvk::transport_open(instance, tvk::peer_kind_t::node, server->hostname);
    if (server->transport == nullptr) {
        release_parts(server);
        return TVK_CLIENT_OUT_OF_MEMORY;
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
    tvk_server_arm_timer(server);
    if (server->purging != 0) {
        // A purge is reporting commands; connecting now could fail this very
        // record out underneath it. The purge sends when it is done.
        server->send_deferred = 1;
        return;
    }
    if (tvk_is_deferred(server->connect_outcome)) {
        // The loop sends or fails what waits once the outcome is delivered.
        return;
    }
    if (server->connected) {
        tvk_io_opt_t *io = server->transport;
        io->update_event(io, server->sock, server->event, TVK_RW_EVENT, server,
                         tvk_server_event_handler);
    } else if (server->sock != TVK_INVALID_SOCKET) {
        // A connect under way goes on.
        tvk_server_connect(server);
    } else if (server->reconnect_armed == 0 && gethrtime() >= server->connect_after) {
        tvk_server_connect(server);
    } else {
        // A failure asked for a delay, or the reconnect timer is about to
        // connect anyway.
        tvk_server_schedule_connect(server);
    }
}

void tvk_server_arm_timer(tvk_server_t *server) noexcept {
    hrtime_t oldest = 0;
    if (server->timer == nullptr) {
        return;
    }
    tvk_t instance = server->instance;
    tvk_io_opt_t *io = instance->io;
    if (!tvk_server_oldest_start(server, &oldest)) {
        // Nothing is queued: a timer left armed would keep an application's
        // own loop running until it fired for nothing.
        if (server->timer_deadline != 0) {
            io->delete_timer(io, server->timer);
            server->timer_deadline = 0;
        }
        return;
    }
    const hrtime_t deadline = oldest + hrtime_t{instance->timeout} * 1000;
    // Armed for this deadline or an earlier one (a command answered since,
    // after which the timer finds nothing due and arms itself again). A later
    // one is that of a longer timeout set since, or of a command newer than
    // one re-routed to the front.
    if (server->timer_deadline != 0 && server->timer_deadline <= deadline) {
        return;
    }
    if (server->timer_deadline != 0) {
        io->delete_timer(io, server->timer);
    }
    const hrtime_t now = gethrtime();
    // Rounded up: a timer that fires before the deadline finds nothing due
    // and must arm itself again.
    const hrtime_t usec = deadline > now ? (deadline - now + 999) / 1000 : 0;
    server->timer_deadline = std::max<hrtime_t>(deadline, 1);
    io->update_timer(io, server->timer,
                     static_cast<std::uint32_t>(std::min<hrtime_t>(usec, UINT32_MAX)), server,
                     tvk_server_timeout_handler);
}

void tvk_server_schedule_connect(tvk_server_t *server) noexcept {
    const hrtime_t now = gethrtime();
    arm_reconnect(server,
                  server->connect_after > now ? (server->connect_after - now + 999) / 1000 : 0);
}

void tvk_server_send_now(tvk_server_t *server) noexcept {
    if (!server->connected || server->in_event != 0 || server->purging != 0) {
        tvk_server_send_packets(server);
        return;
    }
    tvk_io_opt_t *io = server->transport;
    // Would block, took nothing, or failed: the write event sends the rest or
    // meets the error again and fails the record out, outside the request
    // operation that queued the bytes.
    while (tvk_server_unwritten(server) > 0 && tvk_send_output(server) > 0) {
    }
    tvk_server_arm_timer(server);
    // Whole packets may still wait in `input` (a pass that stopped at its
    // packet limit); the write watch keeps them from waiting for new bytes.
    short flags = TVK_READ_EVENT;
    if (tvk_server_unwritten(server) > 0 || ringbuffer_get_nbytes(&server->input) > 0) {
        flags |= TVK_WRITE_EVENT;
    }
    io->update_event(io, server->sock, server->event, flags, server, tvk_server_event_handler);
}

namespace {

void act_on_outcome(tvk_server_t *server, tvk_error_t outcome) {
    if (outcome == TVK_SUCCESS) {
        tvk_server_socket_connected(server);
    } else {
        tvk_failout_server(server, outcome);
    }
}

void deliver_outcome(void *owner) noexcept {
    auto *server = static_cast<tvk_server_t *>(owner);
    act_on_outcome(server, server->deferred_outcome);
}

// One step of the connect; `in_loop` when the event loop called for it.
void connect_step(tvk_server_t *server, bool in_loop) {
    if (tvk_is_deferred(server->connect_outcome)) {
        return;
    }
    // Looked up at the first connect, not when the map is installed, so that
    // an instance whose map comes at once (compatibility mode) uses the
    // address family set after it was created.
    if (server->addrinfo_root == nullptr && *server->port != '\0' && !looked_up(server)) {
        return;
    }
    if (server->sock == TVK_INVALID_SOCKET) {
        server->attempt_started = gethrtime();
    }
    const tvk::connect_result_t result =
        tvk::connector_step(server, server->transport, tvk_server_connect_handler, server);
    if (result.status == tvk::connect_status_t::in_progress) {
        return;
    }
    tvk_error_t outcome = TVK_SUCCESS;
    if (result.status == tvk::connect_status_t::failed) {
        tvk_node_connect_failed(server, result);
        outcome = TVK_CONNECTION_FAILURE;
        // A refused TLS handshake is said as such, with its reason: the
        // connection never falls back to clear text.
        char text[512];
        const tvk_error_t code = tvk::connector_describe_failure(server, result, server->hostname,
                                                                 server->port, text, sizeof(text));
        if (code == TVK_SSL_ERROR || code == TVK_SSL_CANTVERIFY) {
            tvk_raise_error(server->instance, code, text);
            outcome = code;
        }
    }
    if (in_loop) {
        act_on_outcome(server, outcome);
        return;
    }
    server->deferred_outcome = outcome;
    server->connect_outcome.deliver = deliver_outcome;
    server->connect_outcome.owner = server;
    tvk_defer(server->instance, &server->connect_outcome);
}

}  // namespace

void tvk_server_connect(tvk_server_t *server) noexcept {
    connect_step(server, false);
}

void tvk_server_connect_handler(tvk_socket_t, short, void *arg) noexcept {
    auto *server = static_cast<tvk_server_t *>(arg);
    const tvk_frame_t frame(server->instance);
    tvk_t instance = server->instance;
    connect_step(server, true);
    // As after every pass of the event handler: a refusal reported on the
    // way was for the commands it failed, not for the wait.
    tvk_raise_error(instance, TVK_SUCCESS, nullptr);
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
    if (instance->refuse_clear_credentials && !tvk::transport_is_secure(server->transport)) {
        char text[512];
        std::snprintf(text, sizeof(text),
                      "\"%s:%s\": the password is not sent over a connection without TLS",
                      server->hostname, server->port);
        tvk_raise_error(instance, TVK_AUTH_ERROR, text);
        tvk_failout_server(server, TVK_AUTH_ERROR);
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
    tvk_io_opt_t *io = server->transport;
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
    // The log pairs with the records.
    tvk_server_drop_auth_packets(server);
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

void tvk_server_drop_auth_packets(tvk_server_t *server) noexcept {
    // The exchange's records are all that `output_cookies` holds meanwhile.
    if (ringbuffer_get_nbytes(&server->output_cookies) == 0) {
        return;
    }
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

bool tvk_server_oldest_start(const tvk_server_t *server, hrtime_t *start) noexcept {
    // Before the record is usable the log also holds an authentication
    // exchange, which is not a command: the commands' records are then in
    // `pending_cookies`.
    const ringbuffer_t *cookies =
        server->connected ? &server->output_cookies : &server->pending_cookies;
    tvk_command_data_t oldest;
    if (ringbuffer_peek(cookies, &oldest, sizeof(oldest)) != sizeof(oldest)) {
        return false;
    }
    *start = oldest.start;
    return true;
}

void tvk_server_destroy(tvk_server_t *server) noexcept {
    tvk_t instance = server->instance;
    tvk_cancel_deferred(instance, &server->connect_outcome);
    if (server->connected && ringbuffer_get_nbytes(&server->cmd_log) != 0) {
        tvk_purge_implicit_responses(server, instance->seqno, gethrtime());
    }
    tvk::sasl_dispose(&server->sasl_conn);
    // A record that holds a socket always has its event.
    tvk::connector_close(server, server->transport);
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

int tvk_get_local_address(tvk_socket_t sock, char *buffer, std::size_t size) noexcept {
    return format_address(getsockname, sock, buffer, size);
}

int tvk_get_remote_address(tvk_socket_t sock, char *buffer, std::size_t size) noexcept {
    return format_address(getpeername, sock, buffer, size);
}
