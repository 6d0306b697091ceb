// The rule that ends a wait: the event loop runs while anything is
// outstanding, and whoever completes the last piece of work stops it.
#pragma once

#include <tarvik/types.h>

// True while an HTTP request is in flight, or a connection record holds a
// command (a packet in `cmd_log` when connected, a record in
// `pending_cookies` otherwise) or an HTTP request of its own. What else a record may hold is no
// work of the application and never keeps a wait going: the unwritten end of a request whose
// command was failed, bytes of an answer that came too late, an authentication exchange with no
// command waiting on it.
bool tvk_work_outstanding(tvk_t instance) noexcept;

// Stops the running wait once nothing is outstanding and no user timer is
// live; does nothing otherwise. Called after every event that may have been
// the last one (responses, failures, timers, synchronous-mode callbacks).
void tvk_stop_if_idle(tvk_t instance) noexcept;
