// The built-in I/O tables on real loopback sockets: what every loop must do
// (EveryLoop, for the select and the epoll loop) and what only the select
// loop promises (SelectLoop: its order of visits and its pass counter).
#include <tarvik/diagnostics.h>
#include <tarvik/io.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/io/win32/plugin-win32.h"
#include "plugins/io/win32/socket_layer.h"
#include "util/alloc.h"
#include "util/gethrtime.h"

namespace {

using Callback = std::function<void(tvk_socket_t, short)>;

void trampoline(tvk_socket_t sock, short which, void *cb_data) {
    (*static_cast<Callback *>(cb_data))(sock, which);
}

int fd_of(tvk_socket_t sock) {
    return static_cast<int>(sock);
}

// One TCP connection on loopback: `ours` made through the table, `peer` the
// accepted end driven directly by the test.
struct Pair {
    tvk_socket_t ours;
    int peer;
};

// What the table reported through its log slot, level and message.
using Logged = std::vector<std::pair<int, std::string>>;

void log_into(tvk_io_opt_t *iops, int level, const char *message) {
    static_cast<Logged *>(iops->log_context)->emplace_back(level, message);
}

class SelectLoop : public ::testing::Test {
  protected:
    virtual tvk_io_opt_t *make_table() { return tvk_create_winsock_io_opts(); }

    void SetUp() override {
        io = make_table();
        ASSERT_NE(io, nullptr);
        ASSERT_EQ(io->version, 1);
        io->log = log_into;
        io->log_context = &logged;
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 512), 0);
        socklen_t len = sizeof address;
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &len), 0);
    }

    void TearDown() override {
        stop_watchdog();
        for (void *event : events) {
            io->destroy_event(io, event);
        }
        for (void *timer : timers) {
            io->destroy_timer(io, timer);
        }
        for (int fd : fds) {
            ::close(fd);
        }
        ::close(listener);
        tvk_destroy_io_ops(io);
    }

    select_loop_state_t *state() { return static_cast<select_loop_state_t *>(io->cookie); }
    // The select loop's state, or null for another loop.
    virtual select_loop_state_t *select_state() { return state(); }

    Pair connect_pair() {
        const tvk_socket_t ours = io->socket(io, AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(ours, TVK_INVALID_SOCKET);
        fds.push_back(fd_of(ours));
        const int rc =
            io->connect(io, ours, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        if (rc != 0) {
            EXPECT_EQ(io->error, TVK_IO_EINPROGRESS);
        }
        const int peer = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(peer, 0);
        fds.push_back(peer);
        pollfd writable{fd_of(ours), POLLOUT, 0};
        EXPECT_EQ(::poll(&writable, 1, -1), 1);
        return {ours, peer};
    }

    // Blocks until `sock` has something to read (or an error), outside the
    // loop under test.
    static void wait_readable(int fd) {
        pollfd readable{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, -1), 1);
    }

    Callback *keep(Callback callback) {
        callbacks.push_back(std::move(callback));
        return &callbacks.back();
    }

    void *watch(tvk_socket_t sock, short flags, Callback callback) {
        void *event = io->create_event(io);
        EXPECT_NE(event, nullptr);
        events.push_back(event);
        io->update_event(io, sock, event, flags, keep(std::move(callback)), trampoline);
        return event;
    }

    void *arm(uint32_t usec, Callback callback) {
        void *timer = io->create_timer(io);
        EXPECT_NE(timer, nullptr);
        timers.push_back(timer);
        io->update_timer(io, timer, usec, keep(std::move(callback)), trampoline);
        return timer;
    }

    // The test forgets a record that a handler destroyed.
    void forget_event(void *event) { std::erase(events, event); }
    void forget_timer(void *timer) { std::erase(timers, timer); }

    // Wakes the loop after `delay` by making a watched socket readable; its
    // handler stops the loop. A loop that would otherwise wait for ever
    // therefore ends, and the test reports whether the wake-up was needed.
    void start_watchdog(std::chrono::milliseconds delay) {
        watchdog_quit = false;
        woken = false;
        const Pair pair = connect_pair();
        watch(pair.ours, TVK_READ_EVENT, [this](tvk_socket_t, short) {
            woken = true;
            io->stop_event_loop(io);
        });
        watchdog = std::thread([this, delay, peer = pair.peer] {
            std::unique_lock<std::mutex> lock(watchdog_mutex);
            if (!watchdog_cv.wait_for(lock, delay, [this] { return watchdog_quit; })) {
                EXPECT_EQ(::send(peer, "!", 1, MSG_NOSIGNAL), 1);
            }
        });
    }

    void stop_watchdog() {
        if (watchdog.joinable()) {
            {
                std::lock_guard<std::mutex> lock(watchdog_mutex);
                watchdog_quit = true;
            }
            watchdog_cv.notify_all();
            watchdog.join();
        }
    }

    tvk_io_opt_t *io = nullptr;
    Logged logged;
    int listener = -1;
    sockaddr_in address{};
    std::vector<int> fds;
    std::vector<void *> events;
    std::vector<void *> timers;
    std::deque<Callback> callbacks;

    std::thread watchdog;
    std::mutex watchdog_mutex;
    std::condition_variable watchdog_cv;
    bool watchdog_quit = false;
    bool woken = false;
};

class EveryLoop : public SelectLoop, public ::testing::WithParamInterface<std::string> {
  protected:
    tvk_io_opt_t *make_table() override {
        return GetParam() == "epoll" ? tvk_create_epoll_io_opts() : tvk_create_winsock_io_opts();
    }
    select_loop_state_t *select_state() override {
        return GetParam() == "select" ? state() : nullptr;
    }
};

class EpollLoop : public SelectLoop {
  protected:
    tvk_io_opt_t *make_table() override { return tvk_create_epoll_io_opts(); }
    select_loop_state_t *select_state() override { return nullptr; }
};

