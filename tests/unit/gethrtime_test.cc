#include "util/gethrtime.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

hrtime_t monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<hrtime_t>(now.tv_sec) * 1000000000u + static_cast<hrtime_t>(now.tv_nsec);
}

// The clock reads CLOCK_MONOTONIC in nanoseconds: each reading lies between
// two readings of that clock taken around it.
TEST(HighResolutionClock, NanosecondsOnTheMonotonicClock) {
    for (int ii = 0; ii < 1000; ++ii) {
        const hrtime_t before = monotonic_now();
        const hrtime_t reading = gethrtime();
        const hrtime_t after = monotonic_now();
        ASSERT_LE(before, reading);
        ASSERT_LE(reading, after);
    }
}

TEST(HighResolutionClock, NeverGoesBackwards) {
    hrtime_t last = gethrtime();
    for (int ii = 0; ii < 100000; ++ii) {
        const hrtime_t now = gethrtime();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
