#include "util/timings.h"

void tvk_histogram_count(tvk_histogram_t *histogram, hrtime_t delay) noexcept {
    // Scale to the largest unit in which the delay is at least 1, so that a
    // delay of exactly 1000 units of one size counts as 1 of the next: the
    // reported ranges end at 999 (ns, us, ms), and 1000 ms is 1 second.
    int unit = 0;
    while (delay >= 1000 && unit < 3) {
        delay /= 1000;
        ++unit;
    }
    std::uint32_t *bucket;
    switch (unit) {
        case 0:
            bucket = &histogram->nsec;
            break;
        case 1:
            bucket = &histogram->usec[delay / 10];
            break;
        case 2:
            bucket = &histogram->msec[delay / 10];
            break;
        default:
            // `delay` is now whole seconds, at least 1.
            bucket = delay <= 9 ? &histogram->sec[delay - 1] : &histogram->over;
            break;
    }
    ++*bucket;
    if (*bucket > histogram->max) {
        histogram->max = *bucket;
    }
}

void tvk_histogram_report(const tvk_histogram_t *histogram, tvk_t instance, const void *cookie,
                          tvk_timings_callback callback) {
    const std::uint32_t max = histogram->max;
    if (histogram->nsec != 0) {
        callback(instance, cookie, TVK_TIMEUNIT_NSEC, 0, 999, histogram->nsec, max);
    }
    const struct {
        tvk_timeunit_t unit;
        const std::uint32_t *buckets;
    } decades[] = {{TVK_TIMEUNIT_USEC, histogram->usec}, {TVK_TIMEUNIT_MSEC, histogram->msec}};
    for (const auto &decade : decades) {
        for (std::uint32_t i = 0; i < 100; ++i) {
            if (decade.buckets[i] != 0) {
                callback(instance, cookie, decade.unit, i == 0 ? 1 : i * 10, i * 10 + 9,
                         decade.buckets[i], max);
            }
        }
    }
    for (std::uint32_t i = 0; i < 9; ++i) {
        if (histogram->sec[i] != 0) {
            callback(instance, cookie, TVK_TIMEUNIT_SEC, i + 1, i + 1, histogram->sec[i], max);
        }
    }
    if (histogram->over != 0) {
        callback(instance, cookie, TVK_TIMEUNIT_SEC, 9, 99999, histogram->over, max);
    }
}
