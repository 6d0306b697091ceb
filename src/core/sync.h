// Synchronous mode: an operation that queued its commands waits for their
// callbacks before it returns, and returns the error of the last callback
// delivered during that wait.
#pragma once

#include <tarvik/error.h>
#include <tarvik/types.h>

// The last step of every request operation: returns `rc` at once when the
// instance is asynchronous (syncmode 0) or the request was not queued (`rc`
// not TVK_SUCCESS); otherwise waits and returns the error argument of the
// last callback delivered during the wait, TVK_SUCCESS when none arrived.
tvk_error_t tvk_sync_return(tvk_t instance, tvk_error_t rc) noexcept;
