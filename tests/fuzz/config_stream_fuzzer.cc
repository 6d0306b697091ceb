// Feeds arbitrary bytes to the configuration-stream splitter, in pieces whose
// sizes come from the input itself, for a bucket and for a cluster instance.
// The buffer invariants must hold after every piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proto/config_stream.h"

namespace {

// Small enough for inputs to reach it.
constexpr std::size_t kLimit = 2048;

void check(const tvk_buffer_t &b) {
    if (b.avail > b.size || (b.size != 0 && b.data[b.avail] != '\0') ||
        (b.size == 0 && b.data != nullptr) || (b.data == nullptr) != (b.block == nullptr) ||
        b.data < b.block) {
        std::abort();
    }
}

void on_document(void *, const char *text, std::size_t len) {
    if (text[len] != '\0' || len > kLimit) {
        std::abort();
    }
}

void on_error(void *, tvk_error_t, const char *detail) {
    if (detail == nullptr) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the piece size (1 to 128) and the instance type.
    const std::size_t step = (data[0] & 0x7f) + 1;
    const bool documents = (data[0] & 0x80) == 0;
    ++data;
    --size;
    const tvk_config_stream_sink_t sink{nullptr, on_document, on_error};
    tvk_config_stream_t stream{};
    for (std::size_t at = 0; at < size; at += step) {
        const std::size_t n = size - at < step ? size - at : step;
        if (!tvk_buffer_append(&stream.received, data + at, n)) {
            std::abort();
        }
        tvk_config_stream_parse(&stream, documents, kLimit, sink);
        check(stream.received);
        check(stream.payload);
        if (stream.received.avail > tvk_config_stream_capacity(kLimit) ||
            stream.payload.avail > kLimit) {
            std::abort();
        }
    }
    tvk_config_stream_reset(&stream);
    return 0;
}