INSTANTIATE_TEST_SUITE_P(Builtin, EveryLoop, ::testing::Values("select", "epoll"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

// --- socket operations ----------------------------------------------------

TEST_P(EveryLoop, SocketIsNonBlockingNoDelayAndNotInherited) {
    const tvk_socket_t sock = io->socket(io, AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(sock, TVK_INVALID_SOCKET);
    fds.push_back(fd_of(sock));
    EXPECT_TRUE(::fcntl(fd_of(sock), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd_of(sock), F_GETFD) & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd_of(sock), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
}

TEST_P(EveryLoop, SocketFailureGivesInvalidSocketAndError) {
    struct Case {
        int protocol;
        Logged logged;  // codes without a value of their own are reported
    };
    const Case cases[] = {
        {12345, {}},
        {IPPROTO_UDP, {{TVK_LOG_WARN, "socket error code 10043 taken for \"Invalid argument\""}}}};
    for (const Case &c : cases) {
        io->error = 0;
        logged.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(io->socket(io, AF_INET, SOCK_STREAM, c.protocol), TVK_INVALID_SOCKET);
        std::fflush(stdout);
        std::fflush(stderr);
        // Both standard streams are the application's: reports go to the log slot.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.protocol;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.protocol;
        EXPECT_EQ(logged, c.logged) << c.protocol;
        EXPECT_EQ(io->error, TVK_IO_EINVAL) << c.protocol;
    }
}

TEST_P(EveryLoop, TableWithoutLogSlotReportsNothing) {
    for (int version : {0, 1}) {
        io->version = version;
        io->log = version == 0 ? log_into : nullptr;
        logged.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(io->socket(io, AF_INET, SOCK_STREAM, IPPROTO_UDP), TVK_INVALID_SOCKET);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << version;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << version;
        EXPECT_TRUE(logged.empty()) << version;
    }
}

TEST_P(EveryLoop, RefusedConnectGivesConnectionRefused) {
    // A bound socket that does not listen refuses connections, and holding it
    // keeps the port from being taken meanwhile.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(closed, 0);
    fds.push_back(closed);
    sockaddr_in target = address;
    target.sin_port = 0;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr *>(&target), sizeof target), 0);
    socklen_t len = sizeof target;
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr *>(&target), &len), 0);

    const tvk_socket_t sock = io->socket(io, AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(sock, TVK_INVALID_SOCKET);
    fds.push_back(fd_of(sock));
    const auto *name = reinterpret_cast<const sockaddr *>(&target);
    ASSERT_EQ(io->connect(io, sock, name, sizeof target), -1);
    int final_error = io->error;
    if (final_error == TVK_IO_EINPROGRESS) {
        // As the connection layer does: repeat the call on write readiness.
        void *event = nullptr;
        event = watch(sock, TVK_WRITE_EVENT, [&](tvk_socket_t s, short which) {
            EXPECT_EQ(which & TVK_WRITE_EVENT, TVK_WRITE_EVENT);
            EXPECT_EQ(io->connect(io, s, name, sizeof target), -1);
            final_error = io->error;
            io->delete_event(io, s, event);
        });
        io->run_event_loop(io);
    }
    EXPECT_EQ(final_error, TVK_IO_ECONNREFUSED);
}

TEST_P(EveryLoop, RepeatedConnectReportsConnected) {
    const tvk_socket_t sock = io->socket(io, AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(sock, TVK_INVALID_SOCKET);
    fds.push_back(fd_of(sock));
    const auto *name = reinterpret_cast<const sockaddr *>(&address);
    ASSERT_EQ(io->connect(io, sock, name, sizeof address), -1);
    EXPECT_EQ(io->error, TVK_IO_EINPROGRESS);
    void *event = nullptr;
    int second = 0;
    event = watch(sock, TVK_WRITE_EVENT, [&](tvk_socket_t s, short) {
        second = io->connect(io, s, name, sizeof address);
        io->delete_event(io, s, event);
    });
    io->run_event_loop(io);
    // The call that sees the connection made may succeed; any later one
    // reports the socket as connected.
    if (second != 0) {
        EXPECT_EQ(io->error, TVK_IO_EISCONN);
    }
    EXPECT_EQ(io->connect(io, sock, name, sizeof address), -1);
    EXPECT_EQ(io->error, TVK_IO_EISCONN);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    fds.push_back(peer);
}

TEST_P(EveryLoop, UnreachableAddressKeepsItsOwnCode) {
    const tvk_socket_t sock = io->socket(io, AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(sock, TVK_INVALID_SOCKET);
    fds.push_back(fd_of(sock));
    sockaddr_in6 other{};
    other.sin6_family = AF_INET6;
    other.sin6_addr = in6addr_loopback;
    other.sin6_port = address.sin_port;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = io->connect(io, sock, reinterpret_cast<sockaddr *>(&other), sizeof other);
    std::fflush(stdout);
    std::fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rc, -1);
    // One of the codes a connect takes for "try the next address".
    EXPECT_EQ(io->error, TVK_IO_EAFNOSUPPORT);
    EXPECT_TRUE(logged.empty());
}

TEST_P(EveryLoop, ResetPeerGivesZeroWithConnectionReset) {
    for (bool vectored : {false, true}) {
        SCOPED_TRACE(vectored);
        const Pair pair = connect_pair();
        const linger abort_close{1, 0};
        ASSERT_EQ(::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close),
                  0);
        std::erase(fds, pair.peer);
        ::close(pair.peer);  // sends a reset
        wait_readable(fd_of(pair.ours));
        char buffer[16];
        tvk_iovec_t iov[2] = {{buffer, 8}, {buffer + 8, 8}};
        io->error = 0;
        const tvk_ssize_t got = vectored ? io->recvv(io, pair.ours, iov, 2)
                                         : io->recv(io, pair.ours, buffer, sizeof buffer, 0);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(io->error, TVK_IO_ECONNRESET);
    }
}

TEST_P(EveryLoop, OrderlyCloseGivesZeroAndLeavesTheError) {
    const Pair pair = connect_pair();
    std::erase(fds, pair.peer);
    ::close(pair.peer);
    wait_readable(fd_of(pair.ours));
    char buffer[16];
    io->error = -7;
    EXPECT_EQ(io->recv(io, pair.ours, buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(io->error, -7);
}

TEST_P(EveryLoop, WouldBlockReadAndWrite) {
    const Pair pair = connect_pair();
    char buffer[16];
    tvk_iovec_t iov[2] = {{buffer, 8}, {buffer + 8, 8}};
    io->error = 0;
    EXPECT_EQ(io->recv(io, pair.ours, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(io->error, TVK_IO_EWOULDBLOCK);
    io->error = 0;
    EXPECT_EQ(io->recvv(io, pair.ours, iov, 2), -1);
    EXPECT_EQ(io->error, TVK_IO_EWOULDBLOCK);

    // Nobody reads the peer: the send buffers fill until a send would block.
    std::vector<char> chunk(64 * 1024, 'x');
    tvk_iovec_t out[2] = {{chunk.data(), chunk.size() / 2},
                          {chunk.data() + chunk.size() / 2, chunk.size() / 2}};
    tvk_ssize_t sent = 0;
    for (int ii = 0; ii < 10000 && sent >= 0; ++ii) {
        sent = io->sendv(io, pair.ours, out, 2);
    }
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(io->error, TVK_IO_EWOULDBLOCK);
}

TEST_P(EveryLoop, TwoSegmentsTravelInOrder) {
    const Pair pair = connect_pair();
    char first[] = "abc";
    char second[] = "defg";
    tvk_iovec_t out[2] = {{first, 3}, {second, 4}};
    EXPECT_EQ(io->sendv(io, pair.ours, out, 2), 7);
    char received[8] = {};
    ASSERT_EQ(::recv(pair.peer, received, 7, MSG_WAITALL), 7);
    EXPECT_STREQ(received, "abcdefg");

    ASSERT_EQ(::send(pair.peer, "0123456789", 10, 0), 10);
    wait_readable(fd_of(pair.ours));
    char head[4];
    char tail[10];
    tvk_iovec_t in[2] = {{head, sizeof head}, {tail, sizeof tail}};
    ASSERT_EQ(io->recvv(io, pair.ours, in, 2), 10);
    EXPECT_EQ(std::string(head, 4), "0123");
    EXPECT_EQ(std::string(tail, 6), "456789");

    // An empty second segment is not used.
    char one[] = "xyz";
    tvk_iovec_t single[2] = {{one, 3}, {nullptr, 0}};
    EXPECT_EQ(io->sendv(io, pair.ours, single, 2), 3);
    EXPECT_EQ(io->send(io, pair.ours, "!", 1, 0), 1);
    wait_readable(pair.peer);
    char echo[8] = {};
    ASSERT_EQ(::recv(pair.peer, echo, 4, MSG_WAITALL), 4);
    EXPECT_STREQ(echo, "xyz!");
}

TEST_P(EveryLoop, TwoSegmentSlotsRefuseOtherCounts) {
    const Pair pair = connect_pair();
    char buffer[8];
    tvk_iovec_t iov[3] = {{buffer, 4}, {buffer + 4, 4}, {buffer, 0}};
    for (size_t count : {0u, 1u, 3u}) {
        io->error = 0;
        EXPECT_EQ(io->recvv(io, pair.ours, iov, count), -1) << count;
        EXPECT_EQ(io->error, TVK_IO_EINVAL);
        io->error = 0;
        EXPECT_EQ(io->sendv(io, pair.ours, iov, count), -1) << count;
        EXPECT_EQ(io->error, TVK_IO_EINVAL);
    }
}

TEST_P(EveryLoop, SendToAClosedPeerRaisesNoSignal) {
    const Pair pair = connect_pair();
    std::erase(fds, pair.peer);
    ::close(pair.peer);
    // The first sends may still be accepted; once the peer's reset arrives a
    // send fails. Without the no-signal flag that send would kill the test.
    tvk_ssize_t sent = 0;
    for (int ii = 0; ii < 1000 && sent >= 0; ++ii) {
        sent = io->send(io, pair.ours, "data", 4, 0);
        if (sent >= 0) {
            ::usleep(1000);
        }
    }
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(io->error, TVK_IO_ECONNRESET);
}

// --- the loop -------------------------------------------------------------

// Events that watch nothing and timers that cannot fire any more leave the
// loop nothing to wait for.
TEST_P(EveryLoop, NothingWatchedAndNoTimerToFireReturnsAtOnce) {
    int fired = 0;
    void *disarmed = arm(0, [&](tvk_socket_t, short) { ++fired; });
    io->delete_timer(io, disarmed);
    void *idle = io->create_event(io);
    ASSERT_NE(idle, nullptr);
    events.push_back(idle);
    const Pair pair = connect_pair();
    void *deleted = watch(pair.ours, TVK_READ_EVENT, [](tvk_socket_t, short) {});
    io->delete_event(io, pair.ours, deleted);
    io->run_event_loop(io);
    EXPECT_EQ(fired, 0);
    if (select_state() != nullptr) {
        EXPECT_EQ(select_state()->running, 0);
    }
}

// With no socket watched, an armed timer alone keeps the loop until it has
// fired: a wait that only a user timer holds must see it fire. Left armed
// after firing, it holds the loop no longer.
TEST_P(EveryLoop, ArmedTimerAloneKeepsTheLoopUntilItHasFired) {
    int fired = 0;
    arm(20000, [&](tvk_socket_t, short) { ++fired; });
    const auto start = std::chrono::steady_clock::now();
    io->run_event_loop(io);
    EXPECT_EQ(fired, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    if (select_state() != nullptr) {
        EXPECT_EQ(select_state()->running, 0);
    }
    io->run_event_loop(io);
    EXPECT_EQ(fired, 1);
}

TEST_F(SelectLoop, TwoEventsOnOneSocketBothFire) {
    const Pair pair = connect_pair();
    ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
    wait_readable(fd_of(pair.ours));
    struct Call {
        short which;
        unsigned int entered;
    };
    std::vector<Call> first;
    std::vector<Call> second;
    void *a = nullptr;
    void *b = nullptr;
    a = watch(pair.ours, TVK_READ_EVENT, [&](tvk_socket_t s, short which) {
        first.push_back({which, state()->readfds.count});
        io->delete_event(io, s, a);
    });
    b = watch(pair.ours, TVK_READ_EVENT, [&](tvk_socket_t s, short which) {
        second.push_back({which, state()->readfds.count});
        io->delete_event(io, s, b);
    });
    io->run_event_loop(io);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].which, TVK_READ_EVENT);
    EXPECT_EQ(second[0].which, TVK_READ_EVENT);
    // The socket was entered once in the read set.
    EXPECT_EQ(first[0].entered, 1u);
}

TEST_F(SelectLoop, EventsAreVisitedNewestFirst) {
    std::vector<int> order;
    for (int ii = 0; ii < 3; ++ii) {
        const Pair pair = connect_pair();
        ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
        wait_readable(fd_of(pair.ours));
        watch(pair.ours, TVK_READ_EVENT, [&, ii](tvk_socket_t, short) {
            order.push_back(ii);
            io->stop_event_loop(io);
        });
    }
    io->run_event_loop(io);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST_P(EveryLoop, StopLetsThePassFinish) {
    std::vector<int> calls(3, 0);
    for (int ii = 0; ii < 3; ++ii) {
        const Pair pair = connect_pair();
        ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
        wait_readable(fd_of(pair.ours));
        // Nobody reads, so every pass would call every handler again.
        watch(pair.ours, TVK_READ_EVENT, [&, ii](tvk_socket_t, short) {
            ++calls[ii];
            if (ii == 2) {
                io->stop_event_loop(io);  // the first one visited
            }
        });
    }
    io->run_event_loop(io);
    EXPECT_EQ(calls, (std::vector<int>{1, 1, 1}));
    if (select_state() != nullptr) {
        EXPECT_EQ(select_state()->passes, 1u);
    }
}

// A handler destroys the record visited next, or its own: the pass goes on
// with the remaining records and never touches the destroyed one.
TEST_F(SelectLoop, HandlerDestroyingTheNextEventOrItself) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own);
        std::vector<int> calls(3, 0);
        std::vector<void *> made(3);
        for (int ii = 0; ii < 3; ++ii) {
            const Pair pair = connect_pair();
            ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
            wait_readable(fd_of(pair.ours));
            made[ii] = watch(pair.ours, TVK_READ_EVENT, [&, ii, own](tvk_socket_t s, short) {
                ++calls[ii];
                if (ii == 2) {
                    void *victim = own ? made[2] : made[1];
                    if (!own) {
                        io->delete_event(io, s, made[2]);
                    }
                    io->destroy_event(io, victim);
                    forget_event(victim);
                } else {
                    io->delete_event(io, s, made[ii]);
                }
            });
        }
        io->run_event_loop(io);  // ends once nothing is watched
        EXPECT_EQ(calls[2], 1);
        EXPECT_EQ(calls[1], own ? 1 : 0);
        EXPECT_EQ(calls[0], 1);
        for (void *event : made) {
            if (std::find(events.begin(), events.end(), event) != events.end()) {
                io->destroy_event(io, event);
                forget_event(event);
            }
        }
    }
}

TEST_F(SelectLoop, TimerHandlerDestroyingTheNextTimerOrItself) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own);
        start_watchdog(std::chrono::seconds(10));
        std::vector<int> calls(3, 0);
        std::vector<void *> made(3);
        for (int ii = 0; ii < 3; ++ii) {
            made[ii] = arm(0, [&, ii, own](tvk_socket_t, short) {
                ++calls[ii];
                if (ii == 2) {
                    void *victim = own ? made[2] : made[1];
                    io->destroy_timer(io, victim);
                    forget_timer(victim);
                } else if (ii == 0) {
                    io->stop_event_loop(io);
                }
            });
        }
        io->run_event_loop(io);
        stop_watchdog();
        EXPECT_FALSE(woken);
        EXPECT_EQ(calls[2], 1);
        EXPECT_EQ(calls[1], own ? 1 : 0);
        EXPECT_EQ(calls[0], 1);
    }
}

