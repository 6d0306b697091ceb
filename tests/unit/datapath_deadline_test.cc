// The operation timeout as the application sees it: every command ends within
// its own timeout from when it was queued, whatever else the record does
// meanwhile (a steady stream of sends, waits in slices, a connection being
// made); a connection whose node stays silent is replaced; and reconnecting
// to a node that cannot be reached goes through the event loop with a
// growing delay.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "datapath_helpers.h"
#include "operation_recorder.h"

namespace tvk::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTimeoutUsec = 100 * 1000;

// Stops the wait under way when it fires: an application waiting in slices.
void break_out(tvk_timer_t, tvk_t instance, const void *) {
    tvk_breakout(instance);
}

// Runs the loop for about `usec`, or until nothing is left to wait for.
void wait_slice(tvk_t instance, std::uint32_t usec) {
    tvk_timer_t timer = tvk_timer_create(instance, nullptr, usec, 0, break_out, nullptr);
    ASSERT_NE(timer, nullptr);
    tvk_wait(instance);
    tvk_timer_destroy(instance, timer);
}

// A stream of gets to a node that never answers, one every slice; the
// stream lasts 15 timeouts. Each get must have ended (TVK_TIMED_OUT) within
// five timeouts' worth of slices from when it was queued: with a timer that
// any send or wait re-arms, none ends before the stream stops.
struct StreamCase {
    const char *name;
    // true: one tvk_wait per slice; false: one wait over the whole stream,
    // a periodic timer queuing the gets.
    bool waits_in_slices;
};

class DatapathDeadline : public ::testing::TestWithParam<StreamCase> {};

struct Stream {
    Nodes *nodes = nullptr;
    int slices = 0;
    static constexpr int kSlices = 30;
    static constexpr std::uint32_t kSliceUsec = kTimeoutUsec / 2;
    // The slice in which each get was queued, and in which it ended.
    std::map<const void *, int> queued;
    std::vector<int> cookies = std::vector<int>(kSlices);

    void queue_one() {
        const void *cookie = &cookies[static_cast<std::size_t>(slices)];
        queued[cookie] = slices;
        nodes->dp().get("k" + std::to_string(slices), cookie);
        ++slices;
    }
};

void stream_tick(tvk_timer_t timer, tvk_t instance, const void *cookie) {
    auto *stream = static_cast<Stream *>(const_cast<void *>(cookie));
    stream->queue_one();
    if (stream->slices == Stream::kSlices) {
        tvk_timer_destroy(instance, timer);
    }
}

TEST_P(DatapathDeadline, EveryCommandOfAStreamEndsWithinItsTimeout) {
    Nodes nodes;
    tvk_set_timeout(nodes.instance(), kTimeoutUsec);
    Stream stream;
    stream.nodes = &nodes;
    // The slice in which each cookie got its callback, seen from the test.
    std::map<const void *, int> ended;
    const auto note_ended = [&] {
        for (const CallbackRecord &call : nodes.dp().calls()) {
            ended.emplace(call.cookie, stream.slices);
        }
    };
    if (GetParam().waits_in_slices) {
        for (int i = 0; i < Stream::kSlices; ++i) {
            stream.queue_one();
            wait_slice(nodes.instance(), Stream::kSliceUsec);
            note_ended();
        }
    } else {
        // The gets are queued from a periodic timer; the test looks at the
        // calls once the stream is over, by the slice recorded in each.
        tvk_timer_t timer = tvk_timer_create(nodes.instance(), &stream, Stream::kSliceUsec, 1,
                                             stream_tick, nullptr);
        ASSERT_NE(timer, nullptr);
        struct Watch {
            Stream *stream;
            DatapathInstance *dp;
            std::map<const void *, int> *ended;
        } watch{&stream, &nodes.dp(), &ended};
        tvk_timer_t observer = tvk_timer_create(
            nodes.instance(), &watch, Stream::kSliceUsec / 5, 1,
            [](tvk_timer_t self, tvk_t instance, const void *cookie) {
                auto *w = static_cast<Watch *>(const_cast<void *>(cookie));
                for (const CallbackRecord &call : w->dp->calls()) {
                    w->ended->emplace(call.cookie, w->stream->slices);
                }
                if (w->stream->slices == Stream::kSlices) {
                    tvk_timer_destroy(instance, self);
                }
            },
            nullptr);
        ASSERT_NE(observer, nullptr);
        nodes.dp().wait();
    }
    // The gets still queued end now, after the stream.
    nodes.dp().wait();
    note_ended();

    ASSERT_EQ(nodes.dp().calls().size(), static_cast<std::size_t>(Stream::kSlices));
    for (const CallbackRecord &call : nodes.dp().calls()) {
        EXPECT_EQ(call.error, TVK_TIMED_OUT) << call.key;
    }
    int late = 0;
    for (const auto &[cookie, slice] : stream.queued) {
        // Two slices are one timeout; five timeouts is far more than the
        // loop needs even on a loaded machine.
        if (slice >= Stream::kSlices - 10) {
            continue;  // may end after the stream whatever the timer does
        }
        ASSERT_TRUE(ended.count(cookie) != 0);
        if (ended[cookie] > slice + 10) {
            ++late;
        }
    }
    EXPECT_EQ(late, 0) << "gets that ended more than five timeouts after being queued; the first "
                          "ended in slice "
                       << ended[&stream.cookies[0]] << " of " << Stream::kSlices;
}

