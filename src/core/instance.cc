/*
 * Checks handles and user names, and counts nested frames so that a postponed destroy runs at the
 * last leave.
 */
#include "core/instance.h"

#include <cstring>

bool tvk_basic_user_valid(const char *user) noexcept {
    return user == nullptr || std::strchr(user, ':') == nullptr;
}

bool tvk_instance_usable(tvk_t instance) noexcept {
    return instance != nullptr && !instance->destroy_requested;
}

void tvk_enter_frame(tvk_t instance) noexcept {
    ++instance->frames;
}

bool tvk_leave_frame(tvk_t instance) noexcept {
    // With two frames open, the inner leave counts down to 1 and returns false even when a destroy
    // is waiting.
    if (--instance->frames != 0 || !instance->destroy_deferred) {
        return false;
    }
    instance->hooks.destroy(instance);
    return true;
}
