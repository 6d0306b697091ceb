#include <tarvik/tarvik.h>

#include <gtest/gtest.h>

#include "conn/server.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/wait.h"
#include "fake_io.h"
#include "util/alloc.h"
#include "util/ringbuffer.h"

namespace {

using tvk::test::FakeIo;

class WaitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tvk_create_options_t options{};
        options.version = 0;
        options.v.v0.host = "127.0.0.1";
        options.v.v0.io = io_.table();
        ASSERT_EQ(tvk_create(&instance_, &options), TVK_SUCCESS);
    }
    void TearDown() override {
        // The token is no real timer or request: the instance must not see it.
        hashset_remove(instance_->timers, &token_);
        hashset_remove(instance_->http_requests, &token_);
        tvk_destroy(instance_);
    }

    FakeIo io_;
    tvk_t instance_ = nullptr;
    // Stands for a live user timer or an HTTP request in flight.
    int token_ = 0;
};

TEST_F(WaitTest, RunsTheLoopUntilTheFirstMapArrives) {
    int waiting_inside = -1;
    io_.on_run = [&] {
        waiting_inside = tvk_is_waiting(instance_);
        // What installing the first map does once nothing is outstanding.
        instance_->connected = true;
        tvk_stop_if_idle(instance_);
    };
    EXPECT_EQ(tvk_is_waiting(instance_), 0);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(io_.run_calls, 1);
    EXPECT_EQ(io_.stop_calls, 1);
    EXPECT_EQ(waiting_inside, 1);
    EXPECT_EQ(tvk_is_waiting(instance_), 0);
}

TEST_F(WaitTest, ConnectedAndIdleReturnsWithoutRunningTheLoop) {
    instance_->connected = true;
    instance_->last_error = TVK_NETWORK_ERROR;  // from before the wait
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(io_.run_calls, 0);
    EXPECT_EQ(tvk_is_waiting(instance_), 0);
}

TEST_F(WaitTest, DefaultErrorCallbackStopsTheWait) {
    io_.on_run = [&] {
        tvk_raise_error(instance_, TVK_CONNECTION_FAILURE, "Connection failed: refused");
        EXPECT_TRUE(io_.stopped);
        EXPECT_EQ(tvk_is_waiting(instance_), 0);
    };
    EXPECT_EQ(tvk_wait(instance_), TVK_CONNECTION_FAILURE);
    EXPECT_EQ(io_.stop_calls, 1);
    EXPECT_EQ(tvk_get_last_error(instance_), TVK_CONNECTION_FAILURE);
}

TEST_F(WaitTest, LoopThatReturnsOnItsOwnLeavesNoWaitBehind) {
    // Nothing stops this loop: it returns because nothing was watched.
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(io_.stop_calls, 0);
    EXPECT_EQ(tvk_is_waiting(instance_), 0);
    // A later wait must run the loop again rather than return at once.
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(io_.run_calls, 2);
}

TEST_F(WaitTest, WaitsDoNotNest) {
    tvk_error_t inner = TVK_SUCCESS;
    io_.on_run = [&] {
        tvk_raise_error(instance_, TVK_SUCCESS, nullptr);
        instance_->last_error = TVK_TIMED_OUT;  // reported earlier in this wait
        inner = tvk_wait(instance_);
        EXPECT_EQ(tvk_is_waiting(instance_), 1) << "the inner wait must not end the outer";
        tvk_breakout(instance_);
    };
    EXPECT_EQ(tvk_wait(instance_), TVK_TIMED_OUT);
    EXPECT_EQ(inner, TVK_TIMED_OUT);
    EXPECT_EQ(io_.run_calls, 1);
}

TEST_F(WaitTest, BreakoutOnlyActsInsideAWait) {
    tvk_breakout(instance_);
    EXPECT_EQ(io_.stop_calls, 0);
    io_.on_run = [&] {
        tvk_breakout(instance_);
        EXPECT_EQ(tvk_is_waiting(instance_), 0);
        tvk_breakout(instance_);  // a second one finds no wait
    };
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(io_.stop_calls, 1);
}