INSTANTIATE_TEST_SUITE_P(Cases, DatapathDeadline,
                         ::testing::Values(StreamCase{"waits_in_slices", true},
                                           StreamCase{"one_wait_with_a_stream", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A command queued while the record's connection is still being made (here:
// authenticating with a node that never answers the exchange) gets its full
// timeout, even though the record's timer was armed earlier for another.
TEST(DatapathDeadlineConnecting, CommandQueuedLaterGetsItsWholeTimeout) {
    FakeNode node;  // accepts and stays silent, also to the exchange
    const std::string servers = node.authority();
    tvk_memcached_options_t options{servers.c_str(), "bucket", "password"};
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, nullptr), TVK_SUCCESS);
    {
        OperationRecorder recorder(instance);
        constexpr std::uint32_t kTimeout = 300 * 1000;
        tvk_set_timeout(instance, kTimeout);
        int first = 0;
        int second = 0;
        recorder.expect(&first, 1);
        recorder.expect(&second, 1);
        ASSERT_EQ(run_operation(tvk_get, instance, &first, std::vector{get_cmd("first")}),
                  TVK_SUCCESS);
        // The second get is queued from a timer two thirds of a timeout
        // later, inside the one wait that runs until both have ended.
        struct Later {
            int *cookie;
            Clock::time_point queued;
        } later{&second, {}};
        ASSERT_NE(tvk_timer_create(
                      instance, &later, 2 * kTimeout / 3, 0,
                      [](tvk_timer_t, tvk_t inst, const void *cookie) {
                          auto *l = static_cast<Later *>(const_cast<void *>(cookie));
                          l->queued = Clock::now();
                          EXPECT_EQ(run_operation(tvk_get, inst, l->cookie,
                                                  std::vector{get_cmd("second")}),
                                    TVK_SUCCESS);
                      },
                      nullptr),
                  nullptr);
        tvk_wait(instance);
        const Clock::time_point queued = later.queued;
        const Clock::time_point second_ended = Clock::now();
        ASSERT_EQ(recorder.calls_for(&first).size(), 1u);
        EXPECT_EQ(recorder.calls_for(&first)[0].error, TVK_TIMED_OUT);
        ASSERT_EQ(recorder.calls_for(&second).size(), 1u);
        EXPECT_EQ(recorder.calls_for(&second)[0].error, TVK_TIMED_OUT);
        // A lower bound: the library cannot end it sooner however slow the
        // machine is (a tenth of slack for the timer's rounding).
        const auto waited =
            std::chrono::duration_cast<std::chrono::microseconds>(second_ended - queued);
        EXPECT_GE(waited.count(), kTimeout * 9 / 10)
            << "the second get ended " << waited.count() << " us after it was queued";
    }
    tvk_destroy(instance);
}

// A node that answers nothing on its first connection: the first timeout
// keeps the connection (a late answer may still come), a second one with
// nothing heard in between closes it, and the next command goes out on a
// new connection that the node answers.
TEST(DatapathDeadlineSilence, ConnectionSilentOverTwoTimeoutsIsReplaced) {
    Nodes nodes;
    tvk_set_timeout(nodes.instance(), kTimeoutUsec);
    nodes.node().set_script([](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (p.connection != 1) {
            reply.pieces.push_back(FakeNode::answer(p, 0, FakeNode::be32(0), {}, "fresh"));
        }
        return reply;
    });
    int one = 0;
    int two = 0;
    int three = 0;
    for (const int *cookie : {&one, &two}) {
        nodes.dp().get("key", cookie);
        EXPECT_EQ(nodes.dp().wait(), TVK_SUCCESS);
        ASSERT_EQ(nodes.dp().calls_for(cookie).size(), 1u);
        EXPECT_EQ(nodes.dp().calls_for(cookie)[0].error, TVK_TIMED_OUT);
    }
    nodes.dp().get("key", &three);
    nodes.dp().wait();
    ASSERT_EQ(nodes.dp().calls_for(&three).size(), 1u);
    EXPECT_EQ(nodes.dp().calls_for(&three)[0].error, TVK_SUCCESS);
    EXPECT_EQ(nodes.dp().calls_for(&three)[0].value, "fresh");
    EXPECT_EQ(nodes.node().connections_accepted(), 2);
}

// A port on which nothing listens: connects are refused at once.
std::string refusing_authority() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Connects through the instance's own table, the first socket never, every
// later one only 100 ms after it was made: a node a little way off.
struct SlowConnects {
    tvk_socket_t (*socket)(tvk_io_opt_t *, int, int, int) = nullptr;
    int (*connect)(tvk_io_opt_t *, tvk_socket_t, const struct sockaddr *, unsigned int) = nullptr;
    struct Made {
        Clock::time_point at;
        bool first;
    };
    // By descriptor number, which a later socket may take over.
    std::map<tvk_socket_t, Made> made;
    int sockets = 0;
};
SlowConnects *slow_connects = nullptr;

tvk_socket_t slow_socket(tvk_io_opt_t *io, int domain, int type, int protocol) {
    const tvk_socket_t sock = slow_connects->socket(io, domain, type, protocol);
    if (sock != TVK_INVALID_SOCKET) {
        slow_connects->made[sock] = {Clock::now(), slow_connects->sockets++ == 0};
    }
    return sock;
}

int slow_connect(tvk_io_opt_t *io, tvk_socket_t sock, const struct sockaddr *name,
                 unsigned int namelen) {
    const SlowConnects::Made made = slow_connects->made[sock];
    if (made.first) {
        io->error = TVK_IO_EALREADY;
        return -1;
    }
    const int rc = slow_connects->connect(io, sock, name, namelen);
    if (Clock::now() - made.at < std::chrono::milliseconds(100)) {
        io->error = TVK_IO_EALREADY;
        return -1;
    }
    return rc;
}

// Commands queued before a new connection keep falling due while it is
// being made: none of them may take it down, since it has had less than a
// timeout to come up; else a node a few milliseconds away is never reached
// again while commands flow.
TEST(DatapathDeadlineConnecting, ConnectionYoungerThanATimeoutOutlivesOlderDeadlines) {
    FakeNode node;
    node.set_script([](const NodePacket &p, std::size_t) {
        return NodeReply{{FakeNode::answer(p, 0, FakeNode::be32(0), {}, "v")}};
    });
    const std::string servers = node.authority();
    tvk_memcached_options_t options{servers.c_str(), nullptr, nullptr};
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, nullptr), TVK_SUCCESS);
    SlowConnects slow;
    slow.socket = instance->io->socket;
    slow.connect = instance->io->connect;
    slow_connects = &slow;
    instance->io->socket = slow_socket;
    instance->io->connect = slow_connect;
    {
        OperationRecorder recorder(instance);
        constexpr std::uint32_t kTimeout = 300 * 1000;
        tvk_set_timeout(instance, kTimeout);
        // One get every 30 ms for 0.9 s, each with a cookie of its own.
        struct Stream {
            std::vector<int> cookies = std::vector<int>(30);
            std::vector<Clock::time_point> queued = std::vector<Clock::time_point>(30);
            std::size_t next = 0;
            Clock::time_point start = Clock::now();
        } stream;
        for (int &cookie : stream.cookies) {
            recorder.expect(&cookie, 1);
        }
        ASSERT_NE(tvk_timer_create(
                      instance, &stream, 30 * 1000, 1,
                      [](tvk_timer_t timer, tvk_t inst, const void *cookie) {
                          auto *s = static_cast<Stream *>(const_cast<void *>(cookie));
                          s->queued[s->next] = Clock::now();
                          EXPECT_EQ(run_operation(tvk_get, inst, &s->cookies[s->next],
                                                  std::vector{get_cmd("k")}),
                                    TVK_SUCCESS);
                          if (++s->next == s->cookies.size()) {
                              tvk_timer_destroy(inst, timer);
                          }
                      },
                      nullptr),
                  nullptr);
        tvk_wait(instance);
        ASSERT_EQ(stream.next, stream.cookies.size());
        // The first connection is given up a timeout after the first get
        // (about 0.33 s in); the second is up 0.1 s later. Every get queued
        // from 0.6 s on is served on it.
        int late_failures = 0;
        for (std::size_t i = 0; i < stream.cookies.size(); ++i) {
            const auto calls = recorder.calls_for(&stream.cookies[i]);
            ASSERT_EQ(calls.size(), 1u) << "get " << i;
            const auto queued_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                stream.queued[i] - stream.start);
            if (queued_at.count() >= 600 && calls[0].error != TVK_SUCCESS) {
                ++late_failures;
            }
        }
        EXPECT_EQ(late_failures, 0) << "gets queued after the node came in reach that failed";
        EXPECT_GE(slow.sockets, 2);
    }
    tvk_destroy(instance);
    slow_connects = nullptr;
}