TEST_P(EveryLoop, DisarmedTimerNeverFires) {
    start_watchdog(std::chrono::seconds(10));
    int disarmed_calls = 0;
    int stopper_calls = 0;
    void *disarmed = arm(0, [&](tvk_socket_t, short) { ++disarmed_calls; });
    io->delete_timer(io, disarmed);
    arm(2000, [&](tvk_socket_t, short) {
        ++stopper_calls;
        io->stop_event_loop(io);
    });
    io->run_event_loop(io);
    EXPECT_FALSE(woken);
    EXPECT_EQ(stopper_calls, 1);
    EXPECT_EQ(disarmed_calls, 0);
}

// More watched sockets than the set capacity constant: every one of them is
// entered and served in the same pass.
TEST_P(EveryLoop, HundredWatchedSocketsAreAllServedInOnePass) {
    constexpr int kSockets = 100;
    std::vector<int> served(kSockets, 0);
    for (int ii = 0; ii < kSockets; ++ii) {
        const Pair pair = connect_pair();
        ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
        wait_readable(fd_of(pair.ours));
        watch(pair.ours, TVK_READ_EVENT, [&, ii](tvk_socket_t s, short which) {
            char byte;
            EXPECT_EQ(which, TVK_READ_EVENT);
            EXPECT_EQ(io->recv(io, s, &byte, 1, 0), 1);
            ++served[ii];
            io->stop_event_loop(io);
        });
    }
    io->run_event_loop(io);
    if (select_state() != nullptr) {
        EXPECT_EQ(select_state()->passes, 1u);
    }
    EXPECT_EQ(served, std::vector<int>(kSockets, 1));
}

