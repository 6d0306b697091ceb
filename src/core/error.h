// Internal view of the error table.
#pragma once

#include <tarvik/error.h>

// The one path of asynchronous error reports: stores `error` in the
// instance's `last_error` and, unless it is TVK_SUCCESS, hands it with
// `errinfo` (a NUL-terminated detail text valid only during the call, or null)
// to the error callback. Returns `error`. Reporting TVK_SUCCESS is how
// `last_error` is cleared without notifying anybody. Detail texts never
// contain a password.
tvk_error_t tvk_raise_error(tvk_t instance, tvk_error_t error, const char *errinfo) noexcept;

namespace tvk {

// The enumerator's name ("TVK_NO_SUCH_KEY"), or null outside the table.
const char *error_name(tvk_error_t error) noexcept;

// The text of an errno-style code left in an I/O table's `error`.
const char *io_error_text(int error) noexcept;

}  // namespace tvk
