// The libevent adapter: events and timers are libevent events on the
// application's base.
#include <tarvik/io_libevent.h>

#include <cstdlib>

#include "plugins/io/common/adapter.h"

namespace {

using tvk::adapter::watch_t;

// Runs the events and timers of a tvk_io_opt_t table on a libevent event_base. Each record pairs a
// native event with the watch it serves and is itself the callback argument, so on_event and
// on_timer find the current watch through it. Creation leaves the native event not pending. The
// update functions fill in the watch and arm the event, the delete functions disarm it but keep
// the record for another update, and the destroy functions free both.
struct ev_record_t {
    watch_t watch;
    event *native;
};

event_base *base_of(tvk_io_opt_t *iops) {
    return tvk::adapter::loop_of<event_base>(iops);
}

void on_event(evutil_socket_t, short what, void *arg) {
    // Read and write readiness reported together go out as one call with both bits set.
    tvk::adapter::deliver(&static_cast<const ev_record_t *>(arg)->watch,
                          static_cast<short>(((what & EV_READ) ? TVK_READ_EVENT : 0) |
                                             ((what & EV_WRITE) ? TVK_WRITE_EVENT : 0)));
}

void on_timer(evutil_socket_t, short, void *arg) {
    tvk::adapter::fire(&static_cast<const ev_record_t *>(arg)->watch);
}

// A record whose native event is made with it, watching nothing yet.
ev_record_t *make_record(tvk_io_opt_t *iops, event_callback_fn callback) {
    auto *record = static_cast<ev_record_t *>(std::calloc(1, sizeof(ev_record_t)));
    if (record == nullptr) {
        return nullptr;
    }
    // The zero left by calloc would be a valid descriptor number.
    record->watch.sock = TVK_INVALID_SOCKET;
    record->native = event_new(base_of(iops), -1, 0, callback, record);
    if (record->native == nullptr) {
        std::free(record);
        return nullptr;
    }
    return record;
}

void destroy_record(tvk_io_opt_t *, void *handle) {
    auto *record = static_cast<ev_record_t *>(handle);
    if (record != nullptr) {
        // event_free also takes a pending event off the base, so it must come before the record,
        // its callback argument, is freed.
        event_free(record->native);
        std::free(record);
    }
}

void delete_record(tvk_io_opt_t *, void *handle) {
    auto *record = static_cast<ev_record_t *>(handle);
    if (record != nullptr) {
        record->watch.flags = 0;
        event_del(record->native);
    }
}

struct Libevent {
    static void *create_timer(tvk_io_opt_t *iops) { return make_record(iops, on_timer); }
    static void destroy_timer(tvk_io_opt_t *iops, void *handle) { destroy_record(iops, handle); }
    static void delete_timer(tvk_io_opt_t *iops, void *handle) { delete_record(iops, handle); }

    static int update_timer(tvk_io_opt_t *, void *handle, uint32_t usec, void *cb_data,
                            tvk_event_handler_t handler) {
        auto *record = static_cast<ev_record_t *>(handle);
        record->watch = watch_t{TVK_INVALID_SOCKET, 0, cb_data, handler};
        // For example, 2500000 usec becomes 2 seconds and 500000 microseconds.
        const timeval after{static_cast<time_t>(usec / 1000000),
                            static_cast<suseconds_t>(usec % 1000000)};
        // Without EV_PERSIST the timer fires once per update; adding it while still pending
        // replaces the old timeout.
        return event_add(record->native, &after) == 0 ? 0 : -1;
    }

    static void *create_event(tvk_io_opt_t *iops) { return make_record(iops, on_event); }
    static void destroy_event(tvk_io_opt_t *iops, void *handle) { destroy_record(iops, handle); }

    static int update_event(tvk_io_opt_t *iops, tvk_socket_t sock, void *handle, short flags,
                            void *cb_data, tvk_event_handler_t handler) {
        auto *record = static_cast<ev_record_t *>(handle);
        record->watch = watch_t{sock, flags, cb_data, handler};
        // An event is reassigned only while it is not pending.
        event_del(record->native);
        const short what = static_cast<short>(((flags & TVK_READ_EVENT) ? EV_READ : 0) |
                                              ((flags & TVK_WRITE_EVENT) ? EV_WRITE : 0));
        // The assignment rewrites the whole native event, so base, callback and record are given
        // again. EV_PERSIST keeps it pending after each callback, until event_del.
        if (event_assign(record->native, base_of(iops), static_cast<evutil_socket_t>(sock),
                         static_cast<short>(what | EV_PERSIST), on_event, record) != 0) {
            return -1;
        }
        // With no direction to watch, the event stays out of the base and the update still
        // succeeds.
        return what == 0 || event_add(record->native, nullptr) == 0 ? 0 : -1;
    }

    static void delete_event(tvk_io_opt_t *iops, tvk_socket_t, void *handle) {
        delete_record(iops, handle);
    }

    // The loop exits once the callback now running returns, ahead of other active events.
    static void stop_event_loop(tvk_io_opt_t *iops) { event_base_loopbreak(base_of(iops)); }
    // With no flags, this blocks until no events are pending or active, or the loop is broken.
    static void run_event_loop(tvk_io_opt_t *iops) { event_base_loop(base_of(iops), 0); }
};

}  // namespace

extern "C" TVK_API tvk_io_opt_t *tvk_create_libevent_io_opts(event_base *base) noexcept {
    return tvk::adapter::make_table<Libevent>(base);
}
