#include "proto/reader.h"

namespace tvk {
namespace {

// The answer for a front packet whose header is `header` (when `has_header`)
// and of which `stored` bytes are in.
frame_t frame_of(bool has_header, const tvk_header_t &header, std::size_t stored,
                 std::uint32_t max_value_size) {
    frame_t frame{frame_status_t::need_more, has_header, header, bad_packet_t::unknown_magic};
    if (!has_header) {
        return frame;
    }
    frame.status = frame_status_t::bad_packet;
    if (header.magic != PROTOCOL_BINARY_RES && header.magic != PROTOCOL_BINARY_REQ) {
        frame.reason = bad_packet_t::unknown_magic;
    } else if (!header.lengths_valid()) {
        frame.reason = bad_packet_t::lengths_do_not_add_up;
    } else if (header.bodylen > max_body(max_value_size)) {
        frame.reason = bad_packet_t::body_too_large;
    } else {
        frame.status =
            stored < header.size() ? frame_status_t::need_more : frame_status_t::complete;
    }
    return frame;
}

}  // namespace

frame_t read_frame(const ringbuffer_t *input, std::uint32_t max_value_size) {
    tvk_header_t header{};
    const bool has_header = peek_header(input, &header);
    return frame_of(has_header, header, ringbuffer_get_nbytes(input), max_value_size);
}

frame_t read_frame(std::span<const char> input, std::uint32_t max_value_size) {
    tvk_header_t header{};
    const bool has_header = input.size() >= PROTOCOL_BINARY_HEADER_SIZE;
    if (has_header) {
        header = tvk_decode_header(input.data());
    }
    return frame_of(has_header, header, input.size(), max_value_size);
}

// Requests carry ascending opaques, so a response older than the front
// request answers a command already failed; every other response must find
// its own request in the log.
pairing_t pair_response(const ringbuffer_t *log, std::uint32_t seqno, const tvk_header_t &header,
                        tvk_header_t *front) {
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
    // Nearly always the front request is the one answered. It cannot be
    // newer than the response (checked above), so the walk starts behind it.
    if (request.opaque == opaque) {
        return request.opcode == header.opcode ? pairing_t::answers : pairing_t::wrong_opcode;
    }
    std::size_t offset = request.size();
    char raw[PROTOCOL_BINARY_HEADER_SIZE];
    while (ringbuffer_peek_at(log, offset, raw, sizeof(raw)) == sizeof(raw)) {
        const tvk_header_t behind = tvk_decode_header(raw);
        if (behind.opaque == opaque) {
            return behind.opcode == header.opcode ? pairing_t::answers : pairing_t::wrong_opcode;
        }
        if (behind.opaque > opaque) {
            break;
        }
        offset += behind.size();
    }
    return pairing_t::unknown_opaque;
}

}  // namespace tvk
