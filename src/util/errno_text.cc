#include "util/errno_text.h"

#include <cstring>

namespace tvk {

const char *errno_text(int errnum) noexcept {
    thread_local char buffer[256];
    // The GNU form: it returns the text, which need not be in `buffer`.
    return strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace tvk
