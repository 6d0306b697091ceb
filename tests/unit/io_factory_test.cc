#include <tarvik/io.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "util/alloc.h"

namespace {

void expect_complete_table(const tvk_io_opt_t *io) {
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->version, 1);  // with the log slot, which only an instance fills in
    EXPECT_EQ(io->log, nullptr);
    EXPECT_EQ(io->destroy_with_instance, 0);
    EXPECT_EQ(io->plugin_handle, nullptr);
    EXPECT_NE(io->cookie, nullptr);
    EXPECT_NE(io->destructor, nullptr);
    const void *slots[] = {
        reinterpret_cast<const void *>(io->socket),
        reinterpret_cast<const void *>(io->connect),
        reinterpret_cast<const void *>(io->recv),
        reinterpret_cast<const void *>(io->send),
        reinterpret_cast<const void *>(io->recvv),
        reinterpret_cast<const void *>(io->sendv),
        reinterpret_cast<const void *>(io->close),
        reinterpret_cast<const void *>(io->create_timer),
        reinterpret_cast<const void *>(io->destroy_timer),
        reinterpret_cast<const void *>(io->delete_timer),
        reinterpret_cast<const void *>(io->update_timer),
        reinterpret_cast<const void *>(io->create_event),
        reinterpret_cast<const void *>(io->destroy_event),
        reinterpret_cast<const void *>(io->update_event),
        reinterpret_cast<const void *>(io->delete_event),
        reinterpret_cast<const void *>(io->stop_event_loop),
        reinterpret_cast<const void *>(io->run_event_loop),
    };
    for (std::size_t ii = 0; ii < sizeof slots / sizeof slots[0]; ++ii) {
        EXPECT_NE(slots[ii], nullptr) << "slot " << ii;
    }
}

TEST(IoFactory, DefaultAndWinsockTypesGiveTheSelectLoop) {
    tvk_create_io_ops_t winsock{};
    winsock.v.v0.type = TVK_IO_OPS_WINSOCK;
    tvk_create_io_ops_t by_default{};
    by_default.v.v0.type = TVK_IO_OPS_DEFAULT;
    const tvk_create_io_ops_t *choices[] = {nullptr, &by_default, &winsock};
    for (const tvk_create_io_ops_t *options : choices) {
        tvk_io_opt_t *io = nullptr;
        ASSERT_EQ(tvk_create_io_ops(&io, options), TVK_SUCCESS);
        expect_complete_table(io);
        // It works: a timer and an event can be made and released.
        void *timer = io->create_timer(io);
        void *event = io->create_event(io);
        EXPECT_NE(timer, nullptr);
        EXPECT_NE(event, nullptr);
        io->destroy_event(io, event);
        io->destroy_timer(io, timer);
        // With nothing watched the loop returns at once.
        io->run_event_loop(io);
        EXPECT_EQ(tvk_destroy_io_ops(io), TVK_SUCCESS);
    }
}

TEST(IoFactory, RefusedOptionsLeaveTheOutArgumentAlone) {
    struct Case {
        int version;
        int type;
        tvk_error_t expected;
    };
    const Case cases[] = {
        {1, TVK_IO_OPS_DEFAULT, TVK_INVALID_ARGUMENTS},
        {-1, TVK_IO_OPS_WINSOCK, TVK_INVALID_ARGUMENTS},
        {0, 0, TVK_NOT_SUPPORTED},
        {0, 2, TVK_NOT_SUPPORTED},
        {0, 4, TVK_NOT_SUPPORTED},
        {0, -1, TVK_NOT_SUPPORTED},
    };
    tvk_io_opt_t sentinel{};
    for (const Case &c : cases) {
        tvk_create_io_ops_t options{};
        options.version = c.version;
        options.v.v0.type = c.type;
        tvk_io_opt_t *io = &sentinel;
        EXPECT_EQ(tvk_create_io_ops(&io, &options), c.expected) << c.version << "/" << c.type;
        EXPECT_EQ(io, &sentinel);
    }
    EXPECT_EQ(tvk_create_io_ops(nullptr, nullptr), TVK_INVALID_ARGUMENTS);
}

TEST(IoFactory, AllocationFailureGivesClientOutOfMemory) {
    // The table and its state are the two allocations; failing either one
    // reports the failure and leaves nothing allocated.
    for (std::uint64_t nth : {1u, 2u}) {
        tvk_io_opt_t sentinel{};
        tvk_io_opt_t *io = &sentinel;
        tvk::mem_fail_after(nth);
        EXPECT_EQ(tvk_create_io_ops(&io, nullptr), TVK_CLIENT_OUT_OF_MEMORY) << nth;
        tvk::mem_fail_after(0);
        EXPECT_EQ(io, nullptr);
        tvk::mem_fail_after(nth);
        EXPECT_EQ(tvk_create_winsock_io_opts(), nullptr) << nth;
        tvk::mem_fail_after(0);
    }
}

int destructor_calls = 0;
void counting_destructor(tvk_io_opt_t *) {
    ++destructor_calls;
}

TEST(IoFactory, DestroyCallsTheDestructorWhenThereIsOne) {
    EXPECT_EQ(tvk_destroy_io_ops(nullptr), TVK_SUCCESS);
    tvk_io_opt_t table{};
    EXPECT_EQ(tvk_destroy_io_ops(&table), TVK_SUCCESS);
    table.destructor = counting_destructor;
    destructor_calls = 0;
    EXPECT_EQ(tvk_destroy_io_ops(&table), TVK_SUCCESS);
    EXPECT_EQ(destructor_calls, 1);
}

TEST(IoFactory, DestructorReleasesRecordsLeftBehind) {
    // Leak checking in the sanitizer build turns a leftover record into a
    // failure of this test.
    tvk_io_opt_t *io = tvk_create_winsock_io_opts();
    ASSERT_NE(io, nullptr);
    for (int ii = 0; ii < 70; ++ii) {
        ASSERT_NE(io->create_event(io), nullptr);
        ASSERT_NE(io->create_timer(io), nullptr);
    }
    EXPECT_EQ(tvk_destroy_io_ops(io), TVK_SUCCESS);
}

}  // namespace
