// The library's clock: monotonic nanoseconds for timer expiries, command start
// times and latencies.
#pragma once

#include <cstdint>

// Nanoseconds since an arbitrary origin; never goes backwards.
using hrtime_t = std::uint64_t;

// The current time on the monotonic clock. A platform without one stops the
// process on the first call, because no timer or timeout could work.
hrtime_t gethrtime();
