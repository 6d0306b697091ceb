// Command latency histogram: one per instance while timings are enabled,
// shared by every opcode. Recording is a handful of divisions and one counter
// update, because it runs for every completed command.
#pragma once

#include <cstdint>

#include <tarvik/timings.h>
#include <tarvik/types.h>

#include "util/gethrtime.h"

// Every counter starts at 0 and wraps silently at 32 bits. A delay counts in
// the bucket whose reported range (tvk_histogram_report) contains it, taking
// the delay truncated to whole units of that range.
struct tvk_histogram_t {
    std::uint32_t max;        // the largest count any bucket has reached
    std::uint32_t nsec;       // 0 to 999 ns
    std::uint32_t usec[100];  // entry i: i * 10 to i * 10 + 9 us (entry 0 from 1 us)
    std::uint32_t msec[100];  // entry i: i * 10 to i * 10 + 9 ms (entry 0 from 1 ms)
    std::uint32_t sec[9];     // entry i: i + 1 s
    std::uint32_t over;       // 10 s and more, reported as 9 to 99999 s
};

// Counts one delay in nanoseconds.
void tvk_histogram_count(tvk_histogram_t *histogram, hrtime_t delay) noexcept;

// Calls `callback` once per non-empty bucket, shortest delays first.
void tvk_histogram_report(const tvk_histogram_t *histogram, tvk_t instance, const void *cookie,
                          tvk_timings_callback callback);
