// Internal view of the error table.
#pragma once

#include <tarvik/error.h>

namespace tvk {

// The enumerator's name ("TVK_NO_SUCH_KEY"), or null outside the table.
const char *error_name(tvk_error_t error) noexcept;

}  // namespace tvk
