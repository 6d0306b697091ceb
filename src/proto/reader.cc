/*
 * Frames a packet from contiguous bytes under the checks the ring-buffer overload uses, and finds
 * the request behind the front of the command log that a response answers.
 */
#include "proto/reader.h"

namespace tvk {

frame_t read_frame(std::span<const char> input, std::uint32_t max_value_size) {
    // Zero-filled, so `header` has defined contents even when fewer than 24 bytes are in.
    frame_t frame{};
    frame.has_header = input.size() >= PROTOCOL_BINARY_HEADER_SIZE;
    if (frame.has_header) {
        frame.header = tvk_decode_header(input.data());
    }
    judge_frame(&frame, input.size(), max_value_size);
    return frame;
}

// The front request cannot be newer than the response (pair_response
// checked), so the walk starts behind it.
pairing_t pair_behind_front(const ringbuffer_t *log, const tvk_header_t &header,
                            const tvk_header_t &front) {
    const std::uint32_t opaque = header.opaque;
    std::size_t offset = front.size();
    char raw[PROTOCOL_BINARY_HEADER_SIZE];
    while (ringbuffer_peek_at(log, offset, raw, sizeof(raw)) == sizeof(raw)) {
        const tvk_header_t behind = tvk_decode_header(raw);
        if (behind.opaque == opaque) {
            return behind.opcode == header.opcode ? pairing_t::answers : pairing_t::wrong_opcode;
        }
        // Opaques ascend, so a larger one proves the request is not queued: with 5, 6 and 8 in the
        // log, a response carrying 7 stops at 8.
        if (behind.opaque > opaque) {
            break;
        }
        offset += behind.size();
    }
    return pairing_t::unknown_opaque;
}

}  // namespace tvk
