#include <tarvik/callbacks.h>
#include <tarvik/instance.h>
#include <tarvik/timer.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/instance.h"
#include "devcluster.h"
#include "util/alloc.h"
#include "util/hashset.h"

namespace {

// A test instance on the default select loop, with one socket watched for
// reading that never becomes ready. It stands in for the configuration
// connection, which a connected instance always watches.
class Timers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(tvk_create(&instance_, nullptr), TVK_SUCCESS);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, idle_), 0);
        tvk_io_opt_t *io = instance_->io;
        event_ = io->create_event(io);
        ASSERT_NE(event_, nullptr);
        io->update_event(io, static_cast<tvk_socket_t>(idle_[0]), event_, TVK_READ_EVENT, this,
                         [](tvk_socket_t, short, void *) { ADD_FAILURE() << "idle socket woke"; });
        // As after the first cluster map: a wait with nothing outstanding and
        // no timer returns at once.
        instance_->connected = true;
        tvk_set_error_callback(instance_, [](tvk_t, tvk_error_t error, const char *) {
            ADD_FAILURE() << "error reported: " << error;
        });
    }
    void TearDown() override {
        tvk_io_opt_t *io = instance_->io;
        io->destroy_event(io, event_);
        ::close(idle_[0]);
        ::close(idle_[1]);
        tvk_destroy(instance_);
    }

    unsigned live_timers() const { return hashset_num_items(instance_->timers); }

    tvk_t instance_ = nullptr;
    int idle_[2] = {-1, -1};
    void *event_ = nullptr;
};

// Counts the calls of a timer and runs an optional action inside them.
struct Probe {
    int calls = 0;
    tvk_timer_t last_timer = nullptr;
    std::function<void(tvk_timer_t, tvk_t)> action;
    static void fire(tvk_timer_t timer, tvk_t instance, const void *cookie) {
        auto *probe = static_cast<Probe *>(const_cast<void *>(cookie));
        ++probe->calls;
        probe->last_timer = timer;
        if (probe->action) {
            probe->action(timer, instance);
        }
    }
};

TEST_F(Timers, OneShotFiresOnceAndIsThenGone) {
    Probe probe;
    tvk_error_t error = TVK_GENERIC_ERROR;
    tvk_timer_t timer = tvk_timer_create(instance_, &probe, 0, 0, Probe::fire, &error);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(error, TVK_SUCCESS);
    EXPECT_EQ(live_timers(), 1u);

    // The timer alone keeps the wait running until it has fired.
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.last_timer, timer);
    EXPECT_EQ(live_timers(), 0u);
    EXPECT_FALSE(hashset_is_member(instance_->timers, timer));
    // Its handle is no longer live: destroying it does nothing.
    EXPECT_EQ(tvk_timer_destroy(instance_, timer), TVK_SUCCESS);
    // With nothing left the next wait returns at once.
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(probe.calls, 1);
}

TEST_F(Timers, PeriodicKeepsFiringUntilDestroyed) {
    Probe probe;
    probe.action = [&](tvk_timer_t timer, tvk_t instance) {
        if (probe.calls == 5) {
            EXPECT_EQ(tvk_timer_destroy(instance, timer), TVK_SUCCESS);
        }
    };
    ASSERT_NE(tvk_timer_create(instance_, &probe, 1000, 1, Probe::fire, nullptr), nullptr);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(probe.calls, 5);
    EXPECT_EQ(live_timers(), 0u);
}

TEST_F(Timers, TwoPeriodicTimersBothKeepFiring) {
    // The second one is stopped by the first, after both fired several times.
    Probe slow;
    Probe fast;
    tvk_timer_t fast_timer = tvk_timer_create(instance_, &fast, 500, 1, Probe::fire, nullptr);
    ASSERT_NE(fast_timer, nullptr);
    slow.action = [&](tvk_timer_t timer, tvk_t instance) {
        if (slow.calls == 3) {
            tvk_timer_destroy(instance, fast_timer);
            tvk_timer_destroy(instance, timer);
        }
    };
    ASSERT_NE(tvk_timer_create(instance_, &slow, 3000, 1, Probe::fire, nullptr), nullptr);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(slow.calls, 3);
    EXPECT_GE(fast.calls, 3);
    EXPECT_EQ(live_timers(), 0u);
}

TEST_F(Timers, OneShotDestroyedInsideItsCallbackIsReleasedOnce) {
    // The callback destroys its own timer (twice) and makes another one,
    // which must fire too: the handler must not take it for the old one.
    Probe first;
    Probe second;
    tvk_timer_t second_timer = nullptr;
    first.action = [&](tvk_timer_t timer, tvk_t instance) {
        EXPECT_EQ(tvk_timer_destroy(instance, timer), TVK_SUCCESS);
        EXPECT_EQ(tvk_timer_destroy(instance, timer), TVK_SUCCESS);
        second_timer = tvk_timer_create(instance, &second, 0, 0, Probe::fire, nullptr);
        EXPECT_NE(second_timer, nullptr);
    };
    ASSERT_NE(tvk_timer_create(instance_, &first, 0, 0, Probe::fire, nullptr), nullptr);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.last_timer, second_timer);
    EXPECT_EQ(live_timers(), 0u);
}

