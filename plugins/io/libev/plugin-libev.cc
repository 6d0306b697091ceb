// The libev adapter: events are ev_io watchers, timers ev_timer watchers on
// the application's loop.
#include <tarvik/io_libev.h>

#include <cstdlib>

#include "plugins/io/common/adapter.h"

namespace {

using tvk::adapter::watch_t;

// The watcher's data pointer leads back to this record, and libev keeps the watcher's address
// while it is active, so a record is never moved and is stopped before it is freed.
struct libev_event_t {
    watch_t watch;
    ev_io io;
};

struct libev_timer_t {
    watch_t watch;
    ev_timer timer;
};

struct ev_loop *loop_of(tvk_io_opt_t *iops) {
    return tvk::adapter::loop_of<struct ev_loop>(iops);
}

void on_io(struct ev_loop *, ev_io *io, int revents) {
    // A watcher in error is ready in every direction watched, so the owner's
    // next call meets the failure.
    const short ready = (revents & EV_ERROR)
                            ? short{TVK_RW_EVENT}
                            : static_cast<short>(((revents & EV_READ) ? TVK_READ_EVENT : 0) |
                                                 ((revents & EV_WRITE) ? TVK_WRITE_EVENT : 0));
    // The handler may destroy its own event, so nothing here touches the record after this call.
    tvk::adapter::deliver(&static_cast<const libev_event_t *>(io->data)->watch, ready);
}

// A timer without a repeat is already stopped when libev calls this, so the handler may arm it
// again or destroy it.
void on_timer(struct ev_loop *, ev_timer *timer, int) {
    tvk::adapter::fire(&static_cast<const libev_timer_t *>(timer->data)->watch);
}

struct Libev {
    static void *create_timer(tvk_io_opt_t *) {
        auto *record = static_cast<libev_timer_t *>(std::calloc(1, sizeof(libev_timer_t)));
        if (record != nullptr) {
            // Marks the watcher inactive, which makes stopping a timer that was never armed a
            // harmless no-op.
            ev_init(&record->timer, on_timer);
            record->timer.data = record;
        }
        return record;
    }

    static void destroy_timer(tvk_io_opt_t *iops, void *handle) {
        // Stopping comes first, or libev would keep a pointer into freed memory; a null handle
        // passes through both calls.
        delete_timer(iops, handle);
        std::free(handle);
    }

    static void delete_timer(tvk_io_opt_t *iops, void *handle) {
        if (handle != nullptr) {
            ev_timer_stop(loop_of(iops), &static_cast<libev_timer_t *>(handle)->timer);
        }
    }

    static int update_timer(tvk_io_opt_t *iops, void *handle, uint32_t usec, void *cb_data,
                            tvk_event_handler_t handler) {
        auto *record = static_cast<libev_timer_t *>(handle);
        record->watch = watch_t{TVK_INVALID_SOCKET, 0, cb_data, handler};
        // libev forbids setting an active timer; stopping it also drops the earlier expiry, so a
        // new call replaces the old wait.
        ev_timer_stop(loop_of(iops), &record->timer);
        // libev counts from the time of its last pass, which is stale when
        // the timer is armed outside the loop: the timer would fire early.
        ev_now_update(loop_of(iops));
        // Microseconds become fractional seconds: 1500000 gives 1.5. The zero repeat makes the
        // timer fire once per arming.
        ev_timer_set(&record->timer, usec / 1e6, 0.);
        ev_timer_start(loop_of(iops), &record->timer);
        return 0;
    }

    static void *create_event(tvk_io_opt_t *) {
        auto *record = static_cast<libev_event_t *>(std::calloc(1, sizeof(libev_event_t)));
        if (record != nullptr) {
            record->watch.sock = TVK_INVALID_SOCKET;
            ev_init(&record->io, on_io);
            record->io.data = record;
        }
        return record;
    }

    static void destroy_event(tvk_io_opt_t *iops, void *handle) {
        delete_event(iops, TVK_INVALID_SOCKET, handle);
        std::free(handle);
    }

    static int update_event(tvk_io_opt_t *iops, tvk_socket_t sock, void *handle, short flags,
                            void *cb_data, tvk_event_handler_t handler) {
        auto *record = static_cast<libev_event_t *>(handle);
        record->watch = watch_t{sock, flags, cb_data, handler};
        // A watcher is changed only while it is stopped.
        ev_io_stop(loop_of(iops), &record->io);
        // With neither direction requested the mask is 0 and the watcher simply stays stopped,
        // keeping its record for a later update.
        const int events =
            ((flags & TVK_READ_EVENT) ? EV_READ : 0) | ((flags & TVK_WRITE_EVENT) ? EV_WRITE : 0);
        if (events != 0) {
            ev_io_set(&record->io, static_cast<int>(sock), events);
            ev_io_start(loop_of(iops), &record->io);
        }
        return 0;
    }

    static void delete_event(tvk_io_opt_t *iops, tvk_socket_t, void *handle) {
        auto *record = static_cast<libev_event_t *>(handle);
        if (record != nullptr) {
            // With no flags left, deliver() masks any readiness to 0, so the old handler is not
            // called.
            record->watch.flags = 0;
            ev_io_stop(loop_of(iops), &record->io);
        }
    }

    // Ends only the innermost ev_run(); an outer run on the same loop continues.
    static void stop_event_loop(tvk_io_opt_t *iops) { ev_break(loop_of(iops), EVBREAK_ONE); }
    // Returns after a break or once no active watcher keeps the loop alive, and the application's
    // own watchers count too.
    static void run_event_loop(tvk_io_opt_t *iops) { ev_run(loop_of(iops), 0); }
};

}  // namespace

// A null loop yields a null table. The loop stays the caller's: the table's destructor frees the
// table alone.
extern "C" TVK_API tvk_io_opt_t *tvk_create_libev_io_opts(struct ev_loop *loop) noexcept {
    return tvk::adapter::make_table<Libev>(loop);
}