TEST_P(EveryLoop, DescriptorAboveTheFdSetLimitIsServed) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
        limit.rlim_cur = 2048;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, 2048u) << "the descriptor limit is too low for this test";
    const Pair pair = connect_pair();
    const int high = ::fcntl(fd_of(pair.ours), F_DUPFD_CLOEXEC, FD_SETSIZE + 100);
    ASSERT_GE(high, FD_SETSIZE + 100);
    fds.push_back(high);
    ASSERT_EQ(::send(pair.peer, "hi", 2, 0), 2);
    std::string got;
    void *event = nullptr;
    event = watch(static_cast<tvk_socket_t>(high), TVK_READ_EVENT, [&](tvk_socket_t s, short) {
        char buffer[8];
        const tvk_ssize_t n = io->recv(io, s, buffer, sizeof buffer, 0);
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        }
        if (got.size() >= 2) {
            io->delete_event(io, s, event);
        }
    });
    io->run_event_loop(io);
    EXPECT_EQ(got, "hi");
}

// A timer that is already due when the loop computes its wait, with only idle
// sockets watched, fires without any socket activity.
TEST_P(EveryLoop, DueTimerDoesNotWaitForSockets) {
    struct Case {
        const char *name;
        uint32_t usec;
        bool expire_before_running;
    };
    const Case cases[] = {{"armed for 0 us", 0, false},
                          {"expired before the loop ran", 1000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_watchdog(std::chrono::seconds(10));
        int fired = 0;
        void *timer = arm(c.usec, [&](tvk_socket_t sock, short which) {
            EXPECT_EQ(sock, TVK_INVALID_SOCKET);
            EXPECT_EQ(which, 0);
            ++fired;
            io->stop_event_loop(io);
        });
        if (c.expire_before_running) {
            const timespec pause{0, 3 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        io->run_event_loop(io);
        stop_watchdog();
        EXPECT_FALSE(woken) << "the loop waited for a socket although a timer was due";
        EXPECT_EQ(fired, 1);
        io->destroy_timer(io, timer);
        forget_timer(timer);
    }
}

// Sockets that are ready in every pass do not hold a due timer back.
TEST_P(EveryLoop, DueTimerFiresWhileSocketsStayReady) {
    const Pair pair = connect_pair();
    int passes = 0;
    bool gave_up = false;
    watch(pair.ours, TVK_WRITE_EVENT, [&](tvk_socket_t, short) {
        if (++passes > 100000) {
            gave_up = true;
            io->stop_event_loop(io);
        }
    });
    int fired = 0;
    arm(0, [&](tvk_socket_t, short) {
        ++fired;
        io->stop_event_loop(io);
    });
    io->run_event_loop(io);
    EXPECT_FALSE(gave_up);
    EXPECT_EQ(fired, 1);
}

// A timer left armed after it fired fires once per expiry: neither again on
// every later pass nor by making every later wait zero.
TEST_F(SelectLoop, TimerLeftArmedAfterFiringFiresOnce) {
    {
        SCOPED_TRACE("busy sockets");
        const Pair pair = connect_pair();
        int passes = 0;
        void *writer = nullptr;
        writer = watch(pair.ours, TVK_WRITE_EVENT, [&](tvk_socket_t s, short) {
            if (++passes == 1000) {
                io->delete_event(io, s, writer);
            }
        });
        int fired = 0;
        void *timer = arm(0, [&](tvk_socket_t, short) { ++fired; });
        io->run_event_loop(io);
        EXPECT_EQ(passes, 1000);
        EXPECT_EQ(fired, 1);
        io->destroy_timer(io, timer);
        forget_timer(timer);
    }
    {
        SCOPED_TRACE("idle sockets");
        // The loop is woken after 50 ms; a busy loop would run thousands of
        // passes by then, a sound one two or three.
        start_watchdog(std::chrono::milliseconds(50));
        int fired = 0;
        arm(0, [&](tvk_socket_t, short) { ++fired; });
        const unsigned long before = state()->passes;
        io->run_event_loop(io);
        EXPECT_TRUE(woken);
        EXPECT_EQ(fired, 1);
        EXPECT_LE(state()->passes - before, 3u);
    }
}

TEST_P(EveryLoop, RearmedTimerFiresAgain) {
    start_watchdog(std::chrono::seconds(10));
    int fired = 0;
    void *timer = nullptr;
    Callback *again = keep(nullptr);
    *again = [&](tvk_socket_t, short) {
        if (++fired == 3) {
            io->stop_event_loop(io);
        } else {
            io->update_timer(io, timer, 0, again, trampoline);
        }
    };
    timer = io->create_timer(io);
    ASSERT_NE(timer, nullptr);
    timers.push_back(timer);
    io->update_timer(io, timer, 0, again, trampoline);
    io->run_event_loop(io);
    EXPECT_FALSE(woken);
    EXPECT_EQ(fired, 3);
}

TEST_P(EveryLoop, NoAllocationInsideThePasses) {
    for (int ii = 0; ii < 100; ++ii) {
        watch(connect_pair().ours, TVK_READ_EVENT, [](tvk_socket_t, short) {});
    }
    // One busy socket and a timer that fires and is re-armed in every pass;
    // the handlers call the slots that a connection calls on each event.
    const Pair active = connect_pair();
    void *timer = io->create_timer(io);
    ASSERT_NE(timer, nullptr);
    timers.push_back(timer);
    int ticks = 0;
    Callback *tick = keep([&](tvk_socket_t, short) { ++ticks; });
    io->update_timer(io, timer, 0, tick, trampoline);
    void *busy = io->create_event(io);
    ASSERT_NE(busy, nullptr);
    events.push_back(busy);
    int passes = 0;
    Callback *on_busy = keep(nullptr);
    *on_busy = [&](tvk_socket_t s, short) {
        char buffer[4];
        EXPECT_EQ(io->recv(io, s, buffer, sizeof buffer, 0), -1);  // would block
        io->update_event(io, s, busy, TVK_WRITE_EVENT, on_busy, trampoline);
        io->update_timer(io, timer, 0, tick, trampoline);
        if (++passes == 500) {
            io->stop_event_loop(io);
        }
    };
    io->update_event(io, active.ours, busy, TVK_WRITE_EVENT, on_busy, trampoline);

    const std::uint64_t before = tvk::mem_allocation_count();
    io->run_event_loop(io);
    EXPECT_EQ(tvk::mem_allocation_count(), before);
    EXPECT_EQ(passes, 500);
    EXPECT_GT(ticks, 0);
}

TEST_F(SelectLoop, SelectFailureIsReportedAndEndsTheLoop) {
    int calls = 0;
    watch(static_cast<tvk_socket_t>(100000), TVK_READ_EVENT, [&](tvk_socket_t, short) { ++calls; });
    testing::internal::CaptureStderr();
    io->run_event_loop(io);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(logged, (Logged{{TVK_LOG_ERROR, "select() failed; the event loop stops"}}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(state()->running, 0);
}

// The first handler of a pass destroys every other event, those of sockets
// that are ready in the same pass and one of its own socket included: none of
// them is called, and the pass touches none of them again.
TEST_P(EveryLoop, HandlerDestroyingEveryOtherReadyEvent) {
    std::vector<void *> made;
    int calls = 0;
    auto handler = [&](tvk_socket_t, short) {
        ++calls;
        for (void *event : made) {
            io->destroy_event(io, event);
            forget_event(event);
        }
        made.clear();
    };
    for (int ii = 0; ii < 3; ++ii) {
        const Pair pair = connect_pair();
        ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
        wait_readable(fd_of(pair.ours));
        made.push_back(watch(pair.ours, TVK_READ_EVENT, handler));
        if (ii == 0) {
            made.push_back(watch(pair.ours, TVK_READ_EVENT, handler));
        }
    }
    io->run_event_loop(io);  // ends once nothing is watched
    EXPECT_EQ(calls, 1);
}

// A descriptor number comes back for a new socket after the old one was
// closed under a deleted event: the new socket's event is served, also after
// the old event is destroyed.
TEST_P(EveryLoop, DescriptorNumberReusedByANewSocketIsServed) {
    const Pair old_pair = connect_pair();
    void *old_event = watch(old_pair.ours, TVK_READ_EVENT, [](tvk_socket_t, short) {});
    io->delete_event(io, old_pair.ours, old_event);
    std::erase(fds, fd_of(old_pair.ours));
    io->close(io, old_pair.ours);
    const Pair pair = connect_pair();
    ASSERT_EQ(pair.ours, old_pair.ours) << "the descriptor number was not reused";
    int served = 0;
    void *event = io->create_event(io);
    ASSERT_NE(event, nullptr);
    events.push_back(event);
    Callback *on_read = keep([&](tvk_socket_t s, short) {
        char byte;
        EXPECT_EQ(io->recv(io, s, &byte, 1, 0), 1);
        ++served;
        io->delete_event(io, s, event);
        io->stop_event_loop(io);
    });
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
        io->update_event(io, pair.ours, event, TVK_READ_EVENT, on_read, trampoline);
        start_watchdog(std::chrono::seconds(10));
        io->run_event_loop(io);
        stop_watchdog();
        EXPECT_FALSE(woken);
        EXPECT_EQ(served, round);
        if (round == 1) {
            io->destroy_event(io, old_event);
            forget_event(old_event);
        }
    }
}

// Timers armed in scrambled order, some disarmed or re-armed by the handlers
// of others: each one still armed fires exactly once, never before its
// delay, and the loop ends when none is left to fire.
TEST_P(EveryLoop, ScrambledTimersFireOnceAndNeverEarly) {
    constexpr int kTimers = 40;
    std::vector<void *> made(kTimers);
    std::vector<int> fired(kTimers, 0);
    std::vector<std::uint32_t> delay(kTimers);
    std::vector<hrtime_t> armed_at(kTimers);
    std::vector<bool> disarmed(kTimers, false);
    std::vector<Callback *> handlers(kTimers);
    std::mt19937 random(7);
    for (int ii = 0; ii < kTimers; ++ii) {
        delay[ii] = static_cast<std::uint32_t>(random() % 20000);
        armed_at[ii] = gethrtime();
        made[ii] = arm(delay[ii], [&, ii](tvk_socket_t, short) {
            EXPECT_GE(gethrtime() - armed_at[ii], std::uint64_t{delay[ii]} * 1000) << ii;
            ++fired[ii];
            // Every fifth timer disarms the next one that has not fired yet,
            // every seventh re-arms the one after it for 1 ms from now.
            const int next = (ii + 1) % kTimers;
            if (ii % 5 == 0 && fired[next] == 0) {
                io->delete_timer(io, made[next]);
                disarmed[next] = true;
            } else if (ii % 7 == 0 && !disarmed[next]) {
                delay[next] = 1000;
                armed_at[next] = gethrtime();
                fired[next] = 0;
                io->update_timer(io, made[next], delay[next], handlers[next], trampoline);
            }
        });
        handlers[ii] = &callbacks.back();
    }
    start_watchdog(std::chrono::seconds(10));
    // The watchdog's event keeps the loop; it is stopped once every armed
    // timer has fired, by the check below on a short timer.
    void *check = nullptr;
    Callback *poll_done = keep(nullptr);
    *poll_done = [&](tvk_socket_t, short) {
        bool done = true;
        for (int ii = 0; ii < kTimers; ++ii) {
            done = done && (disarmed[ii] || fired[ii] == 1);
        }
        if (done) {
            io->stop_event_loop(io);
        } else {
            io->update_timer(io, check, 5000, poll_done, trampoline);
        }
    };
    check = io->create_timer(io);
    timers.push_back(check);
    io->update_timer(io, check, 5000, poll_done, trampoline);
    io->run_event_loop(io);
    stop_watchdog();
    EXPECT_FALSE(woken);
    int left = 0;
    for (int ii = 0; ii < kTimers; ++ii) {
        EXPECT_EQ(fired[ii], disarmed[ii] ? 0 : 1) << ii;
        left += disarmed[ii] ? 0 : 1;
    }
    EXPECT_GT(left, kTimers / 2);
}

// The epoll loop keeps its armed timers ordered by expiry: timers that are
// all due when a pass begins fire in that order, whatever order they were
// armed, disarmed and re-armed in.
TEST_F(EpollLoop, DueTimersFireInTheOrderOfTheirExpiry) {
    constexpr int kTimers = 60;
    std::vector<void *> made(kTimers);
    std::vector<hrtime_t> expiry(kTimers);
    std::vector<int> order;
    std::mt19937 random(11);
    for (int ii = 0; ii < kTimers; ++ii) {
        made[ii] = arm(0, [&order, ii](tvk_socket_t, short) { order.push_back(ii); });
    }
    std::vector<Callback *> handlers;
    for (Callback &callback : callbacks) {
        handlers.push_back(&callback);
    }
    // Re-armed in scrambled order with scrambled delays; every third one is
    // disarmed again and so leaves the middle of the order.
    std::vector<int> scrambled(kTimers);
    for (int ii = 0; ii < kTimers; ++ii) {
        scrambled[ii] = ii;
    }
    std::shuffle(scrambled.begin(), scrambled.end(), random);
    std::vector<int> expected;
    for (int ii : scrambled) {
        const auto usec = static_cast<std::uint32_t>(random() % 3000);
        expiry[ii] = gethrtime() + std::uint64_t{usec} * 1000;
        io->update_timer(io, made[ii], usec, handlers[ii], trampoline);
    }
    for (int ii = 0; ii < kTimers; ii += 3) {
        io->delete_timer(io, made[ii]);
    }
    for (int ii = 0; ii < kTimers; ++ii) {
        if (ii % 3 != 0) {
            expected.push_back(ii);
        }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return expiry[a] < expiry[b]; });
    const timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
    io->run_event_loop(io);  // ends once every armed timer has fired
    EXPECT_EQ(order, expected);
}

// The library cannot act on a failed update_event, so watching a socket
// never allocates: with every allocation refused, a new socket's event is
// still served, also one of a descriptor number far above those seen before.
TEST_F(EpollLoop, WatchingASocketNeedsNoAllocation) {
    const Pair pair = connect_pair();
    const int high = ::fcntl(fd_of(pair.ours), F_DUPFD_CLOEXEC, 900);
    ASSERT_GE(high, 900);
    fds.push_back(high);
    ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
    void *event = io->create_event(io);
    ASSERT_NE(event, nullptr);
    events.push_back(event);
    int served = 0;
    Callback *on_read = keep([&](tvk_socket_t s, short) {
        ++served;
        io->delete_event(io, s, event);
    });
    tvk::mem_fail_after(1);
    const int rc = io->update_event(io, static_cast<tvk_socket_t>(high), event, TVK_READ_EVENT,
                                    on_read, trampoline);
    tvk::mem_fail_after(0);
    EXPECT_EQ(rc, 0);
    io->run_event_loop(io);  // ends once nothing is watched
    EXPECT_EQ(served, 1);
}

// A watch asked for no descriptor (a record whose socket is already closed)
// is refused, also a second time, when the event no longer has a descriptor
// of its own: it once indexed the descriptor table at -1.
TEST_F(EpollLoop, WatchWithoutADescriptorIsRefused) {
    const Pair pair = connect_pair();
    void *event = io->create_event(io);
    ASSERT_NE(event, nullptr);
    events.push_back(event);
    Callback *never = keep([](tvk_socket_t, short) { ADD_FAILURE() << "nothing is watched"; });
    ASSERT_EQ(io->update_event(io, pair.ours, event, TVK_READ_EVENT, never, trampoline), 0);
    EXPECT_EQ(io->update_event(io, TVK_INVALID_SOCKET, event, TVK_RW_EVENT, never, trampoline), -1);
    EXPECT_EQ(io->update_event(io, TVK_INVALID_SOCKET, event, TVK_RW_EVENT, never, trampoline), -1);
    ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
    io->run_event_loop(io);  // returns at once: nothing is watched
}

// The first event reserves the read set, the write set and the poll entries,
// then allocates its record: whichever allocation fails, the call gives null,
// and a later event still gets room in every set.
TEST_F(SelectLoop, CreateSlotsReportExhaustedMemory) {
    tvk::mem_fail_after(1);
    EXPECT_EQ(io->create_timer(io), nullptr);
    for (std::uint64_t nth = 1; nth <= 4; ++nth) {
        tvk_io_opt_t *table = tvk_create_winsock_io_opts();
        ASSERT_NE(table, nullptr);
        auto *fresh = static_cast<select_loop_state_t *>(table->cookie);
        tvk::mem_fail_after(nth);
        EXPECT_EQ(table->create_event(table), nullptr) << nth;
        tvk::mem_fail_after(0);
        EXPECT_EQ(fresh->nevents, 0u);
        void *event = table->create_event(table);
        ASSERT_NE(event, nullptr);
        EXPECT_GE(fresh->readfds.capacity, 1u);
        EXPECT_GE(fresh->writefds.capacity, 1u);
        EXPECT_GE(fresh->scratch.capacity, 2u);
        table->destroy_event(table, event);
        tvk_destroy_io_ops(table);
    }
    const Pair pair = connect_pair();
    ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
    wait_readable(fd_of(pair.ours));
    int calls = 0;
    void *event = nullptr;
    event = watch(pair.ours, TVK_RW_EVENT, [&](tvk_socket_t s, short which) {
        EXPECT_EQ(which, TVK_RW_EVENT);
        ++calls;
        io->delete_event(io, s, event);
    });
    io->run_event_loop(io);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(state()->nevents, 1u);
    EXPECT_GE(state()->readfds.capacity, 1u);
    EXPECT_GE(state()->writefds.capacity, 1u);
}

// Events and timers made and destroyed in interleaved orders, with passes in
// between: after every step both lists hold exactly the live records, newest
// first, linked the same way in both directions, and a pass visits every live
// event and fires every live timer once, newest first, and nothing destroyed.
TEST_F(SelectLoop, RecordListsFollowAModelUnderInterleavedCreateDestroyAndPasses) {
    // 'e' / 't' make an event / a timer; 'E' / 'T' destroy the live one at
    // position `at` in order of making (negative: from the newest end);
    // 'p' runs one pass with every live event watching a writable socket and
    // every live timer due.
    struct Step {
        char op;
        int at = 0;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    auto repeat = [](std::vector<Step> steps, int times) {
        std::vector<Step> out;
        for (int ii = 0; ii < times; ++ii) {
            out.insert(out.end(), steps.begin(), steps.end());
        }
        return out;
    };
    auto concat = [](std::initializer_list<std::vector<Step>> parts) {
        std::vector<Step> out;
        for (const auto &part : parts) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    std::vector<Step> random_steps;
    std::mt19937 random(11);
    for (int ii = 0; ii < 600; ++ii) {
        const char ops[] = {'e', 'e', 't', 't', 'E', 'T', 'p'};
        random_steps.push_back({ops[random() % 7], static_cast<int>(random() % 9) - 4});
    }
    const Case cases[] = {
        {"oldest first",
         concat({repeat({{'e'}, {'t'}}, 5), {{'p'}}, repeat({{'E', 0}, {'T', 0}, {'p'}}, 4)})},
        {"newest first",
         concat({repeat({{'e'}, {'t'}}, 5), {{'p'}}, repeat({{'E', -1}, {'T', -1}, {'p'}}, 4)})},
        {"middle, then the ends",
         concat({repeat({{'e'}, {'t'}}, 5),
                 {{'E', 2}, {'T', 2}, {'p'}, {'E', 0}, {'T', -1}, {'p'}, {'E', -1}, {'T', 0}}})},
        {"made again after all were destroyed",
         concat({repeat({{'e'}, {'t'}}, 3),
                 repeat({{'E', 0}, {'T', -1}}, 3),
                 {{'e'}, {'t'}, {'p'}, {'e'}, {'t'}, {'E', 0}, {'T', 0}, {'p'}}})},
        {"made between destroys",
         concat({{{'e'}, {'e'}, {'t'}, {'t'}},
                 repeat({{'e'}, {'E', 1}, {'t'}, {'T', 0}, {'p'}, {'e'}, {'t'}}, 4)})},
        {"random", random_steps},
    };
    const Pair pair = connect_pair();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<void *> live_events;  // in order of making
        std::vector<void *> live_timers;
        auto position = [](const std::vector<void *> &live, int at) {
            return at >= 0 ? static_cast<std::size_t>(at) % live.size()
                           : live.size() - 1 - static_cast<std::size_t>(-at - 1) % live.size();
        };
        auto check_lists = [&] {
            std::vector<void *> forward;
            const select_event_t *last_event = nullptr;
            for (const select_event_t *e = state()->events; e != nullptr; e = e->next) {
                ASSERT_EQ(e->prev, last_event);
                forward.push_back(const_cast<select_event_t *>(e));
                last_event = e;
            }
            EXPECT_EQ(forward, std::vector<void *>(live_events.rbegin(), live_events.rend()));
            EXPECT_EQ(state()->nevents, live_events.size());
            forward.clear();
            const select_timer_t *last_timer = nullptr;
            for (const select_timer_t *t = state()->timers; t != nullptr; t = t->next) {
                ASSERT_EQ(t->prev, last_timer);
                forward.push_back(const_cast<select_timer_t *>(t));
                last_timer = t;
            }
            EXPECT_EQ(forward, std::vector<void *>(live_timers.rbegin(), live_timers.rend()));
        };
        for (std::size_t n = 0; n < c.steps.size(); ++n) {
            SCOPED_TRACE(n);
            const Step step = c.steps[n];
            switch (step.op) {
                case 'e':
                    live_events.push_back(io->create_event(io));
                    ASSERT_NE(live_events.back(), nullptr);
                    break;
                case 't':
                    live_timers.push_back(io->create_timer(io));
                    ASSERT_NE(live_timers.back(), nullptr);
                    break;
                case 'E':
                    if (!live_events.empty()) {
                        const auto it = live_events.begin() + position(live_events, step.at);
                        io->destroy_event(io, *it);
                        live_events.erase(it);
                    }
                    break;
                case 'T':
                    if (!live_timers.empty()) {
                        const auto it = live_timers.begin() + position(live_timers, step.at);
                        io->destroy_timer(io, *it);
                        live_timers.erase(it);
                    }
                    break;
                case 'p': {
                    if (live_events.empty()) {
                        break;  // the loop does not run on timers alone
                    }
                    std::vector<void *> visited;
                    std::vector<void *> fired;
                    std::vector<Callback *> handlers;
                    for (void *event : live_events) {
                        Callback *on_event = keep([&, event](tvk_socket_t, short) {
                            visited.push_back(event);
                            io->stop_event_loop(io);
                        });
                        io->update_event(io, pair.ours, event, TVK_WRITE_EVENT, on_event,
                                         trampoline);
                    }
                    for (void *timer : live_timers) {
                        Callback *on_timer =
                            keep([&, timer](tvk_socket_t, short) { fired.push_back(timer); });
                        io->update_timer(io, timer, 0, on_timer, trampoline);
                    }
                    // An expiry strictly in the past, whatever the clock's step.
                    const hrtime_t armed = gethrtime();
                    while (gethrtime() == armed) {
                    }
                    const unsigned long passes = state()->passes;
                    io->run_event_loop(io);
                    EXPECT_EQ(state()->passes, passes + 1);
                    EXPECT_EQ(visited,
                              std::vector<void *>(live_events.rbegin(), live_events.rend()));
                    EXPECT_EQ(fired, std::vector<void *>(live_timers.rbegin(), live_timers.rend()));
                    for (void *event : live_events) {
                        io->delete_event(io, pair.ours, event);
                    }
                    for (void *timer : live_timers) {
                        io->delete_timer(io, timer);
                    }
                    break;
                }
            }
            check_lists();
            if (HasFatalFailure()) {
                return;
            }
        }
        for (void *event : live_events) {
            io->destroy_event(io, event);
        }
        for (void *timer : live_timers) {
            io->destroy_timer(io, timer);
        }
    }
}

// --- the socket layer on its own ----------------------------------------

TEST(SocketLayer, StartupAcceptsVersionsUpToTwoTwo) {
    namespace sl = tvk::socket_layer;
    EXPECT_EQ(sl::startup(2, 0), 0);
    EXPECT_EQ(sl::startup(2, 2), 0);
    EXPECT_EQ(sl::startup(1, 1), 0);
    EXPECT_EQ(sl::startup(2, 3), sl::kVersionNotSupported);
    EXPECT_EQ(sl::startup(3, 0), sl::kVersionNotSupported);
}

TEST(SocketLayer, SelectChecksItsArguments) {
    namespace sl = tvk::socket_layer;
    sl::socket_set_t readfds{};
    ASSERT_EQ(sl::reserve_set(&readfds, 4), 0);
    sl::select_scratch_t scratch{};
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(sl::add_to_set(&readfds, static_cast<tvk_socket_t>(pair[0])));
    EXPECT_TRUE(sl::add_to_set(&readfds, static_cast<tvk_socket_t>(pair[0])));
    EXPECT_EQ(readfds.count, 1u);

    const timeval zero{0, 0};
    EXPECT_EQ(sl::select(&readfds, nullptr, nullptr, &zero, &scratch), -1);
    EXPECT_EQ(sl::last_error(), sl::kInvalidArgument);
    ASSERT_EQ(sl::reserve_scratch(&scratch, 4), 0);
    EXPECT_EQ(sl::select(&readfds, nullptr, nullptr, &zero, &scratch), 0);
    EXPECT_EQ(readfds.count, 0u);

    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_TRUE(sl::add_to_set(&readfds, static_cast<tvk_socket_t>(pair[0])));
    EXPECT_TRUE(sl::add_to_set(&readfds, static_cast<tvk_socket_t>(pair[1])));
    EXPECT_EQ(sl::select(&readfds, nullptr, nullptr, nullptr, &scratch), 1);
    ASSERT_EQ(readfds.count, 1u);
    EXPECT_EQ(readfds.array[0], static_cast<tvk_socket_t>(pair[0]));

    // A full set refuses another socket.
    for (int fd : {10, 11, 12}) {
        EXPECT_TRUE(sl::add_to_set(&readfds, static_cast<tvk_socket_t>(fd)));
    }
    EXPECT_FALSE(sl::add_to_set(&readfds, static_cast<tvk_socket_t>(13)));
    EXPECT_EQ(readfds.count, 4u);

    ::close(pair[0]);
    ::close(pair[1]);
    sl::release_set(&readfds);
    sl::release_scratch(&scratch);
}

// Membership answers come from an index that is emptied by a generation
// count, never by clearing: check it against a model over many passes, with
// growth while the set holds members and a generation counter that wraps.
TEST(SocketLayer, MembershipFollowsAModelAcrossPassesGrowthAndWrap) {
    namespace sl = tvk::socket_layer;
    sl::socket_set_t set{};
    ASSERT_EQ(sl::reserve_set(&set, 64), 0);
    std::mt19937 random(7);
    std::set<tvk_socket_t> model;
    for (int pass = 0; pass < 400; ++pass) {
        if (pass == 100) {
            set.generation = UINT_MAX - 3;  // the wrap comes a few passes later
        }
        sl::zero_set(&set);
        model.clear();
        const unsigned int adds = random() % (set.capacity + 8);
        for (unsigned int ii = 0; ii < adds; ++ii) {
            const auto sock = static_cast<tvk_socket_t>(random() % 300);
            const bool fits = model.count(sock) != 0 || model.size() < set.capacity;
            ASSERT_EQ(sl::add_to_set(&set, sock), fits) << "pass " << pass;
            if (fits) {
                model.insert(sock);
            }
            if (pass == 200 && ii == adds / 2) {
                ASSERT_EQ(sl::reserve_set(&set, 200), 0);  // grows with members in it
            }
        }
        ASSERT_EQ(set.count, model.size());
        for (tvk_socket_t sock = 0; sock < 300; ++sock) {
            ASSERT_EQ(sl::set_contains(&set, sock), model.count(sock) != 0)
                << "pass " << pass << " socket " << sock;
        }
    }
    sl::release_set(&set);
}

}  // namespace
