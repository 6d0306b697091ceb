// The one place where the built-in I/O tables report what they cannot return
// to the library (an unknown socket error, a loop that cannot wait): standard
// output belongs to the application, so the reports go to standard error.
#pragma once

namespace tvk {

[[gnu::format(printf, 1, 2)]] void io_report(const char *format, ...) noexcept;

}  // namespace tvk
