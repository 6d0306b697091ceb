// Nodes that try to keep a command or a wait going for ever, or to make the
// client hold more than its settings allow: nodes that refuse every vbucket,
// stop in the middle of an answer, or announce a body of gigabytes. Every
// command must still end with one callback, every wait within a bound
// derived from the operation timeout, and the memory must come back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "config/install_config.h"
#include "core/instance.h"
#include "datapath_helpers.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time `wait` takes.
template <class Wait>
std::chrono::milliseconds timed(Wait &&wait) {
    const Clock::time_point start = Clock::now();
    wait();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Generous: a wait that ends, against one that lasts until a node gives up.
std::chrono::milliseconds bound_for(std::uint32_t timeout_usec) {
    return std::chrono::milliseconds(3 * timeout_usec / 1000);
}

std::size_t sends_of(FakeNode &node, const std::string &key) {
    std::size_t n = 0;
    for (const NodePacket &p : node.received()) {
        n += p.key == key ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------------------
// NOT_MY_VBUCKET from every node.

enum class Command { get, set, quiet_batch, replica_read };

struct RerouteCase {
    const char *name;
    Command command;
    int max_reroutes;  // -1: the default
};

void PrintTo(const RerouteCase &c, std::ostream *os) {
    *os << c.name;
}

// Refuses everything but the NOOP that ends a batch. After `limit` refusals
// it falls silent, so that a client that would bounce for ever is stopped by
// its operation timer instead of hanging the test.
NodeScript refuses_every_vbucket(std::shared_ptr<std::atomic<int>> refusals, int limit) {
    return [refusals, limit](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (p.opcode == PROTOCOL_BINARY_CMD_NOOP) {
            reply.pieces.push_back(FakeNode::answer(p, 0));
        } else if (refusals->fetch_add(1) < limit) {
            reply.pieces.push_back(FakeNode::answer(p, PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET));
        }
        return reply;
    };
}

class DatapathRerouteBound : public ::testing::TestWithParam<RerouteCase> {};

TEST_P(DatapathRerouteBound, CommandEndsWithNotMyVbucketAfterItsReroutes) {
    const RerouteCase &c = GetParam();
    Nodes nodes(2, 4, 1);
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    constexpr std::uint32_t kTimeout = 300000;
    tvk_set_timeout(instance, kTimeout);
    if (c.max_reroutes >= 0) {
        tvk_behavior_set_max_reroutes(instance, static_cast<std::uint32_t>(c.max_reroutes));
    }
    const std::uint32_t max_reroutes = tvk_behavior_get_max_reroutes(instance);
    auto refusals = std::make_shared<std::atomic<int>>(0);
    nodes.node(0).set_script(refuses_every_vbucket(refusals, 2000));
    nodes.node(1).set_script(refuses_every_vbucket(refusals, 2000));

    std::vector<std::string> keys = {key_on(dp, 0)};
    int cookie = 0;
    switch (c.command) {
        case Command::get:
            dp.get(keys[0], &cookie);
            break;
        case Command::set:
            ASSERT_EQ(public_set(instance, &cookie, keys[0], "value"), TVK_SUCCESS);
            dp.expect(&cookie, 1);
            break;
        case Command::quiet_batch:
            keys.push_back(key_on(dp, 0, 1));
            ASSERT_EQ(public_get(instance, &cookie, keys), TVK_SUCCESS);
            dp.expect(&cookie, 2);
            break;
        case Command::replica_read: {
            tvk_get_replica_cmd_t command{};
            command.v.v0.key = keys[0].data();
            command.v.v0.nkey = keys[0].size();
            const tvk_get_replica_cmd_t *commands[] = {&command};
            ASSERT_EQ(tvk_get_replica(instance, &cookie, 1, commands), TVK_SUCCESS);
            dp.expect(&cookie, 1);
            break;
        }
    }
    const auto took = timed([&] { dp.wait(); });

    EXPECT_LT(took, bound_for(kTimeout));
    const auto calls = dp.calls_for(&cookie);
    ASSERT_EQ(calls.size(), keys.size());
    for (const CallbackRecord &call : calls) {
        EXPECT_EQ(call.error, TVK_NOT_MY_VBUCKET) << call.key;
        // The node never ran it, and it was sent once plus once per re-route.
        EXPECT_EQ(sends_of(nodes.node(0), call.key) + sends_of(nodes.node(1), call.key),
                  max_reroutes + 1u)
            << call.key;
    }
    EXPECT_EQ(queued_bytes(nodes.server(0)), 0u);
    EXPECT_EQ(queued_bytes(nodes.server(1)), 0u);
}

const RerouteCase kRerouteCases[] = {
    {"get, default bound", Command::get, -1},
    {"get, no re-route", Command::get, 0},
    {"get, one re-route", Command::get, 1},
    {"set, five re-routes", Command::set, 5},
    {"quiet batch, default bound", Command::quiet_batch, -1},
    {"replica read, default bound", Command::replica_read, -1},
    {"replica read, two re-routes", Command::replica_read, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, DatapathRerouteBound, ::testing::ValuesIn(kRerouteCases),
                         [](const auto &info) { return param_name(info.param.name); });

// Asks of the configuration connection for a fresh map, counted in place of
// the connection's answer.
int refresh_asks = 0;
void count_refresh_ask(tvk_t) noexcept {
    ++refresh_asks;
}

// Commands that run into the re-route bound ask for a fresh map, so that the
// next ones go to the node it names: once for a whole burst of them, and
// again for the next burst only after a map has come.
TEST(DatapathRerouteBound, BoundAsksForAFreshMapOncePerBurst) {
    Nodes nodes(2, 4, 1);
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    tvk_set_timeout(instance, 2 * 1000 * 1000);
    tvk_behavior_set_max_reroutes(instance, 1);
    refresh_asks = 0;
    instance->hooks.map_refresh = count_refresh_ask;
    auto refusals = std::make_shared<std::atomic<int>>(0);
    nodes.node(0).set_script(refuses_every_vbucket(refusals, 2000));
    nodes.node(1).set_script(refuses_every_vbucket(refusals, 2000));

    const auto burst = [&](int commands, int first) {
        std::vector<int> cookies(static_cast<std::size_t>(commands));
        for (int i = 0; i < commands; ++i) {
            dp.get(key_on(dp, i % 2, first + i), &cookies[static_cast<std::size_t>(i)]);
        }
        dp.wait();
        for (int &cookie : cookies) {
            ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
            EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_NOT_MY_VBUCKET);
        }
    };
    burst(8, 0);
    EXPECT_EQ(refresh_asks, 1) << "one ask for the burst";
    burst(4, 8);
    EXPECT_EQ(refresh_asks, 1) << "asked again before the map came";

    // The map comes (unchanged here): the next burst asks again, once.
    ASSERT_EQ(
        tvk_config_received(
            instance,
            vbucket_map_json({nodes.node(0).authority(), nodes.node(1).authority()}, 4, 1).c_str()),
        TVK_SUCCESS);
    burst(6, 12);
    EXPECT_EQ(refresh_asks, 2);
}

// Delays of the timings histogram, in microseconds (lower bounds of their
// buckets).
struct Delays {
    std::vector<std::uint64_t> usec;
    static void collect(tvk_t, const void *cookie, tvk_timeunit_t unit, std::uint32_t min,
                        std::uint32_t, std::uint32_t total, std::uint32_t) {
        auto *delays = static_cast<Delays *>(const_cast<void *>(cookie));
        std::uint64_t scale = 1;
        switch (unit) {
            case TVK_TIMEUNIT_MSEC:
                scale = 1000;
                break;
            case TVK_TIMEUNIT_SEC:
                scale = 1000000;
                break;
            default:
                break;
        }
        // Below a microsecond counts as 0.
        const std::uint64_t usec = unit == TVK_TIMEUNIT_NSEC ? 0 : min * scale;
        delays->usec.insert(delays->usec.end(), total, usec);
    }
};

// A re-routed command keeps the time it was first queued: its delay is the
// whole of it, and its timeout counts from then too.
TEST(DatapathReroute, TimingCountsFromTheFirstSend) {
    Nodes nodes(2);
    DatapathInstance &dp = nodes.dp();
    nodes.node(0).set_script([](const NodePacket &p, std::size_t) {
        return NodeReply{
            {std::string(), FakeNode::answer(p, PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET)}, 300ms};
    });
    nodes.node(1).set_script(answer_gets());
    ASSERT_EQ(tvk_enable_timings(nodes.instance()), TVK_SUCCESS);
    const std::string key = key_on(dp, 0);
    int cookie = 0;
    dp.get(key, &cookie);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_SUCCESS);

    Delays delays;
    ASSERT_EQ(tvk_get_timings(nodes.instance(), &delays, Delays::collect), TVK_SUCCESS);
    ASSERT_EQ(delays.usec.size(), 1u) << "the command counts once, when it is answered";
    EXPECT_GE(delays.usec[0], 250000u);
}

TEST(DatapathReroute, CommandOlderThanItsTimeoutIsNotSentAgain) {
    Nodes nodes(2);
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    constexpr std::uint32_t kTimeout = 200000;
    tvk_set_timeout(instance, kTimeout);
    tvk_behavior_set_max_reroutes(instance, 100);
    // Each refusal comes within the timeout, so no record's operation timer
    // ever fires; only the command's age can end it.
    auto refusals = std::make_shared<std::atomic<int>>(0);
    const NodeScript slow_refusal = [refusals](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (refusals->fetch_add(1) < 20) {
            reply.pieces = {std::string(),
                            FakeNode::answer(p, PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET)};
            reply.pause = 120ms;
        }
        return reply;
    };
    nodes.node(0).set_script(slow_refusal);
    nodes.node(1).set_script(slow_refusal);
    const std::string key = key_on(dp, 0);
    int cookie = 0;
    dp.get(key, &cookie);
    const auto took = timed([&] { dp.wait(); });

    EXPECT_LT(took, bound_for(kTimeout));
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_TIMED_OUT);
    EXPECT_EQ(sends_of(nodes.node(0), key) + sends_of(nodes.node(1), key), 2u);
    EXPECT_EQ(queued_bytes(nodes.server(0)), 0u);
    EXPECT_EQ(queued_bytes(nodes.server(1)), 0u);
}

// ---------------------------------------------------------------------------
// A node that stops in the middle of an answer.

TEST(DatapathStall, PartialAnswerEndsTheWaitAtTheTimeoutAndTheNextCommandConnectsAfresh) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    ASSERT_TRUE(connect_with_a_get(nodes));
    constexpr std::uint32_t kTimeout = 200000;
    tvk_set_timeout(nodes.instance(), kTimeout);
    // The answer's first 30 bytes, then nothing for a second, then the end
    // of that connection. Later connections are served.
    nodes.node().set_script([](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (p.connection == 1) {
            reply.pieces = {FakeNode::answer(p, 0, FakeNode::be32(0), {}, "stalled").substr(0, 30),
                            std::string()};
            reply.pause = 1s;
            reply.close_after = true;
        } else {
            reply.pieces.push_back(FakeNode::answer(p, 0, FakeNode::be32(0), {}, "fresh"));
        }
        return reply;
    });
    int stalled = 0;
    dp.get("stalled", &stalled);
    const auto took = timed([&] { EXPECT_EQ(dp.wait(), TVK_SUCCESS); });

    EXPECT_LT(took, bound_for(kTimeout));
    ASSERT_EQ(dp.calls_for(&stalled).size(), 1u);
    EXPECT_EQ(dp.calls_for(&stalled)[0].error, TVK_TIMED_OUT);
    // The stream is cut in the middle of a packet: the record starts again on
    // a new connection, with nothing of the old one left.
    EXPECT_EQ(nodes.server()->sock, TVK_INVALID_SOCKET);
    EXPECT_EQ(nodes.server()->connected, 0);
    EXPECT_EQ(ringbuffer_get_nbytes(&nodes.server()->input), 0u);
    EXPECT_EQ(queued_bytes(nodes.server()), 0u);

    // The node serves the next connection once its pause is over.
    tvk_set_timeout(nodes.instance(), 5000000);
    expect_served_on_second_connection(nodes, "again", "fresh");
}

