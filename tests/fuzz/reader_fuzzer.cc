// Feeds the fuzzer's bytes to the reader as a node's stream: once as one
// span, and again through a ring buffer in pieces whose sizes the input
// chooses, cutting off complete packets after each piece as the event
// handler does. A packet declared complete must lie within the bytes in,
// "need more" must leave the input as it was, and both feedings must cut the
// same packets and end with the same answer.
//
// Input: one byte for max_value_size (in steps of 16 bytes, so that the body
// limit is within reach), one that seeds the piece sizes, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "proto/reader.h"
#include "util/ringbuffer.h"

namespace {

struct Outcome {
    // Offset and size of each packet cut, in stream order.
    std::vector<std::pair<std::size_t, std::size_t>> packets;
    tvk::frame_status_t last = tvk::frame_status_t::need_more;
    tvk::bad_packet_t reason = tvk::bad_packet_t::unknown_magic;
};

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

Outcome read_whole(std::span<const char> stream, std::uint32_t max_value_size) {
    Outcome outcome;
    std::size_t at = 0;
    for (;;) {
        const tvk::frame_t frame = tvk::read_frame(stream.subspan(at), max_value_size);
        outcome.last = frame.status;
        outcome.reason = frame.reason;
        require(frame.has_header == (stream.size() - at >= PROTOCOL_BINARY_HEADER_SIZE));
        if (frame.status != tvk::frame_status_t::complete) {
            require(frame.status != tvk::frame_status_t::need_more || !frame.has_header ||
                    frame.header.size() > stream.size() - at);
            return outcome;
        }
        require(frame.header.size() <= stream.size() - at);
        require(frame.header.lengths_valid());
        outcome.packets.emplace_back(at, frame.header.size());
        at += frame.header.size();
    }
}

Outcome read_in_pieces(std::span<const char> stream, std::uint32_t max_value_size,
                       std::uint32_t seed) {
    Outcome outcome;
    ringbuffer_t input{};
    std::size_t consumed = 0;
    std::size_t fed = 0;
    bool refused = false;
    while (fed < stream.size() && !refused) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(1 + (seed >> 16) % 64, stream.size() - fed);
        require(ringbuffer_ensure_capacity(&input, piece) == 1);
        require(ringbuffer_write(&input, stream.data() + fed, piece) == piece);
        fed += piece;
        for (;;) {
            const std::size_t stored = ringbuffer_get_nbytes(&input);
            const tvk::frame_t frame = tvk::read_frame(&input, max_value_size);
            outcome.last = frame.status;
            outcome.reason = frame.reason;
            require(ringbuffer_get_nbytes(&input) == stored);
            if (frame.status == tvk::frame_status_t::bad_packet) {
                refused = true;
                break;
            }
            if (frame.status == tvk::frame_status_t::need_more) {
                break;
            }
            // Within the bytes in, and exactly the stream's bytes there.
            const std::size_t size = frame.header.size();
            require(size <= stored);
            std::vector<char> bytes(size);
            require(ringbuffer_read(&input, bytes.data(), size) == size);
            require(std::memcmp(bytes.data(), stream.data() + consumed, size) == 0);
            outcome.packets.emplace_back(consumed, size);
            consumed += size;
        }
    }
    ringbuffer_destruct(&input);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint32_t max_value_size = std::uint32_t{data[0]} << 4;
    const std::span<const char> stream(reinterpret_cast<const char *>(data) + 2, size - 2);
    const Outcome whole = read_whole(stream, max_value_size);
    for (const std::uint32_t seed : {std::uint32_t{data[1]}, std::uint32_t{data[1]} + 7919}) {
        const Outcome pieces = read_in_pieces(stream, max_value_size, seed);
        require(pieces.packets == whole.packets);
        require(pieces.last == whole.last);
        require(whole.last != tvk::frame_status_t::bad_packet || pieces.reason == whole.reason);
    }
    return 0;
}
