#include "vbucket/errmsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/alloc.h"

namespace tvk {
namespace {

constexpr std::size_t kMessageSize = 1024;

// The last error lives in static storage, so recording it can never fail and
// nothing is left to release at exit; one per thread, so that threads that
// parse maps at the same time neither race on it nor read each other's.
thread_local char last_error[kMessageSize];
thread_local bool has_last_error = false;

}  // namespace

void set_map_error(vbucket_config_t *vb, const char *format, ...) noexcept {
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    mem_free(vb->errmsg);
    vb->errmsg = mem_strdup(message);
}

void set_last_error(const char *message) noexcept {
    if (message == nullptr) {
        message = "Out of memory while parsing the cluster map";
    }
    std::snprintf(last_error, sizeof last_error, "%s", message);
    has_last_error = true;
}

}  // namespace tvk

extern "C" TVK_API const char *vbucket_get_error(void) noexcept {
    return tvk::has_last_error ? tvk::last_error : nullptr;
}

extern "C" TVK_API const char *vbucket_get_error_message(const vbucket_config_t *vb) noexcept {
    return vb == nullptr ? nullptr : vb->errmsg;
}
