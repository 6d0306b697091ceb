// The rule that ends a wait: the event loop runs while anything is
// outstanding, and whoever completes the last piece of work stops it.
#pragma once

#include <tarvik/types.h>

// True while an HTTP request is in flight, or a connection record holds
// queued or unparsed bytes (cmd_log, output, input, pending) or an HTTP
// request of its own.
bool tvk_work_outstanding(tvk_t instance) noexcept;

// Stops the running wait once nothing is outstanding and no user timer is
// live; does nothing otherwise. Called after every event that may have been
// the last one (responses, failures, timers, synchronous-mode callbacks).
void tvk_stop_if_idle(tvk_t instance) noexcept;
