/*
 * Wraps a libev loop that it creates and destroys, and runs it with a repeating 5 ms timer that
 * breaks the loop once the caller's condition holds.
 */
#include <tarvik/io_libev.h>

#include "test_loop.h"

namespace tvk::test {
namespace {

class LibevLoop : public NativeLoop {
  public:
    LibevLoop() : loop_(ev_loop_new(EVFLAG_AUTO)) {}
    ~LibevLoop() override { ev_loop_destroy(loop_); }
    tvk_io_opt_t *make_table() override { return tvk_create_libev_io_opts(loop_); }
    void run(const std::function<bool()> &over) override {
        ev_timer timer;
        ev_timer_init(
            &timer,
            [](struct ev_loop *loop, ev_timer *t, int) {
                if ((*static_cast<const std::function<bool()> *>(t->data))()) {
                    ev_break(loop, EVBREAK_ONE);
                }
            },
            0.005, 0.005);
        // The callback captures nothing, so the condition travels in data; the callback restores
        // the const.
        timer.data = const_cast<std::function<bool()> *>(&over);
        ev_timer_start(loop_, &timer);
        ev_run(loop_, 0);
        // timer lives in this stack frame, so the loop must drop it before run returns.
        ev_timer_stop(loop_, &timer);
    }

  private:
    struct ev_loop *loop_;
};

}  // namespace

std::unique_ptr<NativeLoop> make_libev_loop() {
    return std::make_unique<LibevLoop>();
}

}  // namespace tvk::test
