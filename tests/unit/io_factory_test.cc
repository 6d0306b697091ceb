/*
 * Tests how I/O tables are created, filled and destroyed: which event loop an option selects,
 * which slots end up set, what a failed creation does to the out pointer and what destruction
 * releases. Successful creations go through two helpers, one that checks a fresh table slot by
 * slot and one that identifies its loop by comparing function pointers. The failure tests preset
 * the out pointer to a local sentinel, so that a pointer left alone can be told from one set to
 * null.
 */
#include <tarvik/io.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "util/alloc.h"

namespace {

// Returns void because ASSERT_NE needs that, and a failed assertion leaves only this helper, not
// the test that called it.
void expect_complete_table(const tvk_io_opt_t *io) {
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->version, 1);  // with the log slot, which only an instance fills in
    EXPECT_EQ(io->log, nullptr);
    EXPECT_EQ(io->destroy_with_instance, 0);
    EXPECT_EQ(io->plugin_handle, nullptr);
    EXPECT_NE(io->cookie, nullptr);
    EXPECT_NE(io->destructor, nullptr);
    // The slots have different signatures, so they are cast to one pointer type to fit a single
    // array. A failure prints the index in this order: slot 0 is socket, slot 7 is create_timer
    // and slot 16 is run_event_loop.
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

// Which loop a table runs, told by its loop slot.
enum class Loop { kSelect, kEpoll, kOther };

// Builds one reference table of each kind and compares run_event_loop with theirs, which works
// because tables of the same kind share that function. The references are destroyed here; the
// table passed in is only read and stays with the caller.
Loop loop_of(const tvk_io_opt_t *io) {
    tvk_io_opt_t *select = tvk_create_winsock_io_opts();
    tvk_io_opt_t *epoll = tvk_create_epoll_io_opts();
    const Loop loop = io->run_event_loop == select->run_event_loop  ? Loop::kSelect
                      : io->run_event_loop == epoll->run_event_loop ? Loop::kEpoll
                                                                    : Loop::kOther;
    tvk_destroy_io_ops(select);
    tvk_destroy_io_ops(epoll);
    return loop;
}

// The default is the epoll loop on Linux; the select loop stays selectable.
TEST(IoFactory, EveryTypeGivesItsLoop) {
    // Value initialisation leaves the version at 0, the one that goes with the v0 member set
    // below.
    tvk_create_io_ops_t winsock{};
    winsock.v.v0.type = TVK_IO_OPS_WINSOCK;
    tvk_create_io_ops_t by_default{};
    by_default.v.v0.type = TVK_IO_OPS_DEFAULT;
    tvk_create_io_ops_t epoll{};
    epoll.v.v0.type = TVK_IO_OPS_EPOLL;
    // The rows hold pointers to the option structs above, and the null row stands for a caller
    // that passes no options at all.
    const struct {
        const tvk_create_io_ops_t *options;
        Loop loop;
    } cases[] = {
        {nullptr, Loop::kEpoll},
        {&by_default, Loop::kEpoll},
        {&epoll, Loop::kEpoll},
        {&winsock, Loop::kSelect},
    };
    for (const auto &c : cases) {
        // The null row has no type to print, so it is traced as -1.
        SCOPED_TRACE(c.options == nullptr ? -1 : c.options->v.v0.type);
        tvk_io_opt_t *io = nullptr;
        ASSERT_EQ(tvk_create_io_ops(&io, c.options), TVK_SUCCESS);
        expect_complete_table(io);
        EXPECT_EQ(loop_of(io), c.loop);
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

// The socket slots that an adapter takes from the library are those of the
// built-in loops, and filling them touches no other slot.
TEST(IoFactory, PosixSocketSlotsFillOnlyTheSocketSlots) {
    tvk_io_opt_t *builtin = tvk_create_winsock_io_opts();
    ASSERT_NE(builtin, nullptr);
    // Starts zeroed so that a slot which was not filled reads as null below, while the cookie gets
    // a non-null address so that clearing or replacing it would show too.
    tvk_io_opt_t table{};
    int cookie = 0;
    table.cookie = &cookie;
    tvk_io_use_posix_sockets(&table);
    EXPECT_EQ(table.socket, builtin->socket);
    EXPECT_EQ(table.connect, builtin->connect);
    EXPECT_EQ(table.recv, builtin->recv);
    EXPECT_EQ(table.send, builtin->send);
    EXPECT_EQ(table.recvv, builtin->recvv);
    EXPECT_EQ(table.sendv, builtin->sendv);
    EXPECT_EQ(table.close, builtin->close);
    EXPECT_EQ(table.cookie, &cookie);
    EXPECT_EQ(table.create_event, nullptr);
    EXPECT_EQ(table.run_event_loop, nullptr);
    EXPECT_EQ(table.destructor, nullptr);
    // They work without any state of a loop: a refused connect is mapped.
    const tvk_socket_t sock = table.socket(&table, AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(sock, TVK_INVALID_SOCKET);
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET;
    nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    nowhere.sin_port = 0;  // port 0 is never listening
    int rc = table.connect(&table, sock, reinterpret_cast<sockaddr *>(&nowhere), sizeof nowhere);
    // A connect may still be in progress when the call returns, so it is repeated until it is
    // refused or succeeds. At most 100 retries with a pause of 1 ms each bound the wait to roughly
    // a tenth of a second plus the calls; an unexpected success ends the loop and fails the check
    // of rc.
    for (int tries = 0; rc != 0 && table.error != TVK_IO_ECONNREFUSED && tries < 100; ++tries) {
        usleep(1000);
        rc = table.connect(&table, sock, reinterpret_cast<sockaddr *>(&nowhere), sizeof nowhere);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(table.error, TVK_IO_ECONNREFUSED);
    table.close(&table, sock);
    tvk_io_use_posix_sockets(nullptr);  // ignored
    tvk_destroy_io_ops(builtin);
}

TEST(IoFactory, RefusedOptionsLeaveTheOutArgumentAlone) {
    struct Case {
        int version;
        int type;
        tvk_error_t expected;
    };
    // Each row breaks one thing: the first two pair an accepted type with a wrong version, the
    // others keep version 0 and vary the type. That ties each error code to its own cause.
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
        // Set again for each row, so that a write caused by one row cannot affect the next.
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
        // With nth at 2 the first allocation succeeds, so the failing creation has something to
        // give back.
        tvk::mem_fail_after(nth);
        EXPECT_EQ(tvk_create_io_ops(&io, nullptr), TVK_CLIENT_OUT_OF_MEMORY) << nth;
        tvk::mem_fail_after(0);
        // Unlike refused options, a failed allocation does overwrite the out pointer, with null.
        EXPECT_EQ(io, nullptr);
        tvk::mem_fail_after(nth);
        EXPECT_EQ(tvk_create_winsock_io_opts(), nullptr) << nth;
        tvk::mem_fail_after(0);
    }
}

// At namespace scope because the destructor slot takes a plain function, which cannot carry a
// counter of its own.
int destructor_calls = 0;
void counting_destructor(tvk_io_opt_t *) {
    ++destructor_calls;
}

TEST(IoFactory, DestroyCallsTheDestructorWhenThereIsOne) {
    EXPECT_EQ(tvk_destroy_io_ops(nullptr), TVK_SUCCESS);
    // The table lives on the stack, so destroying it must not free the table itself; without a
    // destructor the call just reports success.
    tvk_io_opt_t table{};
    EXPECT_EQ(tvk_destroy_io_ops(&table), TVK_SUCCESS);
    table.destructor = counting_destructor;
    // Reset here so that the count covers the next call alone, even when the test is repeated in
    // one process.
    destructor_calls = 0;
    EXPECT_EQ(tvk_destroy_io_ops(&table), TVK_SUCCESS);
    EXPECT_EQ(destructor_calls, 1);
}

TEST(IoFactory, DestructorReleasesRecordsLeftBehind) {
    // Leak checking in the sanitizer build turns a leftover record into a
    // failure of this test.
    tvk_io_opt_t *io = tvk_create_winsock_io_opts();
    ASSERT_NE(io, nullptr);
    // The returned pointers are dropped on purpose, which leaves 70 events and 70 timers, 140
    // records, that only the table's destructor can still release.
    for (int ii = 0; ii < 70; ++ii) {
        ASSERT_NE(io->create_event(io), nullptr);
        ASSERT_NE(io->create_timer(io), nullptr);
    }
    EXPECT_EQ(tvk_destroy_io_ops(io), TVK_SUCCESS);
}

}  // namespace
