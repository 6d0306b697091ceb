// The built-in I/O table: non-blocking sockets, a list of events, a list of
// timers on the nanosecond clock, and an event loop around select().
#include "plugins/io/win32/plugin-win32.h"

#include <algorithm>
#include <bit>
#include <climits>

#include <tarvik/diagnostics.h>

#include "plugins/io/common/record_list.h"
#include "util/alloc.h"
#include "util/gethrtime.h"

namespace sl = tvk::socket_layer;

namespace {

select_loop_state_t *state_of(tvk_io_opt_t *iops) {
    return static_cast<select_loop_state_t *>(iops->cookie);
}

using tvk::record_list::link_front;
using tvk::record_list::unlink;

void *io_create_timer(tvk_io_opt_t *iops) {
    select_loop_state_t *state = state_of(iops);
    auto *timer = static_cast<select_timer_t *>(tvk::mem_calloc(1, sizeof(select_timer_t)));
    if (timer == nullptr) {
        return nullptr;
    }
    link_front(&state->timers, timer);
    return timer;
}

void io_destroy_timer(tvk_io_opt_t *iops, void *handle) {
    select_loop_state_t *state = state_of(iops);
    auto *timer = static_cast<select_timer_t *>(handle);
    if (timer == nullptr) {
        return;
    }
    unlink(&state->timers, &state->next_timer, timer);
    tvk::mem_free(timer);
}

void io_delete_timer(tvk_io_opt_t *, void *handle) {
    if (handle != nullptr) {
        static_cast<select_timer_t *>(handle)->active = 0;
    }
}

int io_update_timer(tvk_io_opt_t *, void *handle, uint32_t usec, void *cb_data,
                    tvk_event_handler_t handler) {
    auto *timer = static_cast<select_timer_t *>(handle);
    timer->expiry = gethrtime() + static_cast<std::uint64_t>(usec) * 1000;
    timer->cb_data = cb_data;
    timer->handler = handler;
    timer->active = 1;
    timer->fired = 0;
    return 0;
}

void *io_create_event(tvk_io_opt_t *iops) {
    select_loop_state_t *state = state_of(iops);
    // Every event gets a slot in both sets up front, so that building the
    // sets in a pass never runs out of room and never allocates.
    const unsigned int needed = state->nevents + 1;
    if (needed > UINT_MAX / 2 + 1) {
        return nullptr;
    }
    const unsigned int capacity = std::bit_ceil(std::max(needed, SELECT_SET_CAPACITY));
    // Each reservation keeps what it had when it is already large enough, so a
    // refused one is simply made up for by the next event.
    if (sl::reserve_set(&state->readfds, capacity) != 0 ||
        sl::reserve_set(&state->writefds, capacity) != 0 ||
        sl::reserve_scratch(&state->scratch, std::size_t{2} * capacity) != 0) {
        return nullptr;
    }
    auto *event = static_cast<select_event_t *>(tvk::mem_calloc(1, sizeof(select_event_t)));
    if (event == nullptr) {
        return nullptr;
    }
    event->sock = TVK_INVALID_SOCKET;
    link_front(&state->events, event);
    state->nevents = needed;
    return event;
}

void io_destroy_event(tvk_io_opt_t *iops, void *handle) {
    select_loop_state_t *state = state_of(iops);
    auto *event = static_cast<select_event_t *>(handle);
    if (event == nullptr) {
        return;
    }
    unlink(&state->events, &state->next_event, event);
    --state->nevents;
    tvk::mem_free(event);
}

int io_update_event(tvk_io_opt_t *, tvk_socket_t sock, void *handle, short flags, void *cb_data,
                    tvk_event_handler_t handler) {
    auto *event = static_cast<select_event_t *>(handle);
    event->sock = sock;
    event->flags = flags;
    event->cb_data = cb_data;
    event->handler = handler;
    return 0;
}

void io_delete_event(tvk_io_opt_t *, tvk_socket_t, void *handle) {
    auto *event = static_cast<select_event_t *>(handle);
    if (event == nullptr) {
        return;
    }
    event->flags = 0;
    event->cb_data = nullptr;
    event->handler = nullptr;
}

void io_stop_event_loop(tvk_io_opt_t *iops) {
    state_of(iops)->running = 0;
}

// Enters every watching event's socket in the sets; the number of watching
// events.
unsigned int build_sets(select_loop_state_t *state) {
    sl::zero_set(&state->readfds);
    sl::zero_set(&state->writefds);
    sl::zero_set(&state->exceptfds);
    unsigned int watching = 0;
    for (const select_event_t *event = state->events; event != nullptr; event = event->next) {
        if (event->flags == 0) {
            continue;
        }
        ++watching;
        // The sets hold a slot per event, so neither add can be refused.
        if (event->flags & TVK_READ_EVENT) {
            sl::add_to_set(&state->readfds, event->sock);
        }
        if (event->flags & TVK_WRITE_EVENT) {
            sl::add_to_set(&state->writefds, event->sock);
        }
    }
    return watching;
}

// The wait before the next timer falls due, in `wait`; false when no armed
// timer waits to fire (the wait then has no limit). A timer whose expiry has
// come wants a zero wait, so a due timer never waits for socket activity; a
// timer that already fired for its expiry is left out, so a timer left armed
// after firing does not turn the loop into a busy one.
bool next_wait(const select_loop_state_t *state, timeval *wait) {
    const hrtime_t now = gethrtime();
    bool found = false;
    hrtime_t earliest = 0;
    for (const select_timer_t *timer = state->timers; timer != nullptr; timer = timer->next) {
        if (timer->active && !timer->fired && (!found || timer->expiry < earliest)) {
            earliest = timer->expiry;
            found = true;
        }
    }
    if (!found) {
        return false;
    }
    const hrtime_t usec = earliest > now ? (earliest - now) / 1000 : 0;
    wait->tv_sec = static_cast<time_t>(usec / 1000000);
    wait->tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return true;
}

void dispatch_events(select_loop_state_t *state) {
    for (select_event_t *event = state->events; event != nullptr; event = state->next_event) {
        state->next_event = event->next;
        if (event->flags == 0) {
            continue;
        }
        short which = 0;
        if (sl::set_contains(&state->readfds, event->sock)) {
            which |= TVK_READ_EVENT;
        }
        if (sl::set_contains(&state->writefds, event->sock)) {
            which |= TVK_WRITE_EVENT;
        }
        if (which != 0) {
            event->handler(event->sock, which, event->cb_data);
        }
    }
    state->next_event = nullptr;
}

// Fires every armed timer whose expiry is strictly past, once per expiry: the
// timer stays armed, but only update_timer makes it fire again. This runs
// after every pass, also one in which sockets were ready, so that sockets that
// are always ready cannot hold a due timer back.
void fire_timers(select_loop_state_t *state) {
    const hrtime_t now = gethrtime();
    for (select_timer_t *timer = state->timers; timer != nullptr; timer = state->next_timer) {
        state->next_timer = timer->next;
        if (timer->active && !timer->fired && timer->expiry < now) {
            timer->fired = 1;
            timer->handler(TVK_INVALID_SOCKET, 0, timer->cb_data);
        }
    }
    state->next_timer = nullptr;
}

void io_run_event_loop(tvk_io_opt_t *iops) {
    select_loop_state_t *state = state_of(iops);
    state->running = 1;
    for (;;) {
        const unsigned int watching = build_sets(state);
        timeval wait{};
        const bool limited = next_wait(state, &wait);
        // The loop ends once nothing is left that could call a handler: no
        // event watches a socket and no armed timer waits to fire. An armed
        // timer alone keeps it going, so that a wait held only by a user
        // timer sleeps until the timer is due.
        if (watching == 0 && !limited) {
            state->running = 0;
            return;
        }
        const int ready = sl::select(&state->readfds, &state->writefds, &state->exceptfds,
                                     limited ? &wait : nullptr, &state->scratch);
        if (ready < 0) {
            tvk_io_log(iops, TVK_LOG_ERROR, "select() failed; the event loop stops");
            state->running = 0;
            return;
        }
        ++state->passes;
        if (ready > 0) {
            dispatch_events(state);
        }
        fire_timers(state);
        if (!state->running) {
            return;
        }
    }
}

// Releases the state and the table. Records that their owners did not
// destroy are released too: no handle survives its table, and nothing leaks.
void io_destructor(tvk_io_opt_t *iops) {
    select_loop_state_t *state = state_of(iops);
    if (state != nullptr) {
        while (state->events != nullptr) {
            select_event_t *next = state->events->next;
            tvk::mem_free(state->events);
            state->events = next;
        }
        while (state->timers != nullptr) {
            select_timer_t *next = state->timers->next;
            tvk::mem_free(state->timers);
            state->timers = next;
        }
        sl::release_set(&state->readfds);
        sl::release_set(&state->writefds);
        sl::release_set(&state->exceptfds);
        sl::release_scratch(&state->scratch);
        tvk::mem_free(state);
    }
    tvk::mem_free(iops);
}

}  // namespace

