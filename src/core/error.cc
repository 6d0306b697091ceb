#include <tarvik/error.h>
#include <tarvik/io.h>

#include "core/error.h"

#include "core/instance.h"
#include "util/errno_text.h"

#ifndef TARVIK_ISSUE_TRACKER_URL
#error "TARVIK_ISSUE_TRACKER_URL is set by the build"
#endif

namespace {

constexpr const char *kUnknownError = "Unknown error.. are you sure libtarvik gave you that?";

// The message of TVK_SERVER_PROTOCOL_MISUSE asks the user to report the
// problem, so it carries the tracker's address.
#define TVK_ERROR_MESSAGE_(name, value, message) \
    ((name) == TVK_SERVER_PROTOCOL_MISUSE ? message " " TARVIK_ISSUE_TRACKER_URL : message),
constexpr const char *kMessages[] = {TVK_ERROR_MAP(TVK_ERROR_MESSAGE_)};
#undef TVK_ERROR_MESSAGE_

#define TVK_ERROR_CHECK_(name, value, message) \
    static_assert(value < sizeof(kMessages) / sizeof(kMessages[0]), "dense table");
TVK_ERROR_MAP(TVK_ERROR_CHECK_)
#undef TVK_ERROR_CHECK_

#define TVK_ERROR_NAME_(name, value, message) #name,
constexpr const char *kNames[] = {TVK_ERROR_MAP(TVK_ERROR_NAME_)};
#undef TVK_ERROR_NAME_

}  // namespace

const char *tvk::error_name(tvk_error_t error) noexcept {
    auto index = static_cast<unsigned int>(error);
    return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : nullptr;
}

extern "C" TVK_API const char *tvk_strerror(tvk_t, tvk_error_t error) noexcept {
    auto index = static_cast<unsigned int>(error);
    if (index >= sizeof(kMessages) / sizeof(kMessages[0])) {
        return kUnknownError;
    }
    return kMessages[index];
}

extern "C" TVK_API tvk_error_t tvk_get_last_error(tvk_t instance) noexcept {
    return instance == nullptr ? TVK_SUCCESS : instance->last_error;
}

tvk_error_t tvk_raise_error(tvk_t instance, tvk_error_t error, const char *errinfo) noexcept {
    instance->last_error = error;
    if (error != TVK_SUCCESS) {
        instance->callbacks.error(instance, error, errinfo);
    }
    return error;
}

namespace tvk {

// The text of an I/O table error. The table speaks in its own numbers
// (TVK_IO_*, the Winsock values), which the C library's error texts do not
// know, so the table's own are named in its list.
const char *io_error_text(int error) noexcept {
    switch (error) {
#define TVK_IO_ERROR_TEXT_(name, number, text) \
    case name:                                 \
        return text;
        TVK_IO_ERROR_MAP(TVK_IO_ERROR_TEXT_)
        TVK_IO_UNREACHABLE_MAP(TVK_IO_ERROR_TEXT_)
#undef TVK_IO_ERROR_TEXT_
        default:
            return errno_text(error);
    }
}

}  // namespace tvk
