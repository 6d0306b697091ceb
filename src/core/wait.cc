#include "core/wait.h"

#include "core/instance.h"

bool tvk_work_outstanding(tvk_t instance) noexcept {
    if (hashset_num_items(instance->http_requests) != 0) {
        return true;
    }
    return instance->hooks.servers_busy(instance);
}

void tvk_stop_if_idle(tvk_t instance) noexcept {
    if (instance->wait && !tvk_work_outstanding(instance) &&
        (instance->timers == nullptr || hashset_num_items(instance->timers) == 0)) {
        instance->wait = false;
        instance->io->stop_event_loop(instance->io);
    }
}

extern "C" TVK_API tvk_error_t tvk_wait(tvk_t instance) noexcept {
    if (!tvk_instance_usable(instance)) {
        return TVK_INVALID_ARGUMENTS;
    }
    // Waits do not nest: a callback that waits returns to the running loop,
    // also when that loop was told to stop and is finishing its pass.
    if (instance->wait || instance->looping) {
        return instance->last_error;
    }
    instance->last_error = TVK_SUCCESS;
    instance->wait = true;
    // The bootstrap is outstanding until the first map (for a cluster
    // instance, the manager's answer) is in; an instance given its map at
    // creation has none.
    const bool bootstrapping = !instance->connected && instance->vbucket_config == nullptr;
    if (bootstrapping || tvk_work_outstanding(instance) ||
        hashset_num_items(instance->timers) != 0) {
        tvk_enter_frame(instance);
        instance->looping = true;
        instance->io->run_event_loop(instance->io);
        instance->looping = false;
        // The loop may also return on its own, when nothing is watched any
        // more; nobody has cleared `wait` then, and a flag left set would make
        // every later wait return at once without running the loop.
        instance->wait = false;
        const tvk_error_t rc = instance->last_error;
        // A callback that destroyed the instance had its destroy put off
        // until here.
        tvk_leave_frame(instance);
        return rc;
    }
    // Nothing to wait for.
    instance->wait = false;
    return instance->last_error;
}

extern "C" TVK_API void tvk_breakout(tvk_t instance) noexcept {
    if (instance != nullptr && instance->wait) {
        instance->io->stop_event_loop(instance->io);
        instance->wait = false;
    }
}

extern "C" TVK_API int tvk_is_waiting(tvk_t instance) noexcept {
    return instance != nullptr && instance->wait ? 1 : 0;
}
