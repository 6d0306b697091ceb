/*
 * Fills an I/O table with captureless lambdas, which find their FakeIo again through the table's
 * cookie. Socket calls go to the test's scripts, timers and events are heap markers whose
 * addresses are tracked in the live sets, and running the loop means calling on_run once. Nothing
 * fires by itself: a test that wants a handler called takes it from watch and calls it. The
 * destructor reports whatever is still alive, so the library must have destroyed its timers and
 * events before then.
 */
#include "fake_io.h"

#include <gtest/gtest.h>

namespace tvk::test {

FakeIo::FakeIo() {
    table_.version = 0;
    // The table points back at this very object, so a FakeIo must stay where it was built while
    // the library uses the table.
    table_.cookie = this;
    table_.destroy_with_instance = 0;
    // Socket operations must never be reached unless a test scripts them:
    // creating an instance does no network I/O.
    table_.socket = [](tvk_io_opt_t *iops, int, int, int) -> tvk_socket_t {
        FakeIo &io = of(iops);
        if (!io.on_socket) {
            ADD_FAILURE() << "unexpected socket()";
            iops->error = TVK_IO_EINVAL;
            return TVK_INVALID_SOCKET;
        }
        const int error = io.on_socket();
        if (error != 0) {
            iops->error = error;
            return TVK_INVALID_SOCKET;
        }
        // The number advances on success only: a success, a failure and a success give 100, an
        // error, then 101.
        return io.next_socket++;
    };
    table_.connect = [](tvk_io_opt_t *iops, tvk_socket_t sock, const struct sockaddr *name,
                        unsigned int) -> int {
        FakeIo &io = of(iops);
        if (!io.on_connect) {
            ADD_FAILURE() << "unexpected connect()";
            iops->error = TVK_IO_EINVAL;
            return -1;
        }
        const int error = io.on_connect(sock, name);
        if (error != 0) {
            iops->error = error;
            return -1;
        }
        return 0;
    };
    table_.close = [](tvk_io_opt_t *iops, tvk_socket_t sock) {
        FakeIo &io = of(iops);
        if (!io.on_socket) {
            ADD_FAILURE() << "unexpected close()";
        }
        // Recorded even after the failure above, so closed lists each close call in order.
        io.closed.push_back(sock);
    };

    table_.create_timer = [](tvk_io_opt_t *iops) -> void * {
        FakeIo &io = of(iops);
        // The int on the heap gives the timer an address of its own, which no other live timer can
        // share.
        void *timer = new int(++io.timers_created);
        io.live_timers.insert(timer);
        return timer;
    };
    table_.destroy_timer = [](tvk_io_opt_t *iops, void *timer) {
        FakeIo &io = of(iops);
        EXPECT_EQ(io.live_timers.erase(timer), 1u) << "destroying an unknown timer";
        delete static_cast<int *>(timer);
    };
    // Disarming keeps the timer in live_timers; only destroy_timer ends its life.
    table_.delete_timer = [](tvk_io_opt_t *iops, void *timer) {
        EXPECT_EQ(of(iops).live_timers.count(timer), 1u) << "disarming an unknown timer";
    };
    table_.update_timer = [](tvk_io_opt_t *iops, void *timer, uint32_t, void *,
                             tvk_event_handler_t) -> int {
        EXPECT_EQ(of(iops).live_timers.count(timer), 1u) << "arming an unknown timer";
        return 0;
    };
    table_.create_event = [](tvk_io_opt_t *iops) -> void * {
        FakeIo &io = of(iops);
        void *event = new int(++io.events_created);
        io.live_events.insert(event);
        return event;
    };
    table_.destroy_event = [](tvk_io_opt_t *iops, void *event) {
        FakeIo &io = of(iops);
        EXPECT_EQ(io.live_events.erase(event), 1u) << "destroying an unknown event";
        delete static_cast<int *>(event);
    };
    table_.update_event = [](tvk_io_opt_t *iops, tvk_socket_t sock, void *, short flags, void *data,
                             tvk_event_handler_t handler) -> int {
        FakeIo &io = of(iops);
        // There is one slot for all events, so an update for a second socket replaces the first
        // one's watch.
        io.watch = Watch{sock, flags, handler, data};
        ++io.watch_updates;
        return 0;
    };
    // Leaves watch as it was, so the last handler can still be read after the library has dropped
    // the event.
    table_.delete_event = [](tvk_io_opt_t *, tvk_socket_t, void *) {};

    table_.stop_event_loop = [](tvk_io_opt_t *iops) {
        FakeIo &io = of(iops);
        ++io.stop_calls;
        io.stopped = true;
    };
    table_.run_event_loop = [](tvk_io_opt_t *iops) {
        FakeIo &io = of(iops);
        ++io.run_calls;
        // Cleared before the script runs, so afterwards stopped tells whether this run was
        // stopped; a stop from before the run is forgotten.
        io.stopped = false;
        if (io.on_run) {
            io.on_run();
        }
    };
}

FakeIo::~FakeIo() {
    EXPECT_TRUE(live_timers.empty()) << live_timers.size() << " timer(s) left alive";
    EXPECT_TRUE(live_events.empty()) << live_events.size() << " event(s) left alive";
    // Leftovers have been reported above; freeing them keeps the memory itself from leaking as
    // well.
    for (void *timer : live_timers) {
        delete static_cast<int *>(timer);
    }
    for (void *event : live_events) {
        delete static_cast<int *>(event);
    }
}

}  // namespace tvk::test