TEST_F(WaitTest, LiveTimerKeepsTheWaitRunning) {
    instance_->connected = true;
    ASSERT_EQ(hashset_add(instance_->timers, &token_), 1);
    io_.on_run = [&] {
        tvk_stop_if_idle(instance_);
        EXPECT_FALSE(io_.stopped) << "a live timer keeps the loop running";
        EXPECT_EQ(tvk_is_waiting(instance_), 1);
        hashset_remove(instance_->timers, &token_);  // the timer is destroyed
        tvk_stop_if_idle(instance_);
        EXPECT_TRUE(io_.stopped);
    };
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(io_.run_calls, 1) << "a live timer alone is reason to run the loop";
}

TEST_F(WaitTest, HttpRequestInFlightIsOutstandingWork) {
    instance_->connected = true;
    EXPECT_FALSE(tvk_work_outstanding(instance_));
    ASSERT_EQ(hashset_add(instance_->http_requests, &token_), 1);
    EXPECT_TRUE(tvk_work_outstanding(instance_));
    io_.on_run = [&] {
        tvk_stop_if_idle(instance_);
        EXPECT_FALSE(io_.stopped);
        hashset_remove(instance_->http_requests, &token_);
        tvk_stop_if_idle(instance_);
        EXPECT_TRUE(io_.stopped);
    };
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(io_.run_calls, 1);
}

TEST_F(WaitTest, QueuedCommandsOnAnyRecordAreOutstandingWork) {
    struct Case {
        const char *name;
        ringbuffer_t tvk_server_t::*buffer;
        int connected;
        bool outstanding;
    };
    const Case cases[] = {
        {"cmd_log", &tvk_server_t::cmd_log, 1, true},
        {"pending_cookies", &tvk_server_t::pending_cookies, 0, true},
        // Not connected, the log holds the pending packets and an
        // authentication exchange, which is no command.
        {"cmd_log before connecting", &tvk_server_t::cmd_log, 0, false},
        {"output before connecting", &tvk_server_t::output, 0, false},
        // The unwritten end of a request whose command was failed.
        {"output", &tvk_server_t::output, 1, false},
        // Bytes of an answer that came too late, or of one that never ended.
        {"input", &tvk_server_t::input, 1, false},
        {"input before connecting", &tvk_server_t::input, 0, false},
        // Cookies never exist without their packets in cmd_log.
        {"output_cookies", &tvk_server_t::output_cookies, 1, false},
    };
    auto *records = static_cast<tvk_server_t *>(tvk::mem_calloc(2, sizeof(tvk_server_t)));
    ASSERT_NE(records, nullptr);
    tvk_server_t *servers[] = {&records[0], &records[1]};
    instance_->servers = servers;
    instance_->nservers = 2;
    for (const Case &c : cases) {
        // The second record holds the bytes, so every record is looked at.
        records[1].connected = c.connected;
        ringbuffer_t *buffer = &(records[1].*c.buffer);
        ASSERT_EQ(ringbuffer_ensure_capacity(buffer, 1), 1);
        ASSERT_EQ(ringbuffer_write(buffer, "x", 1), 1u);
        EXPECT_EQ(tvk_work_outstanding(instance_), c.outstanding) << c.name;
        ringbuffer_destruct(buffer);
        EXPECT_FALSE(tvk_work_outstanding(instance_)) << c.name;
    }
    records[0].http_requests = hashset_create();
    ASSERT_NE(records[0].http_requests, nullptr);
    EXPECT_FALSE(tvk_work_outstanding(instance_));
    ASSERT_EQ(hashset_add(records[0].http_requests, &token_), 1);
    EXPECT_TRUE(tvk_work_outstanding(instance_)) << "a view request in flight";
    hashset_destroy(records[0].http_requests);

    // The records were built by hand; the instance must not tear them down.
    instance_->servers = nullptr;
    instance_->nservers = 0;
    tvk::mem_free(records);
}

TEST_F(WaitTest, StopIfIdleOutsideAWaitDoesNothing) {
    tvk_stop_if_idle(instance_);
    EXPECT_EQ(io_.stop_calls, 0);
}

}  // namespace
