// The I/O tables a live test can run through, by name: the built-in select
// and epoll loops and the adapters to libuv, libevent and libev, each on an
// application loop that this object owns. An adapter's table can be driven
// either way an application may drive it: through tvk_wait, or by running
// the application's loop directly and never calling tvk_wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <tarvik/io.h>

namespace tvk::test {

enum class Drive {
    kWait,     // the library's tvk_wait runs the loop
    kAppLoop,  // the application runs its own loop
};

struct LoopCase {
    std::string table;  // select, epoll, libuv, libevent, libev
    Drive drive;
};

// For test output: "libuv_AppLoop".
void PrintTo(const LoopCase &c, std::ostream *out);

// Every table with tvk_wait, and every adapter also with its own loop run by
// the application.
std::vector<LoopCase> all_loop_cases();
// A name for a parametrized test, e.g. "libuv_AppLoop".
std::string loop_case_name(const LoopCase &c);

// An application loop of one library (libuv, libevent and libev each in a
// file of its own: libevent's and libev's headers cannot meet in one).
class NativeLoop {
  public:
    virtual ~NativeLoop() = default;
    // The adapter's table on this loop.
    virtual tvk_io_opt_t *make_table() = 0;
    // Called after the table is destroyed, before the loop is.
    virtual void finish() {}
    // Runs the loop until `over` holds, checked every few milliseconds.
    virtual void run(const std::function<bool()> &over) = 0;
};

std::unique_ptr<NativeLoop> make_libuv_loop();
std::unique_ptr<NativeLoop> make_libevent_loop();
std::unique_ptr<NativeLoop> make_libev_loop();

class TestLoop {
  public:
    explicit TestLoop(LoopCase c);
    // Destroys the table, then releases the application loop.
    ~TestLoop();
    TestLoop(const TestLoop &) = delete;
    TestLoop &operator=(const TestLoop &) = delete;

    // Null when it could not be made.
    tvk_io_opt_t *table() const { return table_; }
    Drive drive() const { return case_.drive; }

    // Runs the application loop itself (the native call of its library)
    // until `done` holds or `limit` has passed; whether `done` held. A
    // periodic native timer checks the condition. For kAppLoop cases only.
    bool run_app_loop(const std::function<bool()> &done, std::chrono::milliseconds limit);

  private:
    LoopCase case_;
    std::unique_ptr<NativeLoop> native_;  // null for the built-in loops
    tvk_io_opt_t *table_ = nullptr;
};

}  // namespace tvk::test
