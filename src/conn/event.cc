#include "conn/event.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include <tarvik/callbacks.h>
#include <tarvik/datapath.h>
#include <tarvik/io.h>
#include <tarvik/records.h>
#include <tarvik/vbucket.h>

#include "conn/handler.h"
#include "conn/node_events.h"
#include "conn/packet.h"
#include "conn/reroute_order.h"
#include "conn/server.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/record_timing.h"
#include "core/wait.h"
#include "proto/opcodes.h"
#include "proto/protocol.h"
#include "proto/reader.h"
#include "util/ringbuffer.h"

using tvk::pairing_t;
using tvk::peek_header;

namespace {

// Receives per pass at most; a node that keeps sending cannot hold the loop.
constexpr int kMaxReceivesPerPass = 16;
// What `input` may grow to with small packets: what the receives of one pass
// can fill, doubled. A block beyond it grew for one large packet and is
// given back once it is empty, so that the connection does not hold it for
// the rest of its life.
constexpr std::size_t kKeptInputSize = 2 * kMaxReceivesPerPass * TVK_READ_CHUNK;

bool peek_command(const ringbuffer_t *cookies, tvk_command_data_t *command) {
    // Records are nearly always whole where they lie: copied from there.
    if (ringbuffer_get_nbytes(cookies) >= sizeof(*command) &&
        static_cast<std::size_t>(ringbuffer_get_storage(cookies) + ringbuffer_get_size(cookies) -
                                 ringbuffer_get_read_pos(cookies)) >= sizeof(*command)) {
        std::memcpy(static_cast<void *>(command), ringbuffer_get_read_pos(cookies),
                    sizeof(*command));
        return true;
    }
    return ringbuffer_peek(cookies, command, sizeof(*command)) == sizeof(*command);
}

// Whether the request at the front of `log` carries `opaque`. The opaque is
// compared as it lies, without decoding the rest of the header.
bool front_is(const ringbuffer_t *log, std::uint32_t opaque) {
    constexpr std::size_t kOpaqueEnd =
        offsetof(protocol_binary_request_header, request.opaque) + sizeof(std::uint32_t);
    if (ringbuffer_get_nbytes(log) >= PROTOCOL_BINARY_HEADER_SIZE &&
        static_cast<std::size_t>(ringbuffer_get_storage(log) + ringbuffer_get_size(log) -
                                 ringbuffer_get_read_pos(log)) >= kOpaqueEnd) {
        std::uint32_t front;
        std::memcpy(&front, ringbuffer_get_read_pos(log) + kOpaqueEnd - sizeof(front),
                    sizeof(front));
        return front == opaque;
    }
    tvk_header_t header;
    return peek_header(log, &header) && header.opaque == opaque;
}

// Settles the requests older than `opaque` that the node passed over (see
// tvk_purge_implicit_responses). `*front` is the decoded front of the log on
// entry when `known` (the read path, with the answer that passed them over),
// and on return: 1 when a request is left there, 0 when the log ran out, -1
// on an error (already reported).
int purge_passed_over(tvk_server_t *server, std::uint32_t opaque, hrtime_t stop,
                      tvk_header_t *front, bool known);

// How a quiet command ends when the node answered a later request instead.
tvk_error_t passed_over_ending(tvk_passed_over meaning) {
    switch (meaning) {
        case tvk_passed_over::succeeded:
            return TVK_SUCCESS;
        case tvk_passed_over::misuse:
            return TVK_SERVER_PROTOCOL_MISUSE;
        default:
            return TVK_NO_SUCH_KEY;
    }
}

int protocol_error(tvk_server_t *server, const char *detail) {
    tvk_raise_node_error(server, TVK_PROTOCOL_ERROR, -1, -1, detail);
    return -1;
}

// Whether the packet at the front of `input` announces more than the body
// limit: the framer fails the connection at such a header, so nothing more of
// its body is taken in.
bool front_body_too_large(const tvk_server_t *server) {
    tvk_header_t header;
    return peek_header(&server->input, &header) &&
           header.bodylen > tvk::max_body(server->instance->max_value_size);
}

// Removes the request at the front of the log, of `size` bytes, and its
// command-data record. False, with the error raised, when the unwritten end
// of a request that the node answered early could not be kept: the record
// must then be failed out. Inline: every answer takes this step.
[[nodiscard, gnu::always_inline]] inline bool remove_front_request(tvk_server_t *server,
                                                                   std::size_t size) {
    ringbuffer_consumed(&server->output_cookies, sizeof(tvk_command_data_t));
    if (!tvk_server_log_consumed(server, size)) {
        tvk_raise_error(server->instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
        return false;
    }
    return true;
}

// Appends `n` bytes of `log`, starting `offset` bytes from its front, to the
// packet being built on `target` (which may be the record that owns `log`:
// the room was reserved before, so the appends never move the stored bytes).
void copy_body(tvk_server_t *target, const ringbuffer_t *log, std::size_t offset, std::size_t n) {
    ringbuffer_visit_stored(log, offset, n, [target](const char *bytes, std::size_t length) {
        tvk_server_write_packet(target, bytes, length);
    });
}

// NOT_MY_VBUCKET: the request at the front of the log goes to the node that
// the map now names, with a new opaque, its cookie and its first start time,
// and no callback runs. A command past its re-routes (tvk_count_reroute), or
// whose map names no valid record, ends here through its callback. -1 when
// the record must be failed out (remove_front_request).
int reroute(tvk_server_t *server, const tvk_header_t &request, tvk_command_data_t command,
            hrtime_t stop) {
    tvk_t instance = server->instance;
    vbucket_config_t *config = instance->vbucket_config;
    tvk_error_t rc = tvk_count_reroute(instance, &command, stop);
    int idx = -1;
    if (rc == TVK_SUCCESS) {
        rc = TVK_NETWORK_ERROR;
        if (config != nullptr &&
            vbucket_config_get_distribution_type(config) == VBUCKET_DISTRIBUTION_VBUCKET &&
            request.vbucket < vbucket_config_get_num_vbuckets(config)) {
            idx = vbucket_found_incorrect_master(config, request.vbucket, server->index);
        }
    }
    if (idx >= 0 && static_cast<std::size_t>(idx) < instance->nservers) {
        tvk_server_t *target =
            tvk_reroute_destination(instance, request.vbucket, server, instance->servers[idx]);
        protocol_binary_request_header header;
        ringbuffer_peek(&server->cmd_log, header.bytes, sizeof(header.bytes));
        header.request.opaque = ++instance->seqno;
        rc = tvk_server_retry_packet(target, &command, header.bytes, sizeof(header.bytes));
        if (rc == TVK_SUCCESS) {
            copy_body(target, &server->cmd_log, PROTOCOL_BINARY_HEADER_SIZE, request.bodylen);
            tvk_server_end_packet(target);
            if (tvk_is_quiet(request.opcode)) {
                // The batch's terminator stays on the old node. Without one
                // behind it on the new node, a miss there would be silent
                // until the operation timer fails it.
                protocol_binary_request_header noop;
                if (tvk_request_header_init(instance, &noop, PROTOCOL_BINARY_CMD_NOOP, 0, 0, 0,
                                            0) == TVK_SUCCESS) {
                    tvk_server_complete_packet(target, command.cookie, noop.bytes,
                                               sizeof(noop.bytes));
                }
            }
            tvk_reroute_sent(instance, request.vbucket, target, header.request.opaque);
            tvk_node_rerouted(server, target, request.opcode, request.vbucket);
            const bool removed = remove_front_request(server, request.size());
            tvk_server_send_packets(target);
            return removed ? 0 : -1;
        }
    }
    tvk_record_timing(instance, server->metrics, tvk_elapsed(command.start, stop), request.opcode);
    tvk_ring_block_t block;
    tvk_packet_t failed{request, block.copy(&server->cmd_log, tvk_report_size(request))};
    if (failed.bytes == nullptr) {
        tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
    }
    const bool removed = remove_front_request(server, request.size());
    tvk_fail_command(server, &command, &failed, rc);
    return removed ? 0 : -1;
}

// A response on a connected record whose request is in the log (checked by
// pair_response): settle the older requests the node passed over, then hand
// the response to the handler of its opcode.
// `request` is the decoded front of the log as pair_response left it.
int dispatch_response(tvk_server_t *server, const tvk_header_t &header, const char *packet,
                      tvk_header_t request, hrtime_t stop) {
    tvk_t instance = server->instance;
    if (request.opaque != header.opaque) {
        const int rc = purge_passed_over(server, header.opaque, stop, &request, true);
        if (rc < 0) {
            return -1;
        }
        if (rc == 0 || request.opaque != header.opaque) {
            return protocol_error(server, "A data node answered a request that was never sent");
        }
    }
    tvk_command_data_t command;
    if (ringbuffer_get_nbytes(&server->cmd_log) < request.size() ||
        !peek_command(&server->output_cookies, &command)) {
        tvk_raise_node_error(server, TVK_INTERNAL_ERROR, request.opcode, request.vbucket,
                             "A queued request lost its record");
        return -1;
    }
    command.vbucket = request.vbucket;

    // A replica read moves on through its own handler; a command that does
    // not address one vbucket takes the answer as its error.
    if (header.status == PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET &&
        request.opcode != PROTOCOL_BINARY_CMD_GET_REPLICA &&
        tvk_addresses_one_vbucket(request.opcode)) {
        // Not the command's answer yet: its delay counts once it ends.
        return reroute(server, request, command, stop);
    }
    // A node answers a STAT with one packet per statistic and a closing one
    // without a key; the request stays queued until that one, and the
    // histogram counts the command once, with it.
    const bool more_to_come = header.opcode == PROTOCOL_BINARY_CMD_STAT && header.keylen != 0 &&
                              header.status == PROTOCOL_BINARY_RESPONSE_SUCCESS;
    if (!more_to_come) {
        tvk_record_timing(instance, server->metrics, tvk_elapsed(command.start, stop),
                          header.opcode);
    }
    const tvk_packet_t response{header, packet};
    server->response = &response;
    server->request = &request;
    instance->response_handler[header.opcode](server, &command, packet);
    server->response = nullptr;
    server->request = nullptr;
    if (more_to_come) {
        return 0;
    }
    // The handler's callback may have queued requests (behind this one) but
    // does not take it off the log; checked all the same, since removing the
    // wrong request would break the pairing of every later response.
    if (front_is(&server->cmd_log, request.opaque) &&
        ringbuffer_get_nbytes(&server->cmd_log) >= request.size() &&
        ringbuffer_get_nbytes(&server->output_cookies) >= sizeof(tvk_command_data_t) &&
        !remove_front_request(server, request.size())) {
        return -1;
    }
    return 0;
}

}  // namespace

tvk_error_t tvk_count_reroute(tvk_t instance, tvk_command_data_t *command, hrtime_t now) noexcept {
    const std::uint32_t allowed =
        std::min<std::uint32_t>(instance->max_reroutes, std::numeric_limits<std::uint16_t>::max());
    if (command->reroutes >= allowed) {
        // The map names nodes that do not hold the vbucket. Asked once until
        // a map arrives, not once per command of the burst that ran into the
        // bound.
        if (!instance->map_refresh_asked) {
            instance->map_refresh_asked = true;
            instance->hooks.map_refresh(instance);
        }
        return TVK_NOT_MY_VBUCKET;
    }
    if (tvk_elapsed(command->start, now) >= hrtime_t{instance->timeout} * 1000) {
        return TVK_TIMED_OUT;
    }
    ++command->reroutes;
    return TVK_SUCCESS;
}

int tvk_purge_implicit_responses(tvk_server_t *server, std::uint32_t opaque,
                                 hrtime_t stop) noexcept {
    tvk_header_t front;
    return purge_passed_over(server, opaque, stop, &front, false) < 0 ? -1 : 0;
}

namespace {

int purge_passed_over(tvk_server_t *server, std::uint32_t opaque, hrtime_t stop,
                      tvk_header_t *front, bool known) {
    tvk_t instance = server->instance;
    tvk_header_t &request = *front;
    bool queued = known || peek_header(&server->cmd_log, &request);
    for (; queued && request.opaque < opaque; queued = peek_header(&server->cmd_log, &request)) {
        tvk_command_data_t command;
        if (ringbuffer_get_nbytes(&server->cmd_log) < request.size() ||
            !peek_command(&server->output_cookies, &command)) {
            tvk_raise_node_error(server, TVK_INTERNAL_ERROR, request.opcode, request.vbucket,
                                 "A queued request lost its record");
            return -1;
        }
        const tvk_passed_over meaning = tvk_opcode_info(request.opcode).passed_over;
        if (meaning == tvk_passed_over::succeeded && !known) {
            // Only a later answer shows that a quiet store ran; a record that
            // goes away has none, and leaves the store unreported like every
            // other command still queued on it.
            return 1;
        }
        tvk_record_timing(instance, server->metrics, tvk_elapsed(command.start, stop),
                          request.opcode);
        switch (meaning) {
            case tvk_passed_over::miss:
            case tvk_passed_over::succeeded:
            case tvk_passed_over::misuse: {
                // The key is copied out and the request removed before the
                // callback, which may queue more requests on this record.
                tvk_ring_block_t block;
                const tvk_packet_t packet{request,
                                          block.copy(&server->cmd_log, tvk_report_size(request))};
                if (packet.bytes == nullptr) {
                    tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
                }
                const bool removed = remove_front_request(server, request.size());
                tvk_fail_command(server, &command, &packet, passed_over_ending(meaning));
                if (!removed) {
                    return -1;
                }
                break;
            }
            case tvk_passed_over::answered_later:
                if (!remove_front_request(server, request.size())) {
                    return -1;
                }
                break;
            case tvk_passed_over::impossible: {
                char detail[128];
                std::snprintf(detail, sizeof(detail), "Unknown implicit send message op=%0x",
                              request.opcode);
                tvk_raise_node_error(server, TVK_INTERNAL_ERROR, request.opcode, request.vbucket,
                                     detail);
                return -1;
            }
        }
    }
    return queued ? 1 : 0;
}

}  // namespace

int tvk_parse_single(tvk_server_t *server, hrtime_t stop) noexcept {
    tvk_t instance = server->instance;
    const tvk::frame_t frame = tvk::read_frame(&server->input, instance->max_value_size);
    if (!frame.has_header) {
        return 0;
    }
    const tvk_header_t &header = frame.header;
    if (frame.status == tvk::frame_status_t::bad_packet) {
        switch (frame.reason) {
            case tvk::bad_packet_t::unknown_magic:
                return protocol_error(server,
                                      "A data node sent a packet with an unknown magic byte");
            case tvk::bad_packet_t::lengths_do_not_add_up:
                return protocol_error(server,
                                      "A data node sent a packet whose lengths do not add up");
            case tvk::bad_packet_t::body_too_large: {
                char detail[192];
                std::snprintf(
                    detail, sizeof(detail),
                    "A data node announced a packet body of %lu bytes, beyond the limit of %llu "
                    "(max_value_size %lu plus the largest extras and key)",
                    static_cast<unsigned long>(header.bodylen),
                    static_cast<unsigned long long>(tvk::max_body(instance->max_value_size)),
                    static_cast<unsigned long>(instance->max_value_size));
                return protocol_error(server, detail);
            }
        }
    }
    pairing_t pairing = pairing_t::answers;
    tvk_header_t front{};
    if (header.magic == PROTOCOL_BINARY_RES) {
        if (server->connected) {
            pairing = tvk::pair_response(&server->cmd_log, instance->seqno, header, &front);
        } else if (!tvk_is_auth_opcode(header.opcode) ||
                   ringbuffer_get_nbytes(&server->output_cookies) < sizeof(tvk_command_data_t)) {
            // Only the authentication exchange talks to a record that is not
            // yet usable.
            pairing = pairing_t::unknown_opaque;
        }
    }
    switch (pairing) {
        case pairing_t::unknown_opaque:
            return protocol_error(server, "A data node answered a request that was never sent");
        case pairing_t::wrong_opcode:
            return protocol_error(server, "A data node answered a request with another opcode");
        default:
            break;
    }
    if (frame.status == tvk::frame_status_t::need_more) {
        return 0;
    }
    const std::size_t size = header.size();
    if (pairing == pairing_t::late) {
        ringbuffer_consumed(&server->input, size);
        return 1;
    }
    // In place unless the packet wraps around the end of the buffer.
    tvk_ring_block_t block;
    const char *packet = block.view(&server->input, size);
    if (packet == nullptr) {
        tvk_raise_error(instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
        return -1;
    }

    if (header.magic == PROTOCOL_BINARY_REQ) {
        // A node's own request answers no command of ours.
        tvk_command_data_t none{};
        instance->request_handler[header.opcode](server, &none, packet);
    } else if (!server->connected) {
        // The exchange's records lead `output_cookies`, and its packets leave
        // the log when the record becomes connected.
        tvk_command_data_t command;
        peek_command(&server->output_cookies, &command);
        instance->response_handler[header.opcode](server, &command, packet);
    } else if (dispatch_response(server, header, packet, front, stop) < 0) {
        return -1;
    }
    ringbuffer_consumed(&server->input, size);
    return 1;
}

int tvk_read_data(tvk_server_t *server) noexcept {
    tvk_io_opt_t *io = server->transport;
    ringbuffer_t *input = &server->input;
    bool received = false;
    int rc = 0;
    for (int round = 0; round < kMaxReceivesPerPass && !front_body_too_large(server); ++round) {
        if (ringbuffer_get_size(input) - ringbuffer_get_nbytes(input) < TVK_READ_CHUNK &&
            !ringbuffer_ensure_capacity(input, TVK_READ_CHUNK)) {
            tvk_raise_error(server->instance, TVK_CLIENT_OUT_OF_MEMORY, nullptr);
            rc = -1;
            break;
        }
        // A packet partly in that would reach the end of the block is moved
        // to its start first, so that it arrives in one segment and its
        // handler reads it in place instead of from a copy (a large value
        // would otherwise be copied whole, into a block of its own).
        tvk_header_t front;
        if (ringbuffer_get_nbytes(input) != 0 && peek_header(input, &front) &&
            front.size() > ringbuffer_get_nbytes(input) &&
            front.size() <= ringbuffer_get_size(input)) {
            ringbuffer_make_linear(input, front.size());
        }
        tvk_iovec_t iov[2];
        ringbuffer_get_iov(input, RINGBUFFER_WRITE, iov);
        const std::size_t offered = iov[0].iov_len + iov[1].iov_len;
        const tvk_ssize_t n = io->recvv(io, server->sock, iov, 2);
        if (n > 0 && static_cast<std::size_t>(n) <= offered) {
            tvk_metrics_bytes_in(server->metrics, n);
            ringbuffer_produced(input, static_cast<std::size_t>(n));
            received = true;
            if (static_cast<std::size_t>(n) < offered) {
                break;  // the socket has nothing more for now
            }
            continue;
        }
        if (n < 0 && io->error == TVK_IO_EINTR) {
            continue;
        }
        if (n < 0 && io->error == TVK_IO_EWOULDBLOCK) {
            break;
        }
        // Closed by the node (0), or failed.
        tvk_node_transfer_failed(server, n == 0, io->error);
        rc = -1;
        break;
    }
    if (received) {
        tvk_server_heard(server);
    }
    return rc < 0 ? -1 : (received ? 1 : 0);
}

int tvk_do_read_data(tvk_server_t *server, bool readable, bool *more) noexcept {
    *more = false;
    const hrtime_t stop = gethrtime();
    const int received = readable ? tvk_read_data(server) : 0;
    // Once the connection is lost, every whole packet that arrived before is
    // still handled, so that answered commands get their answers.
    const int limit = received < 0 ? std::numeric_limits<int>::max() : TVK_MAX_PACKETS_PER_EVENT;
    int rc = 1;
    for (int n = 0; n < limit && rc > 0; ++n) {
        rc = tvk_parse_single(server, stop);
    }
    if (rc < 0) {
        return -1;
    }
    *more = rc > 0;
    ringbuffer_t *input = &server->input;
    if (ringbuffer_get_nbytes(input) == 0 && ringbuffer_get_size(input) > kKeptInputSize) {
        ringbuffer_destruct(input);
    }
    return received < 0 ? -1 : 0;
}

tvk_ssize_t tvk_send_output(tvk_server_t *server) noexcept {
    tvk_io_opt_t *io = server->transport;
    ringbuffer_t *output = &server->output;
    const ringbuffer_t *log = &server->cmd_log;
    for (;;) {
        // `output` first, then the back of the log: two segments at most, as
        // every I/O table takes.
        tvk_iovec_t iov[2] = {};
        const std::size_t out = ringbuffer_get_nbytes(output);
        const std::size_t waiting = out != 0 ? out : server->unwritten;
        if (out != 0) {
            ringbuffer_get_iov(output, RINGBUFFER_READ, iov);
        } else {
            std::size_t niov = 0;
            ringbuffer_visit_stored(log, ringbuffer_get_nbytes(log) - waiting, waiting,
                                    [&iov, &niov](const char *bytes, std::size_t n) {
                                        iov[niov].iov_base = const_cast<char *>(bytes);
                                        iov[niov].iov_len = n;
                                        ++niov;
                                    });
        }
        const tvk_ssize_t n = io->sendv(io, server->sock, iov, 2);
        if (n > 0 && static_cast<std::size_t>(n) <= waiting) {
            tvk_metrics_bytes_out(server->metrics, n);
            if (out != 0) {
                ringbuffer_consumed(output, static_cast<std::size_t>(n));
            } else {
                server->unwritten -= static_cast<std::size_t>(n);
            }
            return n;
        }
        if (n < 0 && io->error == TVK_IO_EINTR) {
            continue;
        }
        if (n < 0 && io->error == TVK_IO_EWOULDBLOCK) {
            return 0;
        }
        // A failed send, or one that takes nothing from a writable socket: the
        // connection cannot make progress, and waiting on it would spin.
        tvk_node_transfer_failed(server, n == 0, io->error);
        return -1;
    }
}

int tvk_do_send_data(tvk_server_t *server) noexcept {
    if (tvk_server_unwritten(server) == 0) {
        return 0;
    }
    return tvk_send_output(server) < 0 ? -1 : 0;
}

void tvk_server_event_handler(tvk_socket_t, short which, void *arg) noexcept {
    auto *server = static_cast<tvk_server_t *>(arg);
    if (server->in_event || server->purging) {
        // Re-entered from a callback of this record (tvk_flush_buffers): the
        // pass under way finishes the work.
        return;
    }
    tvk_t instance = server->instance;
    const tvk_frame_t frame(instance);
    bool failed = false;
    bool more = false;
    server->in_event = 1;
    if ((which & TVK_WRITE_EVENT) && tvk_do_send_data(server) < 0) {
        failed = true;
    } else if (((which & TVK_READ_EVENT) || ringbuffer_get_nbytes(&server->input) > 0) &&
               tvk_do_read_data(server, (which & TVK_READ_EVENT) != 0, &more) < 0) {
        failed = true;
    } else if (!(which & TVK_WRITE_EVENT) && tvk_do_send_data(server) < 0) {
        // What the callbacks of this pass queued here (the next batch of a
        // pipelined application) leaves now, not a loop pass later.
        failed = true;
    }
    server->in_event = 0;
    if (failed) {
        tvk_failout_server(server, TVK_NETWORK_ERROR);
        return;
    }
    // Writable is asked for while bytes wait to go out, and while whole
    // packets wait in `input` (the loop then calls again at once). A partial
    // packet waits for readability alone, so the loop does not spin on it.
    short flags = TVK_READ_EVENT;
    if (tvk_server_unwritten(server) > 0 || more) {
        flags |= TVK_WRITE_EVENT;
    }
    tvk_io_opt_t *io = server->transport;
    io->update_event(io, server->sock, server->event, flags, server, tvk_server_event_handler);
    tvk_stop_if_idle(instance);
    tvk_raise_error(instance, TVK_SUCCESS, nullptr);
}

extern "C" TVK_API void tvk_flush_buffers(tvk_t instance) noexcept {
    if (!tvk_instance_usable(instance)) {
        return;
    }
    // The callbacks of one record may destroy the instance; the walk goes on
    // over the others.
    tvk_enter_frame(instance);
    for (std::size_t i = 0; i < instance->nservers; ++i) {
        tvk_server_t *server = instance->servers[i];
        if (server->connected) {
            tvk_server_event_handler(server->sock, TVK_RW_EVENT, server);
        }
    }
    tvk_leave_frame(instance);
}
