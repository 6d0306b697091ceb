/* Command latency histogram.
 *
 * While timings are enabled the library measures every key-value command,
 * from the moment its packet is queued to the moment its answer (or its
 * failure) is processed, and counts the delay in one histogram shared by all
 * operations. */
#ifndef TARVIK_TIMINGS_H
#define TARVIK_TIMINGS_H

#include <tarvik/error.h>
#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* Unit of the bounds handed to the timings callback. */
typedef enum {
    TVK_TIMEUNIT_NSEC = 0,
    TVK_TIMEUNIT_USEC = 1,
    TVK_TIMEUNIT_MSEC = 2,
    TVK_TIMEUNIT_SEC = 3
} tvk_timeunit_t;

/* Called by tvk_get_timings once for every bucket that holds at least one
 * delay, from the shortest delays to the longest. Every delay counted in the
 * bucket lies between `min` and `max` inclusive, in `timeunit` and truncated
 * to whole units. `total` is the bucket's count and `maxtotal` the largest
 * count of any bucket, for scaling a bar chart. */
typedef void (*tvk_timings_callback)(tvk_t instance, const void *cookie, tvk_timeunit_t timeunit,
                                     uint32_t min, uint32_t max, uint32_t total, uint32_t maxtotal);

/* Starts measuring into an empty histogram: TVK_SUCCESS; TVK_KEY_EXISTS when
 * timings are already on (the counts stay); TVK_CLIENT_OUT_OF_MEMORY. */
TVK_API tvk_error_t tvk_enable_timings(tvk_t instance) TVK_NOEXCEPT;

/* Stops measuring and drops the counts: TVK_SUCCESS; TVK_NO_SUCH_KEY when
 * timings are off. */
TVK_API tvk_error_t tvk_disable_timings(tvk_t instance) TVK_NOEXCEPT;

/* Reports the histogram through `callback`, which runs before this call
 * returns and receives `cookie`: TVK_SUCCESS; TVK_NO_SUCH_KEY when timings are
 * off; TVK_INVALID_ARGUMENTS for a null callback. Counters are 32 bits and
 * wrap. */
TVK_API tvk_error_t tvk_get_timings(tvk_t instance, const void *cookie,
                                    tvk_timings_callback callback) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