// An application that queues the get again from its callback, to a node
// that refuses every connect: each round must go through the event loop
// (a user timer gets its turn) with a growing delay, instead of the rounds
// running one after the other inside the failure path.
TEST(DatapathReconnect, RefusedNodeIsRetriedThroughTheLoopWithAGrowingDelay) {
    DatapathInstance dp(vbucket_map_json({refusing_authority()}));
    tvk_t instance = dp.get();
    tvk_set_timeout(instance, 2 * 1000 * 1000);
    tvk_behavior_set_reconnect_backoff(instance, 10 * 1000);
    tvk_behavior_set_reconnect_backoff_max(instance, 1000 * 1000);
    EXPECT_EQ(tvk_behavior_get_reconnect_backoff(instance), 10u * 1000);
    EXPECT_EQ(tvk_behavior_get_reconnect_backoff_max(instance), 1000u * 1000);

    struct Retry {
        DatapathInstance *dp = nullptr;
        int rounds = 0;
        int rounds_at_timer = -1;
        int cookie = 0;
    } retry;
    retry.dp = &dp;
    tvk_set_get_callback(
        instance, [](tvk_t inst, const void *, tvk_error_t error, const tvk_get_resp_t *) {
            auto *r = static_cast<Retry *>(const_cast<void *>(tvk_get_cookie(inst)));
            EXPECT_EQ(error, TVK_CONNECTION_FAILURE);
            if (++r->rounds < 2000 && r->rounds_at_timer < 0) {
                std::string key = "again";
                tvk_get_cmd_t command{};
                command.v.v0.key = key.data();
                command.v.v0.nkey = key.size();
                const tvk_get_cmd_t *commands[] = {&command};
                tvk_get(inst, &r->cookie, 1, commands);
            }
        });
    const void *recorder_cookie = tvk_get_cookie(instance);
    tvk_set_cookie(instance, &retry);
    tvk_timer_t timer = tvk_timer_create(
        instance, &retry, 200 * 1000, 0,
        [](tvk_timer_t, tvk_t, const void *cookie) {
            auto *r = static_cast<Retry *>(const_cast<void *>(cookie));
            r->rounds_at_timer = r->rounds;
        },
        nullptr);
    ASSERT_NE(timer, nullptr);
    std::string key = "first";
    tvk_get_cmd_t command{};
    command.v.v0.key = key.data();
    command.v.v0.nkey = key.size();
    const tvk_get_cmd_t *commands[] = {&command};
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(tvk_get(instance, &retry.cookie, 1, commands), TVK_SUCCESS);
    tvk_wait(instance);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    tvk_set_cookie(instance, recorder_cookie);
    // In 200 ms a delay of 10 ms doubling per round leaves room for about
    // five rounds; rounds run back to back would reach the bound first.
    EXPECT_GE(retry.rounds_at_timer, 2);
    EXPECT_LE(retry.rounds_at_timer, 12) << "of " << retry.rounds << " rounds in all";
    dp.release();
    tvk_destroy(instance);
}

}  // namespace
}  // namespace tvk::test
