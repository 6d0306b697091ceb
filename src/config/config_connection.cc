#include "config/config_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <tarvik/callbacks.h>
#include <tarvik/instance.h>
#include <tarvik/io.h>

#include "config/host_list.h"
#include "config/install_config.h"
#include "conn/resolver.h"
#include "conn/server.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/transport.h"
#include "core/wait.h"
#include "proto/config_stream.h"
#include "util/barrier.h"

namespace {

constexpr const char *kNoMemory = "Failed to allocate memory";
constexpr const char *kSendFailed = "Failed to send data to REST server";
constexpr const char *kTimedOut = "Could not connect to server within allotted time";

// Rounds of the bootstrap over the endpoint list: a manager that goes away
// for a moment gets a second chance, one that never hands over a usable map
// cannot hold the bootstrap (and the application's wait) for longer than two
// rounds of timeouts.
constexpr std::uint32_t kBootstrapRounds = 2;

// Detail texts name an endpoint: room for the longest host and port and the
// longest system message.
constexpr std::size_t kDetailSize = 1400;

void connect_step(tvk_socket_t sock, short which, void *arg) noexcept;
void stream_handler(tvk_socket_t sock, short which, void *arg) noexcept;

// The entry of `server_list` at `pos`, or null when the list is shorter.
const char *entry_at(tvk_t instance, std::uint32_t pos) {
    char **list = instance->server_list;
    if (list == nullptr) {
        return nullptr;
    }
    for (std::uint32_t i = 0; i < pos; ++i) {
        if (list[i] == nullptr) {
            return nullptr;
        }
    }
    return list[pos];
}

// Whether an entry is left to try after a failure with `error`. Once the
// list is exhausted a bootstrap starts its next round, unless the endpoints
// answered with a refusal, which another round would only repeat.
bool entry_left(tvk_t instance, tvk_error_t error) {
    if (entry_at(instance, instance->server_list_pos) != nullptr) {
        return true;
    }
    const auto refusal = [](tvk_error_t code) {
        return code == TVK_AUTH_ERROR || code == TVK_NO_SUCH_BUCKET;
    };
    if (instance->connected || instance->bootstrap_rounds + 1 >= kBootstrapRounds ||
        refusal(error) || refusal(instance->vbucket_stream.refusal)) {
        return false;
    }
    ++instance->bootstrap_rounds;
    instance->server_list_pos = 0;
    return true;
}

// What the splitter's sink works on during one parse.
struct parse_context_t {
    tvk_t instance;
    // A document could not be installed for lack of memory.
    bool refused;
};

void on_document(void *context, const char *text, std::size_t) {
    auto *parse = static_cast<parse_context_t *>(context);
    if (tvk_config_received(parse->instance, text) == TVK_CLIENT_OUT_OF_MEMORY) {
        parse->refused = true;
    }
}

void on_stream_error(void *context, tvk_error_t error, const char *detail) {
    tvk_raise_error(static_cast<parse_context_t *>(context)->instance, error, detail);
}

// The connection is up. `server_list_pos` goes back to the first endpoint
// only once the manager has answered (stream_handler): a manager that takes
// connections and never answers must not be tried again and again.
void on_connected(tvk_t instance) {
    instance->transport->update_event(instance->transport, instance->sock, instance->event,
                                      TVK_RW_EVENT, instance, stream_handler);
}

void connect_step(tvk_socket_t, short, void *arg) noexcept {
    auto *instance = static_cast<tvk_t>(arg);
    const tvk_frame_t frame(instance);
    if (instance->sock == TVK_INVALID_SOCKET) {
        tvk_config_stream_reset(&instance->vbucket_stream);
        instance->rest_request_sent = 0;
    }
    const tvk::connect_result_t result =
        tvk::connector_step(instance, instance->transport, connect_step, instance);
    switch (result.status) {
        case tvk::connect_status_t::connected:
            on_connected(instance);
            return;
        case tvk::connect_status_t::in_progress:
            return;
        case tvk::connect_status_t::failed: {
            char text[kDetailSize];
            const tvk_error_t code = tvk::connector_describe_failure(
                instance, result, instance->host, instance->port, text, sizeof(text));
            tvk_config_connection_failed(instance, code, text);
            return;
        }
    }
}

// Sends what is left of the request. False when the connection failed and
// was handed on.
bool send_request(tvk_t instance) {
    tvk_io_opt_t *io = instance->transport;
    const std::size_t len = std::strlen(instance->rest_request);
    while (instance->rest_request_sent < len) {
        const tvk_ssize_t n =
            io->send(io, instance->sock, instance->rest_request + instance->rest_request_sent,
                     len - instance->rest_request_sent, 0);
        if (n < 0) {
            if (io->error == TVK_IO_EWOULDBLOCK || io->error == TVK_IO_EINTR) {
                // The next write event goes on.
                return true;
            }
            // A connection that cannot take the request carries no maps
            // either: the next endpoint takes over.
            tvk_config_connection_failed(instance, TVK_NETWORK_ERROR, kSendFailed);
            return false;
        }
        instance->rest_request_sent += std::size_t(n);
    }
    io->update_event(io, instance->sock, instance->event, TVK_READ_EVENT, instance, stream_handler);
    return true;
}

enum class ReadOutcome { kOpen, kNoMemory, kClosed, kFailed };

// Reads what the socket has, as far as memory allows and up to what the
// splitter may need to hold; the rest waits for the next read event, after
// the parse has consumed what it could.
ReadOutcome receive(tvk_t instance, int *error) {
    tvk_io_opt_t *io = instance->transport;
    tvk_buffer_t &in = instance->vbucket_stream.received;
    const std::size_t capacity = tvk_config_stream_capacity(instance->max_config_size);
    for (;;) {
        if (in.avail >= capacity) {
            return ReadOutcome::kOpen;
        }
        if (!tvk_buffer_grow(&in, 1)) {
            tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
            return ReadOutcome::kNoMemory;
        }
        const std::size_t room = std::min(in.size - in.avail, capacity - in.avail);
        const tvk_ssize_t n = io->recv(io, instance->sock, in.data + in.avail, room, 0);
        if (n < 0) {
            if (io->error == TVK_IO_EWOULDBLOCK || io->error == TVK_IO_EINTR) {
                return ReadOutcome::kOpen;
            }
            *error = io->error;
            return ReadOutcome::kFailed;
        }
        if (n == 0) {
            return ReadOutcome::kClosed;
        }
        in.avail += std::size_t(n);
        in.data[in.avail] = '\0';
        if (std::size_t(n) < room) {
            return ReadOutcome::kOpen;
        }
    }
}

void stream_handler(tvk_socket_t, short which, void *arg) noexcept {
    auto *instance = static_cast<tvk_t>(arg);
    const tvk_frame_t frame(instance);
    tvk_config_stream_t &stream = instance->vbucket_stream;
    if ((which & TVK_WRITE_EVENT) != 0 && !send_request(instance)) {
        return;
    }
    if ((which & TVK_READ_EVENT) == 0) {
        return;
    }
    int error = 0;
    const ReadOutcome outcome = receive(instance, &error);

    // What arrived is parsed now, even when the read ended with the
    // connection: the stream may stay quiet for hours after a map, and the
    // last bytes before a close may be the answer that explains it.
    const std::uint32_t generation = stream.generation;
    const bool answered_before = stream.header != nullptr;
    parse_context_t parse{instance, false};
    const tvk_config_stream_sink_t sink{&parse, on_document, on_stream_error};
    const int rc = tvk_config_stream_parse(&stream, instance->type == TVK_TYPE_BUCKET,
                                           instance->max_config_size, sink);
    if (stream.generation != generation) {
        // A document or an error callback replaced the connection.
        return;
    }
    if (parse.refused) {
        // The manager sends the map again only when it changes, which may be
        // hours away (and a bootstrap would wait for the connection timer):
        // a new connection gets it now.
        tvk_config_connection_failed(instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
        return;
    }
    if (!answered_before && stream.header != nullptr && instance->connected) {
        // A working endpoint: a later reconnection starts again at the first,
        // without delay. (A bootstrap moves on through its rounds instead: a
        // manager that answers but never with a usable map must not be tried
        // for ever.)
        instance->server_list_pos = 0;
        instance->config_failures = 0;
        instance->io->delete_timer(instance->io, instance->timer);
    }
    if (instance->type == TVK_TYPE_CLUSTER && stream.state == TVK_CONFIG_STREAM_IGNORE_BODY &&
        !instance->connected) {
        // The manager answered and took the credentials: that is all a
        // cluster instance waits for, so the connection timer must not
        // later take a working connection for a failed one. This comes
        // before a close seen in the same read: the answer was complete.
        instance->connected = true;
        instance->io->delete_timer(instance->io, instance->timer);
        tvk_stop_if_idle(instance);
    }
    if (outcome == ReadOutcome::kClosed) {
        // A manager may well close the connection after refusing the
        // request; the refusal then stays what the bootstrap failed with.
        const tvk_error_t error =
            stream.refusal != TVK_SUCCESS ? stream.refusal : TVK_NETWORK_ERROR;
        tvk_config_connection_failed(instance, error, nullptr);
        return;
    }
    if (outcome == ReadOutcome::kFailed) {
        tvk_config_connection_failed(instance, TVK_NETWORK_ERROR, tvk::io_error_text(error));
        return;
    }
    if (stream.state == TVK_CONFIG_STREAM_OVER_LIMIT) {
        // Reported already; the connection goes like a broken one.
        tvk_config_connection_failed(instance, stream.refusal, nullptr);
        return;
    }
    if (rc < 0) {
        if (stream.state == TVK_CONFIG_STREAM_REJECTED) {
            tvk_stop_if_idle(instance);
            return;
        }
        // A copy out of `received` was refused (reported already). Its bytes
        // are in, so no read event may come for them while the manager has
        // nothing more to say: the connection goes as a broken one, and the
        // next one starts the answer over.
        tvk_config_connection_failed(instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
        return;
    }
    if (outcome == ReadOutcome::kNoMemory) {
        // The report stands; clearing it would hide why the stream stalls.
        return;
    }
    tvk_raise_error(instance, TVK_SUCCESS, nullptr);
}

void connection_timeout(tvk_socket_t, short, void *arg) noexcept {
    auto *instance = static_cast<tvk_t>(arg);
    const tvk_frame_t frame(instance);
    if (tvk_config_try_next_host(instance, TVK_CONNECTION_FAILURE, kTimedOut) == 0) {
        // The next endpoint of a bootstrap gets the same allowance: one that
        // also takes the connection and never answers would otherwise hold
        // the bootstrap, and the application's wait, for ever. (An instance
        // that is already configured only bootstraps again when tvk_connect
        // is called again, and is not kept on a timer.)
        if (!instance->connected) {
            instance->io->update_timer(instance->io, instance->timer, instance->timeout, instance,
                                       connection_timeout);
        }
        return;
    }
    tvk_config_close_connection(instance);
    instance->io->delete_timer(instance->io, instance->timer);
    tvk_stop_if_idle(instance);
}

// Every endpoint failed after the bootstrap: the maps the instance works
// with go stale from now on, so the endpoints are tried again, from the
// first, after the reconnect delay. Without a timer (no memory) the next
// failure on the map's configuration node still moves the connection on.
void retry_due(tvk_socket_t, short, void *arg) noexcept {
    auto *instance = static_cast<tvk_t>(arg);
    const tvk_frame_t frame(instance);
    if (instance->sock != TVK_INVALID_SOCKET || entry_at(instance, 0) == nullptr) {
        return;  // a connection was made meanwhile (tvk_connect), or no list
    }
    instance->server_list_pos = 0;
    tvk_config_try_next_host(instance, TVK_NETWORK_ERROR, "No configuration endpoint answered");
    tvk_stop_if_idle(instance);
}

// Arms the timer that starts the configuration connection again from the
// loop, made at its first use; false without one (no memory).
bool arm_restart(tvk_t instance, hrtime_t usec, tvk_event_handler_t handler) {
    tvk_io_opt_t *io = instance->io;
    if (instance->config_retry_timer == nullptr) {
        instance->config_retry_timer = io->create_timer(io);
        if (instance->config_retry_timer == nullptr) {
            return false;
        }
    }
    io->delete_timer(io, instance->config_retry_timer);
    io->update_timer(io, instance->config_retry_timer,
                     static_cast<std::uint32_t>(std::min<hrtime_t>(usec, UINT32_MAX)), instance,
                     handler);
    return true;
}

void schedule_retry(tvk_t instance) {
    const std::uint32_t failures =
        instance->config_failures < UINT32_MAX ? instance->config_failures + 1 : UINT32_MAX;
    if (arm_restart(instance, tvk_reconnect_delay(instance, failures), retry_due)) {
        instance->config_failures = failures;
    }
}

bool stream_answered(tvk_t instance) {
    return instance->sock != TVK_INVALID_SOCKET && instance->vbucket_stream.header != nullptr;
}

void refresh_due(tvk_socket_t, short, void *arg) noexcept {
    auto *instance = static_cast<tvk_t>(arg);
    const tvk_frame_t frame(instance);
    if (!stream_answered(instance)) {
        return;  // made again meanwhile
    }
    tvk_config_try_next_host(instance, TVK_NOT_MY_VBUCKET, "No configuration endpoint answered");
    tvk_stop_if_idle(instance);
}

void describe_lookup_failure(tvk_t instance, char *text, std::size_t size) {
    std::snprintf(text, size, "Failed to look up \"%s:%s\"", instance->host, instance->port);
}

// The endpoint's name is being looked up on a resolver thread: the loop
// asks shortly whether it is done, and connects then.
tvk_error_t poll_lookup(tvk_t instance);

void lookup_due(tvk_socket_t, short, void *arg) noexcept {
    auto *instance = static_cast<tvk_t>(arg);
    const tvk_frame_t frame(instance);
    if (!tvk::connector_resolve(instance, instance, instance->host, instance->port)) {
        poll_lookup(instance);
        return;
    }
    if (instance->addrinfo_root == nullptr) {
        char text[kDetailSize];
        describe_lookup_failure(instance, text, sizeof(text));
        tvk_config_connection_failed(instance, TVK_UNKNOWN_HOST, text);
        return;
    }
    connect_step(TVK_INVALID_SOCKET, 0, instance);
}

tvk_error_t poll_lookup(tvk_t instance) {
    tvk_io_opt_t *io = instance->io;
    if (instance->lookup_timer == nullptr) {
        instance->lookup_timer = io->create_timer(io);
        if (instance->lookup_timer == nullptr) {
            return tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
        }
    }
    io->update_timer(io, instance->lookup_timer, tvk::kLookupPollUsec, instance, lookup_due);
    return TVK_SUCCESS;
}

}  // namespace

void tvk_config_close_connection(tvk_t instance) noexcept {
    tvk_io_opt_t *io = instance->io;
    tvk::connector_close(instance, instance->transport);
    tvk::connector_release_addresses(instance);
    if (instance->lookup_timer != nullptr) {
        io->delete_timer(io, instance->lookup_timer);
    }
    if (instance->event != nullptr) {
        io->destroy_event(io, instance->event);
        instance->event = nullptr;
    }
    tvk::transport_close(instance->transport);
    instance->transport = nullptr;
    // A parse in progress learns from the reset that its bytes are gone.
    tvk_config_stream_reset(&instance->vbucket_stream);
    instance->rest_request_sent = 0;
}

tvk_error_t tvk_config_connect_next(tvk_t instance) noexcept {
    tvk_config_close_connection(instance);

    if (entry_at(instance, instance->server_list_pos) == nullptr) {
        return tvk_raise_error(instance, TVK_UNKNOWN_HOST, "No configuration host left to try");
    }
    bool looked_up = false;
    for (;;) {
        const char *entry = entry_at(instance, instance->server_list_pos);
        ++instance->server_list_pos;
        tvk_set_current_host(instance, entry);
        looked_up = tvk::connector_resolve(instance, instance, instance->host, instance->port);
        if (!looked_up || instance->addrinfo_root != nullptr) {
            break;
        }
        if (entry_at(instance, instance->server_list_pos) == nullptr) {
            char text[kDetailSize];
            describe_lookup_failure(instance, text, sizeof(text));
            return tvk_raise_error(instance, TVK_UNKNOWN_HOST, text);
        }
    }
    instance->transport = tvk::transport_open(instance, tvk::peer_kind_t::manager, instance->host);
    instance->event = instance->io->create_event(instance->io);
    if (instance->transport == nullptr || instance->event == nullptr) {
        return tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, kNoMemory);
    }
    if (instance->connected) {
        // After the bootstrap too, an endpoint that does not answer within
        // the timeout (a manager behind a partition takes no connection and
        // refuses none) is given up for the next; the bootstrap's timer
        // covers the bootstrap's own attempts.
        instance->io->delete_timer(instance->io, instance->timer);
        instance->io->update_timer(instance->io, instance->timer, instance->timeout, instance,
                                   connection_timeout);
    }
    instance->last_error = TVK_SUCCESS;
    if (!looked_up) {
        return poll_lookup(instance);
    }
    connect_step(TVK_INVALID_SOCKET, 0, instance);
    return instance->last_error;
}

int tvk_config_try_next_host(tvk_t instance, tvk_error_t error, const char *text) noexcept {
    while (entry_left(instance, error)) {
        if (tvk_config_connect_next(instance) == TVK_SUCCESS) {
            return 0;
        }
    }
    tvk_raise_error(instance, error, text);
    if (instance->connected) {
        schedule_retry(instance);
    }
    return -1;
}

void tvk_config_refresh(tvk_t instance) noexcept {
    // From the loop: the ask comes from inside a data node's read path, which
    // a connection that fails at once must not fail out under its feet.
    if (stream_answered(instance)) {
        arm_restart(instance, 0, refresh_due);
    }
}

void tvk_config_connection_failed(tvk_t instance, tvk_error_t error, const char *text) noexcept {
    tvk_log_stream_lost(instance, error, text);
    tvk_config_close_connection(instance);
    if (tvk_config_try_next_host(instance, error, text) == 0) {
        return;
    }
    // After the bootstrap the data connections are left alone: a lost stream
    // says nothing about them, and their commands go on working on the map
    // in force until the retry brings the next one.
    if (instance->vbucket_config == nullptr) {
        instance->io->delete_timer(instance->io, instance->timer);
    }
    tvk_stop_if_idle(instance);
}

extern "C" TVK_API tvk_error_t tvk_connect(tvk_t instance) noexcept {
    if (!tvk_instance_usable(instance)) {
        return TVK_INVALID_ARGUMENTS;
    }
    // A connect that fails at once reports from inside this call, and the
    // report may destroy the instance.
    tvk_enter_frame(instance);
    const tvk_error_t result = tvk::guard([&]() -> tvk_error_t {
        instance->server_list_pos = 0;
        instance->bootstrap_rounds = 0;
        instance->io->update_timer(instance->io, instance->timer, instance->timeout, instance,
                                   connection_timeout);
        const tvk_error_t rc = tvk_config_connect_next(instance);
        // The synchronous bootstrap waits here, once: a connect that fails at
        // once moves to the next endpoint from inside the first attempt, and
        // a wait per attempt would run the loop again after the first wait
        // has ended, for instance after a refused request. A bootstrap that
        // has already failed has nothing to wait for.
        if (rc == TVK_SUCCESS && instance->syncmode == TVK_SYNCHRONOUS && !instance->wait) {
            return tvk_wait(instance);
        }
        return rc;
    });
    tvk_leave_frame(instance);
    return result;
}
