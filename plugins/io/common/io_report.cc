/*
 * Formats a printf-style message onto stderr and adds the newline, so callers omit it.
 */
#include "plugins/io/common/io_report.h"

#include <cstdarg>
#include <cstdio>

namespace tvk {

void io_report(const char *format, ...) noexcept {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace tvk
