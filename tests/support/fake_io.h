// An I/O table that touches no socket, for tests of the instance, waiting and
// synchronous mode. It counts what the library asks of it, keeps track of the
// timers and events that are alive, and runs a test-supplied script when the
// library runs the event loop (standing in for the handlers that a real loop
// would call).
#pragma once

#include <functional>
#include <set>
#include <vector>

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

    // Socket operations, for tests that script a connect; while on_socket is
    // unset, any socket operation is a test failure. on_socket answers each
    // socket() call with 0 (a new socket, numbered from 100 on) or the code
    // of its failure; on_connect answers each connect() with 0 or the code.
    std::function<int()> on_socket;
    std::function<int(tvk_socket_t sock, const struct sockaddr *name)> on_connect;
    std::vector<tvk_socket_t> closed;
    tvk_socket_t next_socket = 100;

    // The watch of the newest update_event call.
    struct Watch {
        tvk_socket_t sock = TVK_INVALID_SOCKET;
        short flags = 0;
        tvk_event_handler_t handler = nullptr;
        void *data = nullptr;
    };
    Watch watch;
    int watch_updates = 0;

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
