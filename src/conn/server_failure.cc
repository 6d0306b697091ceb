// The failure paths of a connection record: the purge that reports every
// queued command to its callback, the failout that also resets the
// connection, and the operation timer.
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <netdb.h>

#include <tarvik/callbacks.h>
#include <tarvik/io.h>
#include <tarvik/records.h>

#include "conn/handler.h"
#include "conn/node_events.h"
#include "conn/packet.h"
#include "conn/sasl.h"
#include "conn/server.h"
#include "core/callbacks.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/record_timing.h"
#include "core/wait.h"
#include "proto/observe_body.h"
#include "proto/opcodes.h"
#include "proto/protocol.h"
#include "util/ringbuffer.h"

namespace {

// The callback table's slots by name, for the opcode table's slot column;
// `none` where no callback ends the command. Slots that end no command
// (error, configuration, HTTP) are never named by the table.
struct slot_of {
#define TVK_SLOT_MEMBER_(slot, type, wrapped) \
    [[maybe_unused]] static constexpr type tvk_callbacks_t::*slot = &tvk_callbacks_t::slot;
    TVK_CALLBACK_SLOTS(TVK_SLOT_MEMBER_)
#undef TVK_SLOT_MEMBER_
    static constexpr std::nullptr_t none = nullptr;
};

// The response record a callback type takes.
template <class Callback>
struct resp_of;
template <class Resp>
struct resp_of<void (*)(tvk_t, const void *, tvk_error_t, const Resp *)> {
    using type = Resp;
};
template <class Resp>
struct resp_of<void (*)(tvk_t, const void *, tvk_storage_t, tvk_error_t, const Resp *)> {
    using type = Resp;
};

bool last_to_end(tvk_server_t *server, const tvk_packet_t *request) {
    return tvk_find_server_with_command(server->instance, request->header.opcode,
                                        request->header.opaque, server) < 0;
}

// Ends a command that got no answer through the callback in `Slot`, with the
// record its response kind calls for.
template <tvk_response_kind Kind, auto Slot>
void fail_as(tvk_server_t *server, const tvk_command_data_t *command, const tvk_packet_t *request,
             tvk_error_t error) {
    if constexpr (Kind != tvk_response_kind::none) {
        tvk_t instance = server->instance;
        using Resp =
            typename resp_of<std::remove_cvref_t<decltype(instance->callbacks.*Slot)>>::type;
        if constexpr (Kind == tvk_response_kind::keyed) {
            const auto callback = instance->callbacks.*Slot;
            Resp resp{};
            if (request->bytes != nullptr) {
                resp.v.v0.key = request->key();
                resp.v.v0.nkey = request->header.keylen;
            }
            tvk_name_node(resp, server->authority);
            if constexpr (std::is_same_v<Resp, tvk_store_resp_t>) {
                callback(instance, command->cookie, tvk_storage_of(request->header.opcode), error,
                         &resp);
            } else {
                callback(instance, command->cookie, error, &resp);
            }
        } else if constexpr (Kind == tvk_response_kind::node_wide) {
            // The node's part names its `authority`; the record that
            // reports last also makes the closing call of the whole command.
            const auto callback = instance->callbacks.*Slot;
            Resp resp{};
            resp.v.v0.server_endpoint = server->authority;
            callback(instance, command->cookie, error, &resp);
            if (last_to_end(server, request)) {
                const Resp closing{};
                callback(instance, command->cookie, error, &closing);
            }
        } else {
            // An observe ends with exactly one call without key, and the
            // application takes any such call for that end. So a failed
            // record reports, with the error, each key copy it was asked
            // about (as an answer would have reported it), and the last
            // record to answer or fail makes the closing call. Every copy
            // thus gets one call, whichever record fails and in which order.
            if (request->bytes != nullptr) {
                tvk_observe_walk(request->extras(), request->header.bodylen, 0,
                                 [&](const tvk_observe_entry_t &entry) {
                                     Resp resp{};
                                     resp.v.v0.key = entry.key;
                                     resp.v.v0.nkey = entry.nkey;
                                     tvk_name_node(resp, server->authority);
                                     (instance->callbacks.*Slot)(instance, command->cookie, error,
                                                                 &resp);
                                 });
            }
            if (last_to_end(server, request)) {
                const Resp closing{};
                (instance->callbacks.*Slot)(instance, command->cookie, error, &closing);
            }
        }
    }
}

using failure_t = void (*)(tvk_server_t *, const tvk_command_data_t *, const tvk_packet_t *,
                           tvk_error_t);

// NOOP ends a batch and answers nothing of its own; the authentication
// exchange belongs to no command; an opcode the library never sends ends
// nothing.
constexpr std::array<failure_t, 256> kFailures = [] {
    std::array<failure_t, 256> table{};
    table.fill(fail_as<tvk_response_kind::none, nullptr>);
#define TVK_FAILURE_(name, handler, slot, response, ...) \
    table[PROTOCOL_BINARY_CMD_##name] = fail_as<tvk_response_kind::response, slot_of::slot>;
    TVK_OPCODES(TVK_FAILURE_)
#undef TVK_FAILURE_
    return table;
}();

// Every command, whenever it was queued.
constexpr hrtime_t kEveryCommand = ~hrtime_t{0};

// Removes the commands queued on the record when the purge starts, from the
// front, up to the first one queued at `queued_before` or later, reporting
// each with `error`. Only those: an application that re-issues a failed
// command from its callback would otherwise keep the purge going for ever;
// the new command stays queued behind. The packets of an authentication
// exchange met on the way are dropped unreported. True when every packet
// queued at the start was taken, false when the buffers ran short (they
// disagree) or a younger command stopped the purge. `*stream_whole` turns
// false when the unwritten end of a partly written packet could not be kept
// (tvk_server_log_consumed).
bool purge(tvk_server_t *server, tvk_error_t error, hrtime_t queued_before, bool *stream_whole) {
    tvk_t instance = server->instance;
    const bool connected = server->connected != 0;
    ringbuffer_t *cookies = connected ? &server->output_cookies : &server->pending_cookies;
    std::size_t budget = ringbuffer_get_nbytes(&server->cmd_log);
    bool move_config = false;
    const hrtime_t now = gethrtime();

    ++server->purging;
    while (budget > 0) {
        char raw[PROTOCOL_BINARY_HEADER_SIZE];
        if (ringbuffer_peek(&server->cmd_log, raw, sizeof(raw)) < sizeof(raw)) {
            break;
        }
        const tvk_header_t header = tvk_decode_header(raw);
        const std::size_t size = header.size();
        if (ringbuffer_get_nbytes(&server->cmd_log) < size) {
            break;
        }
        // While authenticating, the exchange's packets sit in the log among
        // the pending ones, with their records in `output_cookies`.
        const bool auth = !connected && tvk_is_auth_opcode(header.opcode);
        ringbuffer_t *records = auth ? &server->output_cookies : cookies;
        tvk_command_data_t command;
        if (ringbuffer_peek(records, &command, sizeof(command)) < sizeof(command) ||
            (!auth && command.start >= queued_before)) {
            break;
        }
        ringbuffer_consumed(records, sizeof(command));
        tvk_record_timing(instance, server->metrics, tvk_elapsed(command.start, now),
                          header.opcode);

        // The key (for an observe, the keys listed in its body) is copied
        // before the packet leaves the log, so the record stays consistent
        // while the callback runs.
        tvk_ring_block_t block;
        tvk_packet_t request{header, block.copy(&server->cmd_log, tvk_report_size(header))};
        if (request.bytes == nullptr) {
            tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
        }
        // A packet never started is not sent; the rest of one partly
        // written still is.
        if (!tvk_server_log_consumed(server, size)) {
            *stream_whole = false;
        }
        budget -= std::min(size, budget);
        if (!auth) {
            tvk_fail_command(server, &command, &request, error);
        }
        if (server->is_config_node) {
            ++instance->config_errors;
            if (instance->config_errors >= instance->config_errors_threshold) {
                move_config = true;
            }
        }
    }
    --server->purging;

    if (move_config) {
        // Too many failures on the node that served the map: the map it
        // streams is probably stale too.
        instance->hooks.config_stale(instance, TVK_NETWORK_ERROR,
                                     "Config connection considered stale. Reconnection forced");
    }
    if (server->purging == 0 && server->send_deferred) {
        server->send_deferred = 0;
        tvk_server_send_packets(server);
    }
    tvk_stop_if_idle(instance);
    return budget == 0;
}

// After the purge of a failout: takes the record to idle, keeping the
// commands that the purge's callbacks queued on it as pending ones, so that
// they go out on the next connection. `whole` is the purge's result; when the
// buffers disagreed, nothing can be kept.
void keep_requeued(tvk_server_t *server, bool was_connected, bool whole) {
    const std::size_t log = ringbuffer_get_nbytes(&server->cmd_log);
    bool keep = whole && log > 0;
    if (keep && was_connected) {
        // The log holds the requeued packets alone, none of them written: the
        // event handler does not run for a record while it purges.
        keep = server->unwritten == log && ringbuffer_get_nbytes(&server->pending_cookies) == 0;
        if (keep) {
            std::swap(server->output_cookies, server->pending_cookies);
        }
    }
    if (!keep) {
        ringbuffer_reset(&server->cmd_log);
        ringbuffer_reset(&server->pending_cookies);
    }
    // `output` holds at most the unwritten end of a packet partly written on
    // the closed connection, or what is left of an authentication exchange,
    // whose records are all that `output_cookies` still holds.
    ringbuffer_reset(&server->output);
    ringbuffer_reset(&server->output_cookies);
    server->unwritten = 0;
    // Whatever the old connection left unread is no part of the new one's
    // stream; its block goes too, which may have grown for a large answer.
    ringbuffer_destruct(&server->input);
}

// Purges a record whose connection stays (or that has none). When the end
// of a partly written packet could not be kept, the node would read the
// packets behind it as that end: the record is failed out.
void purge_on_connection(tvk_server_t *server, tvk_error_t error, hrtime_t queued_before) {
    bool stream_whole = true;
    purge(server, error, queued_before, &stream_whole);
    if (!stream_whole) {
        tvk_raise_error(server->instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
        tvk_failout_server(server, TVK_CLIENT_OUT_OF_MEMORY);
    }
}

// Whether each packet of the log of a record that is not connected, the
// authentication exchange dropped, has its record in `pending_cookies`.
bool pending_pair(const tvk_server_t *server) {
    std::size_t packets = 0;
    std::size_t offset = 0;
    char raw[PROTOCOL_BINARY_HEADER_SIZE];
    while (ringbuffer_peek_at(&server->cmd_log, offset, raw, sizeof(raw)) == sizeof(raw)) {
        offset += tvk_decode_header(raw).size();
        ++packets;
    }
    return offset == ringbuffer_get_nbytes(&server->cmd_log) &&
           packets * sizeof(tvk_command_data_t) == ringbuffer_get_nbytes(&server->pending_cookies);
}

// Takes the record's connection down (socket closed, authentication context
// discarded, address list rewound) and counts the failure for the reconnect
// delay.
void reset_connection(tvk_server_t *server) {
    tvk_t instance = server->instance;
    // A connect outcome still to be delivered was this connection's: handed
    // on, it would take the record for connected with no socket.
    tvk_cancel_deferred(instance, &server->connect_outcome);
    server->connected = 0;
    tvk::connector_close(server, server->transport);
    server->addrinfo_current = server->addrinfo_root;
    // The next connection must authenticate from the start: a context kept
    // from an exchange that broke off would make it skip authentication. The
    // exchange's request with the password may still lie in the buffers.
    if (server->sasl_conn != nullptr) {
        tvk_sasl_wipe_exchange(server);
    }
    tvk::sasl_dispose(&server->sasl_conn);
    server->silent_since = 0;
    if (server->connect_failures < UINT32_MAX) {
        ++server->connect_failures;
    }
    server->connect_after =
        gethrtime() + tvk_reconnect_delay(instance, server->connect_failures) * 1000;
}

// The commands queued before `queued_before` (`now` less the timeout) have
// had their timeout.
void expire(tvk_server_t *server, hrtime_t now, hrtime_t queued_before) {
    if (server->connected) {
        // Late answers are told apart by their opaques and dropped, so the
        // connection can stay; not so when the node stopped in the middle of
        // an answer, whose rest may never come (the next answer would be read
        // as it), or has said nothing for a timeout since a timeout.
        const bool silent = server->silent_since != 0 && server->silent_since < queued_before;
        if (ringbuffer_get_nbytes(&server->input) != 0 || silent) {
            tvk_failout_server(server, TVK_TIMED_OUT);
            return;
        }
        purge_on_connection(server, TVK_TIMED_OUT, queued_before);
        if (server->silent_since == 0) {
            server->silent_since = now;
        }
        return;
    }
    if (server->sock == TVK_INVALID_SOCKET) {
        // Waiting for the reconnect delay.
        purge_on_connection(server, TVK_TIMED_OUT, queued_before);
        return;
    }
    if (server->attempt_started >= queued_before && server->sasl_conn == nullptr) {
        // Begun less than a timeout ago, after the commands that fell due:
        // they end, and the connect goes on (nothing is in the log but
        // commands not yet written).
        purge_on_connection(server, TVK_TIMED_OUT, queued_before);
        return;
    }
    // A connection still being made that did not come up within a timeout
    // will hardly come up later (a lost handshake is retried by the kernel
    // only after seconds), and an authentication exchange that stalled holds
    // every command behind it: it is made again. Nothing was written for the
    // commands still pending, which keep their place and deadline.
    tvk_node_failed_out(server, TVK_TIMED_OUT);
    ++server->purging;
    // Nothing goes out on this connection any more.
    bool stream_whole = true;
    purge(server, TVK_TIMED_OUT, queued_before, &stream_whole);
    tvk_server_drop_auth_packets(server);
    --server->purging;
    server->send_deferred = 0;
    if (!pending_pair(server)) {
        // The buffers disagree: nothing can be kept.
        tvk_failout_server(server, TVK_TIMED_OUT);
        return;
    }
    keep_requeued(server, false, true);
    reset_connection(server);
    if (ringbuffer_get_nbytes(&server->pending_cookies) != 0) {
        tvk_server_schedule_connect(server);
    }
}

}  // namespace

std::size_t tvk_report_size(const tvk_header_t &header) noexcept {
    if (tvk_opcode_info(header.opcode).response == tvk_response_kind::observe) {
        return header.size();
    }
    return std::min(header.size(), PROTOCOL_BINARY_HEADER_SIZE + header.extlen + header.keylen);
}

void tvk_fail_command(tvk_server_t *server, const tvk_command_data_t *command,
                      const tvk_packet_t *request, tvk_error_t error) noexcept {
    tvk_metrics_command_failed(server->metrics, error);
    kFailures[request->header.opcode](server, command, request, error);
}

hrtime_t tvk_reconnect_delay(tvk_t instance, std::uint32_t failures) noexcept {
    if (failures <= 1) {
        return 0;
    }
    const hrtime_t cap = instance->reconnect_backoff_max;
    hrtime_t delay = instance->reconnect_backoff;
    for (std::uint32_t i = 2; i < failures && delay != 0 && delay < cap; ++i) {
        delay *= 2;
    }
    return std::min(delay, cap);
}

void tvk_server_timeout_handler(tvk_socket_t, short, void *arg) noexcept {
    auto *server = static_cast<tvk_server_t *>(arg);
    const tvk_frame_t frame(server->instance);
    tvk_t instance = server->instance;
    server->timer_deadline = 0;
    const hrtime_t timeout = hrtime_t{instance->timeout} * 1000;
    const hrtime_t now = gethrtime();
    // Commands queued before this have had their whole timeout.
    const hrtime_t queued_before = now >= timeout ? now - timeout + 1 : 0;
    hrtime_t oldest = 0;
    if (tvk_server_oldest_start(server, &oldest) && oldest < queued_before) {
        expire(server, now, queued_before);
    }
    tvk_server_arm_timer(server);
    tvk_stop_if_idle(instance);
}

void tvk_purge_single_server(tvk_server_t *server, tvk_error_t error) noexcept {
    purge_on_connection(server, error, kEveryCommand);
}

tvk_error_t tvk_failout_server(tvk_server_t *server, tvk_error_t error) noexcept {
    tvk_t instance = server->instance;
    const bool was_connected = server->connected != 0;
    tvk_node_failed_out(server, error);
    // This failout settles whatever a connect found at once.
    tvk_cancel_deferred(instance, &server->connect_outcome);
    // Nothing may reconnect before the reset below is complete.
    ++server->purging;
    // The connection closes: what the stream still needed does not matter.
    bool stream_whole = true;
    const bool whole = purge(server, error, kEveryCommand, &stream_whole);
    keep_requeued(server, was_connected, whole);
    reset_connection(server);
    --server->purging;
    server->send_deferred = 0;
    if (ringbuffer_get_nbytes(&server->pending_cookies) != 0) {
        if (server->purging != 0) {
            // An outer purge of this record sends once it is done.
            server->send_deferred = 1;
        } else {
            // Through the loop: a connect that fails at once fails the
            // record out again, and the callbacks may queue once more.
            tvk_server_schedule_connect(server);
        }
    }
    tvk_server_arm_timer(server);
    tvk_stop_if_idle(instance);
    return error;
}