// ---------------------------------------------------------------------------
// Bodies beyond the limit, and memory after large answers.

struct HugeBodyCase {
    const char *name;
    std::uint32_t max_value_size;  // 0: the default
    // The body length the header announces, from the limit it must exceed.
    std::uint32_t (*bodylen)(std::uint64_t limit);
};

void PrintTo(const HugeBodyCase &c, std::ostream *os) {
    *os << c.name;
}

// The largest body the client takes: the value limit plus the largest extras
// and key a header can announce.
std::uint64_t body_limit(std::uint32_t max_value_size) {
    return std::uint64_t{max_value_size} + 0xff + 0xffff;
}

const HugeBodyCase kHugeBodies[] = {
    {"four gibibytes", 0, [](std::uint64_t) -> std::uint32_t { return 0xffffffffu; }},
    {"one byte beyond a small limit", 1 << 20,
     [](std::uint64_t limit) { return static_cast<std::uint32_t>(limit + 1); }},
};

class DatapathHugeBody : public ::testing::TestWithParam<HugeBodyCase> {};

TEST_P(DatapathHugeBody, FailsTheConnectionAtTheHeaderAndGivesTheMemoryBack) {
    const HugeBodyCase &c = GetParam();
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    if (c.max_value_size != 0) {
        tvk_behavior_set_max_value_size(instance, c.max_value_size);
    }
    const std::uint64_t limit = body_limit(tvk_behavior_get_max_value_size(instance));
    constexpr std::uint32_t kTimeout = 1000000;
    tvk_set_timeout(instance, kTimeout);
    ASSERT_TRUE(connect_with_a_get(nodes));
    const std::int64_t blocks_before = tvk::mem_live_blocks();
    const std::int64_t bytes_before = tvk::mem_live_bytes();

    // The header, then 16 MiB of its body as fast as the client takes them,
    // then the end of the connection.
    const std::uint32_t bodylen = c.bodylen(limit);
    nodes.node().set_script([bodylen](const NodePacket &p, std::size_t) {
        std::string header = FakeNode::answer(p, 0);
        header.replace(8, 4, FakeNode::be32(bodylen));
        NodeReply reply;
        reply.pieces = {header, std::string(16 << 20, 'b')};
        reply.close_after = true;
        return reply;
    });
    // What the library holds while it fails the command.
    std::int64_t held = 0;
    static std::int64_t *held_at_callback = nullptr;
    held_at_callback = &held;
    static tvk_get_callback recorded = nullptr;
    recorded = tvk_set_get_callback(
        instance, [](tvk_t i, const void *cookie, tvk_error_t error, const tvk_get_resp_t *resp) {
            *held_at_callback = tvk::mem_live_bytes();
            recorded(i, cookie, error, resp);
        });
    int cookie = 0;
    dp.get("huge", &cookie);
    const auto took = timed([&] { dp.wait(); });
    tvk_set_get_callback(instance, recorded);

    EXPECT_LT(took, bound_for(kTimeout));
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_NETWORK_ERROR);
    EXPECT_FALSE(dp.errors().empty());
    for (const auto &[error, detail] : dp.errors()) {
        EXPECT_EQ(error, TVK_PROTOCOL_ERROR);
        EXPECT_NE(detail.find(std::to_string(limit)), std::string::npos) << detail;
        EXPECT_NE(detail.find("max_value_size"), std::string::npos) << detail;
    }
    // Failed at the header: no more of the body than one receive brings.
    EXPECT_LT(held - bytes_before, std::int64_t{1} << 20);
    EXPECT_LE(tvk::mem_live_blocks(), blocks_before);
    EXPECT_LE(tvk::mem_live_bytes(), bytes_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DatapathHugeBody, ::testing::ValuesIn(kHugeBodies),
                         [](const auto &info) { return param_name(info.param.name); });

