/*
 * Wraps an event_base that it creates and frees, and runs it with a timer that breaks the loop
 * once the caller's condition holds.
 */
#include <tarvik/io_libevent.h>

#include "test_loop.h"

namespace tvk::test {
namespace {

class LibeventLoop : public NativeLoop {
  public:
    LibeventLoop() : base_(event_base_new()) {}
    ~LibeventLoop() override { event_base_free(base_); }
    tvk_io_opt_t *make_table() override { return tvk_create_libevent_io_opts(base_); }
    void run(const std::function<bool()> &over) override {
        // The callback gets a single pointer and no loop argument, so both values travel in arg.
        struct Arg {
            const std::function<bool()> *over;
            event_base *base;
        } arg{&over, base_};
        // With -1 for the descriptor this is a pure timer; without EV_PERSIST it would ask the
        // condition only once.
        event *timer = event_new(
            base_, -1, EV_PERSIST,
            [](evutil_socket_t, short, void *p) {
                auto *a = static_cast<Arg *>(p);
                if ((*a->over)()) {
                    event_base_loopbreak(a->base);
                }
            },
            &arg);
        const timeval period{0, 5000};
        event_add(timer, &period);
        event_base_loop(base_, 0);
        event_free(timer);
    }

  private:
    event_base *base_;
};

}  // namespace

std::unique_ptr<NativeLoop> make_libevent_loop() {
    return std::make_unique<LibeventLoop>();
}

}  // namespace tvk::test
