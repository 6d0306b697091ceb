/*
 * Runs tests on a libuv loop that the object owns: the library's I/O table and the polling timer
 * share it, so one uv_run drives both.
 */
#include <tarvik/io_libuv.h>

#include "test_loop.h"

namespace tvk::test {
namespace {

class LibuvLoop : public NativeLoop {
  public:
    LibuvLoop() { uv_loop_init(&loop_); }
    ~LibuvLoop() override { uv_loop_close(&loop_); }
    tvk_io_opt_t *make_table() override { return tvk_create_libuv_io_opts(&loop_); }
    // Lets the handles that the library closed finish closing.
    void finish() override { uv_run(&loop_, UV_RUN_NOWAIT); }
    void run(const std::function<bool()> &over) override {
        uv_timer_t timer;
        uv_timer_init(&loop_, &timer);
        timer.data = const_cast<std::function<bool()> *>(&over);
        // The predicate is first checked after 5 ms, then every 5 ms, and uv_stop ends the run
        // once it holds.
        uv_timer_start(
            &timer,
            [](uv_timer_t *t) {
                if ((*static_cast<std::function<bool()> *>(t->data))()) {
                    uv_stop(t->loop);
                }
            },
            5, 5);
        uv_run(&loop_, UV_RUN_DEFAULT);
        // uv_close finishes in a loop pass; without the next uv_run the loop would keep a handle
        // from a dead stack frame.
        uv_close(reinterpret_cast<uv_handle_t *>(&timer), nullptr);
        uv_run(&loop_, UV_RUN_NOWAIT);
    }

  private:
    uv_loop_t loop_;
};

}  // namespace

std::unique_ptr<NativeLoop> make_libuv_loop() {
    return std::make_unique<LibuvLoop>();
}

}  // namespace tvk::test
