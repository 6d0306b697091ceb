// The exception barrier of the C boundary: every exported function runs its
// body through one of these, so no C++ exception ever reaches a C caller.
#pragma once

#include <new>
#include <utility>

#include <tarvik/error.h>

namespace tvk {

// Runs `body`, which returns a tvk_error_t; an allocation failure becomes
// TVK_CLIENT_OUT_OF_MEMORY and any other exception TVK_INTERNAL_ERROR.
template <class Body>
tvk_error_t guard(Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        return TVK_CLIENT_OUT_OF_MEMORY;
    } catch (...) {
        return TVK_INTERNAL_ERROR;
    }
}

// As guard, for bodies of other result types: `failed` is returned when the
// body throws.
template <class T, class Body>
T guard_value(T failed, Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failed;
    }
}

}  // namespace tvk
