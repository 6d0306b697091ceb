// Throughput of the ring buffer on the two shapes the connections give it:
// 4 KiB chunks (values, socket reads) and 24-byte headers. The buffer starts
// half full, so that its positions keep wrapping around the end of the block
// as they would on a busy connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/ringbuffer.h"

namespace {

constexpr std::size_t kBlock = 64 * 1024;

void init_half_full(ringbuffer_t *buffer, std::size_t chunk) {
    if (!ringbuffer_initialize(buffer, kBlock)) {
        std::abort();
    }
    // Not a multiple of the chunk, so chunks straddle the end of the block.
    const std::vector<char> fill(kBlock / 2 + chunk / 3, 'f');
    ringbuffer_write(buffer, fill.data(), fill.size());
}

// Copy in with ringbuffer_write, copy out with ringbuffer_read: the path of
// request framing and of response handling.
void BM_RingbufferCopy(benchmark::State &state) {
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    ringbuffer_t buffer;
    init_half_full(&buffer, chunk);
    std::vector<char> in(chunk, 'x');
    std::vector<char> out(chunk);
    for (auto _ : state) {
        if (!ringbuffer_ensure_capacity(&buffer, chunk) ||
            ringbuffer_write(&buffer, in.data(), chunk) != chunk ||
            ringbuffer_read(&buffer, out.data(), chunk) != chunk) {
            state.SkipWithError("ring buffer refused a chunk");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
    ringbuffer_destruct(&buffer);
}
BENCHMARK(BM_RingbufferCopy)->Arg(4096)->Arg(24);

// Through the two-segment views, as the socket path uses them: fill the free
// segments and declare them produced, drain the stored segments and declare
// them consumed.
void BM_RingbufferIov(benchmark::State &state) {
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    ringbuffer_t buffer;
    init_half_full(&buffer, chunk);
    std::vector<char> in(chunk, 'x');
    std::vector<char> out(chunk);
    for (auto _ : state) {
        if (!ringbuffer_ensure_capacity(&buffer, chunk)) {
            state.SkipWithError("ring buffer refused a chunk");
            break;
        }
        tvk_iovec_t iov[2];
        ringbuffer_get_iov(&buffer, RINGBUFFER_WRITE, iov);
        std::size_t done = 0;
        for (const tvk_iovec_t &segment : iov) {
            const std::size_t n = std::min(segment.iov_len, chunk - done);
            std::memcpy(segment.iov_base, in.data() + done, n);
            done += n;
        }
        ringbuffer_produced(&buffer, chunk);
        // Drain the oldest `chunk` bytes, as a send of that size would.
        ringbuffer_get_iov(&buffer, RINGBUFFER_READ, iov);
        done = 0;
        for (const tvk_iovec_t &segment : iov) {
            const std::size_t n = std::min(segment.iov_len, chunk - done);
            std::memcpy(out.data() + done, segment.iov_base, n);
            done += n;
        }
        ringbuffer_consumed(&buffer, chunk);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk));
    ringbuffer_destruct(&buffer);
}
BENCHMARK(BM_RingbufferIov)->Arg(4096)->Arg(24);

}  // namespace
