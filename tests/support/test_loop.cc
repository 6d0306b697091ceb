/*
 * Turns a loop case into an I/O table: select and epoll tables are created directly, while the
 * adapter names first get a native loop on which the table is then built. run_app_loop drives that
 * native loop without tvk_wait.
 */
#include "test_loop.h"

namespace tvk::test {

std::vector<LoopCase> all_loop_cases() {
    return {{"select", Drive::kWait},   {"epoll", Drive::kWait},    {"libuv", Drive::kWait},
            {"libuv", Drive::kAppLoop}, {"libevent", Drive::kWait}, {"libevent", Drive::kAppLoop},
            {"libev", Drive::kWait},    {"libev", Drive::kAppLoop}};
}

std::string loop_case_name(const LoopCase &c) {
    return c.table + (c.drive == Drive::kWait ? "_Wait" : "_AppLoop");
}

void PrintTo(const LoopCase &c, std::ostream *out) {
    *out << loop_case_name(c);
}

TestLoop::TestLoop(LoopCase c) : case_(std::move(c)) {
    if (case_.table == "select") {
        table_ = tvk_create_winsock_io_opts();
        return;
    }
    if (case_.table == "epoll") {
        table_ = tvk_create_epoll_io_opts();
        return;
    }
    if (case_.table == "libuv") {
        native_ = make_libuv_loop();
    } else if (case_.table == "libevent") {
        native_ = make_libevent_loop();
    } else if (case_.table == "libev") {
        native_ = make_libev_loop();
    }
    // A name that matched nothing leaves both native_ and table_ null.
    if (native_ != nullptr) {
        table_ = native_->make_table();
    }
}

TestLoop::~TestLoop() {
    tvk_destroy_io_ops(table_);
    if (native_ != nullptr) {
        // The loop still exists here, since native_ is released only after this body.
        native_->finish();
    }
}

bool TestLoop::run_app_loop(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The deadline is part of the condition, so the loop also ends when done never holds.
    const auto over = [&] { return done() || std::chrono::steady_clock::now() >= deadline; };
    if (native_ != nullptr && !over()) {
        native_->run(over);
    }
    return done();
}

}  // namespace tvk::test
