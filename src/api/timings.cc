// The timings interface: a histogram of command latencies, kept while the
// application has timings enabled.
#include <tarvik/timings.h>

#include "core/instance.h"
#include "util/alloc.h"
#include "util/barrier.h"
#include "util/timings.h"

extern "C" TVK_API tvk_error_t tvk_enable_timings(tvk_t instance) noexcept {
    if (instance == nullptr) {
        return TVK_INVALID_ARGUMENTS;
    }
    if (instance->histogram != nullptr) {
        return TVK_KEY_EXISTS;
    }
    void *histogram = tvk::mem_calloc(1, sizeof(tvk_histogram_t));
    if (histogram == nullptr) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    }
    instance->histogram = static_cast<tvk_histogram_t *>(histogram);
    return TVK_SUCCESS;
}

extern "C" TVK_API tvk_error_t tvk_disable_timings(tvk_t instance) noexcept {
    if (instance == nullptr) {
        return TVK_INVALID_ARGUMENTS;
    }
    if (instance->histogram == nullptr) {
        return TVK_NO_SUCH_KEY;
    }
    tvk::mem_free(instance->histogram);
    instance->histogram = nullptr;
    return TVK_SUCCESS;
}

extern "C" TVK_API tvk_error_t tvk_get_timings(tvk_t instance, const void *cookie,
                                               tvk_timings_callback callback) noexcept {
    if (instance == nullptr) {
        return TVK_INVALID_ARGUMENTS;
    }
    if (instance->histogram == nullptr) {
        return TVK_NO_SUCH_KEY;
    }
    if (callback == nullptr) {
        return TVK_INVALID_ARGUMENTS;
    }
    // The callback may disable timings, which releases the histogram, or
    // count more delays; the report walks a copy taken before the first call.
    const tvk_histogram_t snapshot = *instance->histogram;
    return tvk::guard([&] {
        tvk_histogram_report(&snapshot, instance, cookie, callback);
        return TVK_SUCCESS;
    });
}
