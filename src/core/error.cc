#include <tarvik/error.h>
#include <tarvik/io.h>

#include <cstring>

#include "core/error.h"

#include "core/instance.h"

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
// know, so the common ones are named here.
const char *io_error_text(int error) noexcept {
    switch (error) {
        case TVK_IO_EINTR:
            return "Interrupted system call";
        case TVK_IO_EINVAL:
            return "Invalid argument";
        case TVK_IO_EWOULDBLOCK:
            return "Resource temporarily unavailable";
        case TVK_IO_EINPROGRESS:
            return "Operation now in progress";
        case TVK_IO_EALREADY:
            return "Operation already in progress";
        case TVK_IO_ECONNRESET:
            return "Connection reset by peer";
        case TVK_IO_EISCONN:
            return "Transport endpoint is already connected";
        case TVK_IO_ENOTCONN:
            return "Transport endpoint is not connected";
        case TVK_IO_ECONNREFUSED:
            return "Connection refused";
        case 10047:
            return "Address family not supported by protocol";
        case 10050:
            return "Network is down";
        case 10051:
            return "Network is unreachable";
        case 10052:
            return "Network dropped connection on reset";
        case 10053:
            return "Software caused connection abort";
        case 10060:
            return "Connection timed out";
        case 10064:
            return "Host is down";
        case 10065:
            return "No route to host";
        default:
            return std::strerror(error);
    }
}

}  // namespace tvk
