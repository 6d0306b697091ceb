// User timers (the public side is in tarvik/timer.h).
#pragma once

#include <tarvik/timer.h>
#include <tarvik/types.h>

// Releases every live user timer of the instance without calling it; for
// the instance's teardown, which must not wait as tvk_timer_destroy does in
// synchronous mode.
void tvk_destroy_timers(tvk_t instance) noexcept;
