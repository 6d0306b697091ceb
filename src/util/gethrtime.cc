#include "util/gethrtime.h"

#include <time.h>

#include <cstdlib>

hrtime_t gethrtime() {
    // CLOCK_MONOTONIC already counts nanoseconds, so no frequency or scaling
    // factor is needed and integer arithmetic keeps every nanosecond.
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        std::abort();  // no timer or timeout can work without this clock
    }
    return static_cast<hrtime_t>(now.tv_sec) * 1000000000u + static_cast<hrtime_t>(now.tv_nsec);
}
