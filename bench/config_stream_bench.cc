// The configuration-stream splitter on a stream of 1-byte chunks that make
// one document, 1.5 MB and 18 MB on the wire, received in reads of 64 KiB and
// in one piece (a peer faster than the client). The work must grow linearly
// with the stream: the time per byte stays the same from one size to the next.
#include <benchmark/benchmark.h>

#include <string>

#include "proto/config_stream.h"

namespace {

std::string one_byte_chunks(std::size_t wire_bytes) {
    std::string stream = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    stream.reserve(wire_bytes + 64);
    while (stream.size() < wire_bytes) {
        stream += "1\r\nx\r\n";
    }
    stream += "4\r\n\n\n\n\n\r\n";
    return stream;
}

void count_document(void *context, const char *, std::size_t) {
    ++*static_cast<std::size_t *>(context);
}

void ignore_error(void *, tvk_error_t, const char *) {}

void BM_OneByteChunks(benchmark::State &state) {
    const std::string stream = one_byte_chunks(static_cast<std::size_t>(state.range(0)));
    const std::size_t read = state.range(1) == 0 ? stream.size() : std::size_t(state.range(1));
    std::size_t documents = 0;
    const tvk_config_stream_sink_t sink{&documents, count_document, ignore_error};
    for (auto _ : state) {
        tvk_config_stream_t parser{};
        for (std::size_t at = 0; at < stream.size(); at += read) {
            const std::size_t n = std::min(read, stream.size() - at);
            if (!tvk_buffer_append(&parser.received, stream.data() + at, n) ||
                tvk_config_stream_parse(&parser, true, 100u << 20, sink) != 0) {
                state.SkipWithError("the splitter refused the stream");
                break;
            }
        }
        tvk_config_stream_reset(&parser);
    }
    if (documents != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("not one document per pass");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_OneByteChunks)
    ->ArgsProduct({{1500000, 18000000}, {65536, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