extern "C" TVK_API tvk_io_opt_t *tvk_create_winsock_io_opts(void) noexcept {
    // Without a table there is nobody to tell: the caller learns it from the
    // null result.
    if (sl::startup(2, 0) != 0) {
        return nullptr;
    }
    auto *iops = static_cast<tvk_io_opt_t *>(tvk::mem_calloc(1, sizeof(tvk_io_opt_t)));
    if (iops == nullptr) {
        return nullptr;
    }
    iops->version = 1;
    iops->destroy_with_instance = 0;
    iops->destructor = io_destructor;
    tvk_io_use_posix_sockets(iops);
    iops->create_timer = io_create_timer;
    iops->destroy_timer = io_destroy_timer;
    iops->delete_timer = io_delete_timer;
    iops->update_timer = io_update_timer;
    iops->create_event = io_create_event;
    iops->destroy_event = io_destroy_event;
    iops->update_event = io_update_event;
    iops->delete_event = io_delete_event;
    iops->stop_event_loop = io_stop_event_loop;
    iops->run_event_loop = io_run_event_loop;
    auto *state =
        static_cast<select_loop_state_t *>(tvk::mem_calloc(1, sizeof(select_loop_state_t)));
    if (state == nullptr) {
        tvk::mem_free(iops);
        return nullptr;
    }
    iops->cookie = state;
    return iops;
}
