/* User timers: a function of the application called from inside the event
 * loop after a delay, once or repeatedly. */
#ifndef TARVIK_TIMER_H
#define TARVIK_TIMER_H

#include <tarvik/error.h>
#include <tarvik/types.h>
#include <tarvik/visibility.h>

TVK_BEGIN_DECLS

/* The handle of a user timer. It is valid from tvk_timer_create until the
 * timer is destroyed: by tvk_timer_destroy, by the library right after the
 * callback of a one-shot timer has returned, or by tvk_destroy. */
typedef struct tvk_timer_st *tvk_timer_t;

/* Called on the event-loop thread once the delay has passed: once for a
 * one-shot timer, then every `usec` microseconds for a periodic one. The
 * callback may destroy its own timer (and create others); after a one-shot
 * timer's callback returns, its handle is invalid. */
typedef void (*tvk_timer_callback)(tvk_timer_t timer, tvk_t instance, const void *cookie);

/* Arms a timer of `usec` microseconds that calls `callback` with `cookie`;
 * `periodic` non-zero keeps it firing until it is destroyed. A live timer
 * keeps tvk_wait running. Returns the handle, or null with the reason stored
 * through `error` (when it is not null): TVK_INVALID_ARGUMENTS for a null
 * callback, TVK_CLIENT_OUT_OF_MEMORY. In synchronous mode the call waits as
 * every request operation does: at least until the timer has fired once. */
TVK_API tvk_timer_t tvk_timer_create(tvk_t instance, const void *cookie, uint32_t usec,
                                     int periodic, tvk_timer_callback callback,
                                     tvk_error_t *error) TVK_NOEXCEPT;

/* Disarms and releases a live timer without calling it; a handle that is no
 * longer live is ignored. TVK_SUCCESS, or in synchronous mode what the wait
 * reported. */
TVK_API tvk_error_t tvk_timer_destroy(tvk_t instance, tvk_timer_t timer) TVK_NOEXCEPT;

TVK_END_DECLS

#endif
