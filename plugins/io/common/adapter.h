// What the adapters to other event loops share: the table, whose cookie is
// the application's loop and whose sockets are the library's own, and the
// records behind event and timer handles. An adapter is a class of static
// slot functions over its loop's watchers.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <tarvik/io.h>

namespace tvk::adapter {

// What the library asked of an event or timer; the loop's watcher follows it
// in the adapter's own record.
struct watch_t {
    tvk_socket_t sock;
    short flags;
    void *cb_data;
    tvk_event_handler_t handler;
};

// Calls the handler for the part of `ready` that the event still watches: a
// handler earlier in the same pass may have changed what it watches.
inline void deliver(const watch_t *watch, short ready) {
    const short which = static_cast<short>(ready & watch->flags);
    if (which != 0) {
        watch->handler(watch->sock, which, watch->cb_data);
    }
}

inline void fire(const watch_t *timer) {
    timer->handler(TVK_INVALID_SOCKET, 0, timer->cb_data);
}

// Loops that count in milliseconds wait at least the time asked for.
constexpr std::uint64_t milliseconds_from(std::uint32_t usec) {
    return (std::uint64_t{usec} + 999) / 1000;
}

template <class Loop>
Loop *loop_of(tvk_io_opt_t *iops) {
    return static_cast<Loop *>(iops->cookie);
}

template <class Adapter>
tvk_io_opt_t *make_table(void *loop) noexcept {
    if (loop == nullptr) {
        return nullptr;
    }
    auto *iops = static_cast<tvk_io_opt_t *>(std::calloc(1, sizeof(tvk_io_opt_t)));
    if (iops == nullptr) {
        return nullptr;
    }
    // Version 1: the instance gives the table its log slot, through which
    // the socket slots report a code they cannot map.
    iops->version = 1;
    iops->cookie = loop;
    iops->destructor = [](tvk_io_opt_t *table) { std::free(table); };
    tvk_io_use_posix_sockets(iops);
    iops->create_timer = Adapter::create_timer;
    iops->destroy_timer = Adapter::destroy_timer;
    iops->delete_timer = Adapter::delete_timer;
    iops->update_timer = Adapter::update_timer;
    iops->create_event = Adapter::create_event;
    iops->destroy_event = Adapter::destroy_event;
    iops->update_event = Adapter::update_event;
    iops->delete_event = Adapter::delete_event;
    iops->stop_event_loop = Adapter::stop_event_loop;
    iops->run_event_loop = Adapter::run_event_loop;
    return iops;
}

}  // namespace tvk::adapter
