// An I/O table that touches no socket, for tests of the instance, waiting and
// synchronous mode. It counts what the library asks of it, keeps track of the
// timers and events that are alive, and runs a test-supplied script when the
// library runs the event loop (standing in for the handlers that a real loop
// would call).
#pragma once

#include <functional>
#include <set>

#include <tarvik/io.h>

namespace tvk::test {

class FakeIo {
public:
    FakeIo();
    FakeIo(const FakeIo &) = delete;
    FakeIo &operator=(const FakeIo &) = delete;
    ~FakeIo();

    // The table to hand to tvk_create; it stays owned by this object
    // (destroy_with_instance 0).
    tvk_io_opt_t *table() { return &table_; }

    // Runs once per run_event_loop call; the loop returns when it returns,
    // stopped or not.
    std::function<void()> on_run;

    int run_calls = 0;
    int stop_calls = 0;
    // Set by stop_event_loop, cleared when the loop starts.
    bool stopped = false;
    int timers_created = 0;
    int events_created = 0;
    std::set<void *> live_timers;
    std::set<void *> live_events;

private:
    static FakeIo &of(tvk_io_opt_t *iops) { return *static_cast<FakeIo *>(iops->cookie); }

    tvk_io_opt_t table_{};
};

}  // namespace tvk::test