TEST_F(Timers, DestroyedBeforeItFiresNeverFires) {
    Probe probe;
    tvk_timer_t timer = tvk_timer_create(instance_, &probe, 0, 0, Probe::fire, nullptr);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(tvk_timer_destroy(instance_, timer), TVK_SUCCESS);
    EXPECT_EQ(live_timers(), 0u);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(probe.calls, 0);
}

TEST_F(Timers, SynchronousCreateReturnsAfterTheTimerFired) {
    tvk_behavior_set_syncmode(instance_, TVK_SYNCHRONOUS);
    Probe probe;
    tvk_error_t error = TVK_GENERIC_ERROR;
    tvk_timer_create(instance_, &probe, 100, 0, Probe::fire, &error);
    EXPECT_EQ(error, TVK_SUCCESS);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(live_timers(), 0u);
}

TEST_F(Timers, BadArgumentsLeaveNothingBehind) {
    Probe probe;
    tvk_error_t error = TVK_SUCCESS;
    const auto allocations = tvk::mem_allocation_count();
    EXPECT_EQ(tvk_timer_create(instance_, &probe, 0, 0, nullptr, &error), nullptr);
    EXPECT_EQ(error, TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(tvk::mem_allocation_count(), allocations);
    EXPECT_EQ(live_timers(), 0u);

    error = TVK_SUCCESS;
    EXPECT_EQ(tvk_timer_create(nullptr, &probe, 0, 0, Probe::fire, &error), nullptr);
    EXPECT_EQ(error, TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(tvk_timer_destroy(nullptr, nullptr), TVK_INVALID_ARGUMENTS);
    // A null error pointer is accepted.
    EXPECT_EQ(tvk_timer_create(instance_, &probe, 0, 0, nullptr, nullptr), nullptr);
}

TEST_F(Timers, AllocationFailuresAreReportedAndLeakNothing) {
    Probe probe;
    // Fail each allocation of a creation in turn until one gets through.
    tvk_timer_t timer = nullptr;
    int failures = 0;
    for (int n = 1; timer == nullptr && n < 10; ++n) {
        tvk_error_t error = TVK_SUCCESS;
        tvk::mem_fail_after(static_cast<std::uint64_t>(n));
        timer = tvk_timer_create(instance_, &probe, 0, 0, Probe::fire, &error);
        tvk::mem_fail_after(0);
        if (timer == nullptr) {
            ++failures;
            EXPECT_EQ(error, TVK_CLIENT_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_EQ(live_timers(), 0u) << "allocation " << n;
        }
    }
    ASSERT_NE(timer, nullptr);
    EXPECT_GE(failures, 2);  // the record and the I/O timer
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    EXPECT_EQ(probe.calls, 1);
}

TEST(TimersTeardown, DestroyReleasesLiveTimersWithoutCallingThem) {
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create(&instance, nullptr), TVK_SUCCESS);
    Probe probe;
    ASSERT_NE(tvk_timer_create(instance, &probe, 0, 0, Probe::fire, nullptr), nullptr);
    ASSERT_NE(tvk_timer_create(instance, &probe, 10, 1, Probe::fire, nullptr), nullptr);
    // The sanitizer build reports the records if they leak.
    tvk_destroy(instance);
    EXPECT_EQ(probe.calls, 0);
}

TEST(TimersOnAConnectedInstance, TimersAloneKeepTheWaitRunning) {
    // A bootstrapped instance with nothing outstanding: only its timers give
    // the wait something to wait for.
    tvk::test::DevclusterOptions options;
    options.nodes = 1;
    options.vbuckets = 4;
    options.replicas = 0;
    tvk::test::Devcluster cluster(options);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    const std::string host = cluster.manager_authority();
    tvk_create_options_t create{};
    create.version = 0;
    create.v.v0.host = host.c_str();
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create(&instance, &create), TVK_SUCCESS);
    ASSERT_EQ(tvk_connect(instance), TVK_SUCCESS);
    ASSERT_EQ(tvk_wait(instance), TVK_SUCCESS);
    ASSERT_EQ(tvk_get_num_nodes(instance), 1);

    Probe once;
    ASSERT_NE(tvk_timer_create(instance, &once, 20000, 0, Probe::fire, nullptr), nullptr);
    EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS);
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(hashset_num_items(instance->timers), 0u);

    Probe periodic;
    periodic.action = [&](tvk_timer_t timer, tvk_t owner) {
        if (periodic.calls == 3) {
            tvk_timer_destroy(owner, timer);
        }
    };
    ASSERT_NE(tvk_timer_create(instance, &periodic, 5000, 1, Probe::fire, nullptr), nullptr);
    EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS);
    EXPECT_EQ(periodic.calls, 3);
    EXPECT_EQ(hashset_num_items(instance->timers), 0u);
    EXPECT_EQ(once.calls, 1);
    tvk_destroy(instance);
}

}  // namespace
