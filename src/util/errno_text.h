// The C library's text for an errno value, from any thread: strerror may
// format an unknown value into one buffer that every thread shares.
#pragma once

namespace tvk {

// The text for `errnum`; valid until the calling thread asks again.
const char *errno_text(int errnum) noexcept;

}  // namespace tvk
