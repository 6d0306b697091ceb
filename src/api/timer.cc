#include "api/timer.h"

#include "core/instance.h"
#include "core/sync.h"
#include "core/wait.h"
#include "util/alloc.h"
#include "util/barrier.h"
#include "util/hashset.h"

// A user timer. The instance's `timers` set holds every live one.
struct tvk_timer_st {
    std::uint32_t usec;           // the delay given at creation, also the period
    int periodic;                 // non-zero: the timer survives its callback
    void *io_timer;               // the I/O table's timer
    const void *cookie;           // the application's, handed to the callback
    tvk_timer_callback callback;  // the application's function
    tvk_t instance;               // the owner
    // True while the callback runs. A timer destroyed from inside its own
    // callback leaves the set at once but keeps its record until the callback
    // has returned: the handler still reads it, and a timer created in the
    // same callback cannot get the same address and be taken for it.
    bool running;
    bool destroyed;  // destroyed while running; the handler releases it
};

namespace {

void release_timer(tvk_timer_st *timer) {
    tvk_io_opt_t *io = timer->instance->io;
    hashset_remove(timer->instance->timers, timer);
    io->delete_timer(io, timer->io_timer);
    io->destroy_timer(io, timer->io_timer);
    timer->io_timer = nullptr;
    if (timer->running) {
        timer->destroyed = true;
    } else {
        tvk::mem_free(timer);
    }
}

void timer_handler(tvk_socket_t, short, void *data) {
    auto *timer = static_cast<tvk_timer_st *>(data);
    tvk_t instance = timer->instance;
    const tvk_frame_t frame(instance);
    timer->running = true;
    // A callback earlier in the same pass of the loop may have destroyed the
    // instance; the application hears nothing more from it.
    if (!instance->destroy_requested) {
        timer->callback(timer, instance, timer->cookie);
    }
    timer->running = false;
    if (timer->destroyed) {
        tvk::mem_free(timer);
    } else if (timer->periodic == 0) {
        release_timer(timer);
    } else {
        // The I/O table fires a timer once per arming, so the next period
        // starts now.
        instance->io->update_timer(instance->io, timer->io_timer, timer->usec, timer,
                                   timer_handler);
    }
    tvk_stop_if_idle(instance);
}

tvk_timer_st *create_timer(tvk_t instance, const void *cookie, std::uint32_t usec, int periodic,
                           tvk_timer_callback callback, tvk_error_t &error) {
    if (callback == nullptr) {
        error = TVK_INVALID_ARGUMENTS;
        return nullptr;
    }
    auto *timer = static_cast<tvk_timer_st *>(tvk::mem_calloc(1, sizeof(tvk_timer_st)));
    if (timer == nullptr) {
        error = TVK_CLIENT_OUT_OF_MEMORY;
        return nullptr;
    }
    timer->instance = instance;
    timer->callback = callback;
    timer->cookie = cookie;
    timer->usec = usec;
    timer->periodic = periodic;
    tvk_io_opt_t *io = instance->io;
    timer->io_timer = io->create_timer(io);
    if (timer->io_timer == nullptr) {
        tvk::mem_free(timer);
        error = TVK_CLIENT_OUT_OF_MEMORY;
        return nullptr;
    }
    if (hashset_add(instance->timers, timer) != 1) {
        io->destroy_timer(io, timer->io_timer);
        tvk::mem_free(timer);
        error = TVK_CLIENT_OUT_OF_MEMORY;
        return nullptr;
    }
    io->update_timer(io, timer->io_timer, usec, timer, timer_handler);
    error = TVK_SUCCESS;
    return timer;
}

}  // namespace

void tvk_destroy_timers(tvk_t instance) noexcept {
    hashset_t *timers = instance->timers;
    if (timers == nullptr) {
        return;
    }
    // Releasing a timer only marks its slot deleted, so the slots can be
    // walked while members leave.
    for (unsigned int i = 0; i < timers->size && timers->nitems > 0; ++i) {
        if (timers->items[i] > 1) {
            release_timer(reinterpret_cast<tvk_timer_st *>(timers->items[i]));
        }
    }
}

extern "C" TVK_API tvk_timer_t tvk_timer_create(tvk_t instance, const void *cookie, uint32_t usec,
                                                int periodic, tvk_timer_callback callback,
                                                tvk_error_t *error) noexcept {
    tvk_error_t rc = TVK_INVALID_ARGUMENTS;
    tvk_timer_st *timer = nullptr;
    if (tvk_instance_usable(instance)) {
        timer = create_timer(instance, cookie, usec, periodic, callback, rc);
        rc = tvk_sync_return(instance, rc);
    }
    if (error != nullptr) {
        *error = rc;
    }
    return timer;
}

extern "C" TVK_API tvk_error_t tvk_timer_destroy(tvk_t instance, tvk_timer_t timer) noexcept {
    if (instance == nullptr) {
        return TVK_INVALID_ARGUMENTS;
    }
    if (hashset_is_member(instance->timers, timer)) {
        release_timer(timer);
    }
    return tvk_sync_return(instance, TVK_SUCCESS);
}
