// The read side of the data-node protocol on bytes alone: cutting one packet
// off the front of what a node sent, and pairing a response header with the
// command log. Nothing here knows a socket, a connection record or the
// instance; the event handler feeds the bytes in, acts on the answers and
// removes a packet only once it is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "proto/header.h"
#include "proto/protocol.h"
#include "util/ringbuffer.h"

namespace tvk {

// Decodes the header at the front of `buffer` into `*header`: false while
// fewer than 24 bytes are stored. Every response peeks at several headers;
// one that does not wrap around the end of the block is decoded where it
// lies, without a copy.
inline bool peek_header(const ringbuffer_t *buffer, tvk_header_t *header) {
    if (ringbuffer_get_nbytes(buffer) >= PROTOCOL_BINARY_HEADER_SIZE &&
        static_cast<std::size_t>(ringbuffer_get_storage(buffer) + ringbuffer_get_size(buffer) -
                                 ringbuffer_get_read_pos(buffer)) >= PROTOCOL_BINARY_HEADER_SIZE) {
        *header = tvk_decode_header(ringbuffer_get_read_pos(buffer));
        return true;
    }
    char raw[PROTOCOL_BINARY_HEADER_SIZE];
    if (ringbuffer_peek(buffer, raw, sizeof(raw)) < sizeof(raw)) {
        return false;
    }
    *header = tvk_decode_header(raw);
    return true;
}

// The largest body a packet from a data node may announce: a value of
// `max_value_size` with the largest extras and key that a header can
// describe.
constexpr std::uint64_t max_body(std::uint32_t max_value_size) {
    return std::uint64_t{max_value_size} + std::numeric_limits<std::uint8_t>::max() +
           std::numeric_limits<std::uint16_t>::max();
}

// The framer's answers.
enum class frame_status_t {
    // A whole packet of header.size() bytes lies at the front of the input.
    complete,
    // Not yet: the header, or the body it announces, is still incomplete.
    need_more,
    // The header cannot begin a packet of ours; the stream lost its framing.
    bad_packet,
};

// Why a header was refused.
enum class bad_packet_t {
    unknown_magic,
    // Extras and key longer than the body.
    lengths_do_not_add_up,
    // A body beyond max_body(max_value_size).
    body_too_large,
};

struct frame_t {
    frame_status_t status;
    // Whether `header` holds the front packet's decoded header: always on
    // complete and bad_packet, and on need_more once its 24 bytes are in, so
    // that a response can be paired before its body is awaited.
    bool has_header;
    tvk_header_t header;
    // On bad_packet only.
    bad_packet_t reason;
};

// Everything the header alone can tell is checked before its body is
// awaited, so a stream that lost its framing fails at once and nothing is
// ever taken in beyond the packet a header declares. Nothing is removed from
// the input: the caller removes header.size() bytes once it has handled a
// complete packet.
// Sets the answer of `frame` from its header (when it has one) and the
// `stored` bytes of the packet that are in.
inline void judge_frame(frame_t *frame, std::size_t stored, std::uint32_t max_value_size) {
    const tvk_header_t &header = frame->header;
    frame->status = frame_status_t::need_more;
    frame->reason = bad_packet_t::unknown_magic;
    if (!frame->has_header) {
        return;
    }
    if (header.magic != PROTOCOL_BINARY_RES && header.magic != PROTOCOL_BINARY_REQ) {
        frame->status = frame_status_t::bad_packet;
    } else if (!header.lengths_valid()) {
        frame->status = frame_status_t::bad_packet;
        frame->reason = bad_packet_t::lengths_do_not_add_up;
    } else if (header.bodylen > max_body(max_value_size)) {
        frame->status = frame_status_t::bad_packet;
        frame->reason = bad_packet_t::body_too_large;
    } else if (stored >= header.size()) {
        frame->status = frame_status_t::complete;
    }
}

// Inline, as are the pairing's common cases: the read path frames every
// response.
inline frame_t read_frame(const ringbuffer_t *input, std::uint32_t max_value_size) {
    frame_t frame;
    frame.has_header = peek_header(input, &frame.header);
    judge_frame(&frame, ringbuffer_get_nbytes(input), max_value_size);
    return frame;
}
frame_t read_frame(std::span<const char> input, std::uint32_t max_value_size);

// What a response header answers, against the command log.
enum class pairing_t {
    // The request with its opaque is queued, with the same opcode; the
    // requests in front of it are the ones the node passed over.
    answers,
    // A command that is no longer queued (a purge failed it): dropped.
    late,
    // No request of ours: the stream cannot be trusted any more.
    unknown_opaque,
    // The request with its opaque has another opcode.
    wrong_opcode,
};

// Pairs a response header with `log` (request packets in the order sent,
// with ascending opaques) from its 24 bytes alone, so that a header that
// answers nothing is refused before any of its body is awaited. `seqno` is
// the last opaque handed out. On `answers`, `*front` holds the decoded header
// of the request at the front of the log, for the dispatch to start from.
// The walk behind the front request `front` for a response newer than it.
pairing_t pair_behind_front(const ringbuffer_t *log, const tvk_header_t &header,
                            const tvk_header_t &front);

// Requests carry ascending opaques, so a response older than the front
// request answers a command already failed; every other response must find
// its own request in the log.
inline pairing_t pair_response(const ringbuffer_t *log, std::uint32_t seqno,
                               const tvk_header_t &header, tvk_header_t *front) {
    const std::uint32_t opaque = header.opaque;
    tvk_header_t &request = *front;
    if (!peek_header(log, &request)) {
        // Nothing queued: a late answer to an opaque the instance has used,
        // or one that was never sent.
        return opaque != 0 && opaque <= seqno ? pairing_t::late : pairing_t::unknown_opaque;
    }
    if (opaque < request.opaque) {
        return opaque != 0 ? pairing_t::late : pairing_t::unknown_opaque;
    }
    // Nearly always the front request is the one answered.
    if (request.opaque == opaque) {
        return request.opcode == header.opcode ? pairing_t::answers : pairing_t::wrong_opcode;
    }
    return pair_behind_front(log, header, request);
}

}  // namespace tvk
