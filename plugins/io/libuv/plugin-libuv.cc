// The libuv adapter: events are uv_poll_t handles, timers uv_timer_t handles
// on the application's loop.
#include <tarvik/io_libuv.h>

#include <cstdlib>

#include "plugins/io/common/adapter.h"

namespace {

using tvk::adapter::watch_t;

// A poll handle is bound to one descriptor for its life and is released only
// once libuv has closed it, so it lives apart from its event: a new socket
// gets a new handle, and the old one frees itself when closed.
struct uv_event_t {
    watch_t watch;
    uv_poll_t *poll;
};

struct uv_timer_record_t {
    watch_t watch;
    uv_timer_t timer;
};

void free_handle(uv_handle_t *handle) {
    std::free(handle);
}

void free_timer_record(uv_handle_t *handle) {
    std::free(handle->data);
}

void close_poll(uv_event_t *event) {
    if (event->poll != nullptr) {
        uv_close(reinterpret_cast<uv_handle_t *>(event->poll), free_handle);
        event->poll = nullptr;
    }
}

void on_poll(uv_poll_t *poll, int status, int events) {
    const auto *event = static_cast<const uv_event_t *>(poll->data);
    // A failed socket is ready in every direction watched, so the owner's
    // next call meets the failure.
    short ready = TVK_RW_EVENT;
    if (status == 0) {
        ready = static_cast<short>(((events & (UV_READABLE | UV_DISCONNECT)) ? TVK_READ_EVENT : 0) |
                                   ((events & UV_WRITABLE) ? TVK_WRITE_EVENT : 0));
    }
    tvk::adapter::deliver(&event->watch, ready);
}

void on_timer(uv_timer_t *timer) {
    tvk::adapter::fire(&static_cast<const uv_timer_record_t *>(timer->data)->watch);
}

struct Libuv {
    static void *create_timer(tvk_io_opt_t *iops) {
        auto *record = static_cast<uv_timer_record_t *>(std::calloc(1, sizeof(uv_timer_record_t)));
        if (record == nullptr) {
            return nullptr;
        }
        uv_timer_init(tvk::adapter::loop_of<uv_loop_t>(iops), &record->timer);
        record->timer.data = record;
        return record;
    }

    static void destroy_timer(tvk_io_opt_t *, void *handle) {
        if (handle != nullptr) {
            uv_close(
                reinterpret_cast<uv_handle_t *>(&static_cast<uv_timer_record_t *>(handle)->timer),
                free_timer_record);
        }
    }

    static void delete_timer(tvk_io_opt_t *, void *handle) {
        if (handle != nullptr) {
            uv_timer_stop(&static_cast<uv_timer_record_t *>(handle)->timer);
        }
    }

    static int update_timer(tvk_io_opt_t *, void *handle, uint32_t usec, void *cb_data,
                            tvk_event_handler_t handler) {
        auto *record = static_cast<uv_timer_record_t *>(handle);
        record->watch = watch_t{TVK_INVALID_SOCKET, 0, cb_data, handler};
        // libuv counts from the time of its last pass, which is stale when
        // the timer is armed outside the loop: the timer would fire early.
        uv_update_time(record->timer.loop);
        uv_timer_start(&record->timer, on_timer, tvk::adapter::milliseconds_from(usec), 0);
        return 0;
    }

    static void *create_event(tvk_io_opt_t *) {
        auto *event = static_cast<uv_event_t *>(std::calloc(1, sizeof(uv_event_t)));
        if (event != nullptr) {
            event->watch.sock = TVK_INVALID_SOCKET;
        }
        return event;
    }

    static void destroy_event(tvk_io_opt_t *, void *handle) {
        auto *event = static_cast<uv_event_t *>(handle);
        if (event != nullptr) {
            close_poll(event);
            std::free(event);
        }
    }

    static int update_event(tvk_io_opt_t *iops, tvk_socket_t sock, void *handle, short flags,
                            void *cb_data, tvk_event_handler_t handler) {
        auto *event = static_cast<uv_event_t *>(handle);
        if (event->poll != nullptr && event->watch.sock != sock) {
            close_poll(event);
        }
        event->watch = watch_t{sock, flags, cb_data, handler};
        if (event->poll == nullptr) {
            auto *poll = static_cast<uv_poll_t *>(std::calloc(1, sizeof(uv_poll_t)));
            if (poll == nullptr) {
                return -1;
            }
            if (uv_poll_init(tvk::adapter::loop_of<uv_loop_t>(iops), poll,
                             static_cast<int>(sock)) != 0) {
                std::free(poll);
                return -1;
            }
            poll->data = event;
            event->poll = poll;
        }
        const int events = ((flags & TVK_READ_EVENT) ? UV_READABLE : 0) |
                           ((flags & TVK_WRITE_EVENT) ? UV_WRITABLE : 0);
        if (events == 0) {
            uv_poll_stop(event->poll);
            return 0;
        }
        return uv_poll_start(event->poll, events, on_poll) == 0 ? 0 : -1;
    }

    static void delete_event(tvk_io_opt_t *, tvk_socket_t, void *handle) {
        auto *event = static_cast<uv_event_t *>(handle);
        if (event != nullptr) {
            event->watch.flags = 0;
            if (event->poll != nullptr) {
                uv_poll_stop(event->poll);
            }
        }
    }

    static void stop_event_loop(tvk_io_opt_t *iops) {
        uv_stop(tvk::adapter::loop_of<uv_loop_t>(iops));
    }

    static void run_event_loop(tvk_io_opt_t *iops) {
        uv_run(tvk::adapter::loop_of<uv_loop_t>(iops), UV_RUN_DEFAULT);
    }
};

}  // namespace

extern "C" TVK_API tvk_io_opt_t *tvk_create_libuv_io_opts(uv_loop_t *loop) noexcept {
    return tvk::adapter::make_table<Libuv>(loop);
}