TEST(DatapathLargeAnswer, BodyAtTheLimitIsTakenAndItsBufferGivenBackOnceRead) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    constexpr std::uint32_t kMaxValue = 4 << 20;
    tvk_behavior_set_max_value_size(instance, kMaxValue);
    ASSERT_TRUE(connect_with_a_get(nodes));
    const std::int64_t bytes_before = tvk::mem_live_bytes();

    // The whole body allowed: 4 bytes of flags, the rest value.
    const std::string value(body_limit(kMaxValue) - 4, 'v');
    nodes.node().set_script([&value](const NodePacket &p, std::size_t) {
        return NodeReply{{FakeNode::answer(p, 0, FakeNode::be32(0), {}, value)}};
    });
    int cookie = 0;
    dp.get("large", &cookie);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_SUCCESS);
    EXPECT_EQ(dp.calls_for(&cookie)[0].value.size(), value.size());
    EXPECT_TRUE(dp.errors().empty());

    // The connection stays, and what grew for the answer does not.
    EXPECT_EQ(nodes.server()->connected, 1);
    EXPECT_LT(ringbuffer_get_size(&nodes.server()->input), std::size_t{1} << 20);
    EXPECT_LT(tvk::mem_live_bytes() - bytes_before, std::int64_t{1} << 20);
}

}  // namespace
}  // namespace tvk::test
