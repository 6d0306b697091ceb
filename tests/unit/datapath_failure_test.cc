// Failure paths of the data path: protocol errors, lost connections, silent
// nodes, re-routing, and the purge that gives every queued command its
// callback whatever happens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "config/install_config.h"
#include "conn/event.h"
#include "conn/packet.h"
#include "datapath_helpers.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

using namespace std::chrono_literals;

std::string hit(const NodePacket &p, const std::string &value) {
    return FakeNode::answer(p, 0, FakeNode::be32(0), {}, value);
}

// The first connection's first two packets are answered together by `pair`
// once both have arrived; gets on later connections are hits with `later`.
NodeScript first_two_then_hits(
    std::function<NodeReply(const NodePacket &, const NodePacket &)> pair, std::string later) {
    struct Held {
        std::mutex mutex;
        std::vector<NodePacket> first;
    };
    auto held = std::make_shared<Held>();
    return
        [held, pair = std::move(pair), later = std::move(later)](const NodePacket &p, std::size_t) {
            if (p.connection != 1) {
                NodeReply reply;
                reply.pieces.push_back(hit(p, later));
                return reply;
            }
            std::lock_guard<std::mutex> lock(held->mutex);
            held->first.push_back(p);
            return held->first.size() == 2 ? pair(held->first[0], held->first[1]) : NodeReply{};
        };
}

bool reported(const DatapathInstance &dp, tvk_error_t error) {
    for (const auto &[code, detail] : dp.errors()) {
        if (code == error) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// A response that answers nothing of ours fails the record out; the next
// command connects again.

struct ProtocolErrorCase {
    const char *name;
    // The bytes the node sends instead of an answer to `p`.
    std::function<std::string(const NodePacket &p)> bytes;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ProtocolErrorCase &c, std::ostream *os) {
    *os << c.name;
}

std::string with_field(std::string packet, std::size_t at, std::string_view bytes) {
    packet.replace(at, bytes.size(), bytes);
    return packet;
}

const ProtocolErrorCase kProtocolErrors[] = {
    {"unknown opaque",
     [](const NodePacket &p) {
         return FakeNode::response(p.opcode, p.opaque + 1000, 0, FakeNode::be32(0), {}, "x");
     }},
    {"opaque zero",
     [](const NodePacket &p) {
         return FakeNode::response(p.opcode, 0, 0, FakeNode::be32(0), {}, "x");
     }},
    {"magic that is not a response",
     [](const NodePacket &p) { return with_field(hit(p, "x"), 0, "\x42"); }},
    {"magic with a huge body length",
     [](const NodePacket &p) {
         return with_field(with_field(hit(p, "x"), 0, "\x42"), 8, "\xff\xff\xff\xff");
     }},
    {"extras and key longer than the body",
     [](const NodePacket &p) {
         // Key length 0x00ff with a 5-byte body.
         return with_field(hit(p, "x"), 2, std::string("\x00\xff", 2));
     }},
    {"opcode the library does not know",
     [](const NodePacket &p) { return FakeNode::response(0x42, p.opaque, 0); }},
    {"opcode of another command",
     [](const NodePacket &p) { return FakeNode::response(PROTOCOL_BINARY_CMD_SET, p.opaque, 0); }},
};

class DatapathProtocolError : public ::testing::TestWithParam<ProtocolErrorCase> {};

TEST_P(DatapathProtocolError, FailsTheRecordOutAndReconnects) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    const ProtocolErrorCase &c = GetParam();
    // The first connection gets the bad bytes once both gets have arrived,
    // followed by proper answers that must not be taken any more; the second
    // one proper answers.
    nodes.node().set_script(first_two_then_hits(
        [&c](const NodePacket &one, const NodePacket &two) {
            NodeReply reply;
            reply.pieces.push_back(c.bytes(one) + hit(one, "late") + hit(two, "late"));
            return reply;
        },
        "fresh"));
    int one = 0;
    int two = 0;
    dp.get("one", &one);
    dp.get("two", &two);
    // The wait hands back the last error reported.
    EXPECT_EQ(dp.wait(), TVK_PROTOCOL_ERROR);
    for (const int *cookie : {&one, &two}) {
        const auto calls = dp.calls_for(cookie);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].error, TVK_NETWORK_ERROR);
        EXPECT_EQ(calls[0].key, cookie == &one ? "one" : "two");
    }
    EXPECT_TRUE(reported(dp, TVK_PROTOCOL_ERROR));
    EXPECT_EQ(queued_bytes(nodes.server()), 0u);
    EXPECT_EQ(ringbuffer_get_nbytes(&nodes.server()->input), 0u);

    expect_served_on_second_connection(nodes, "again", "fresh");
}

INSTANTIATE_TEST_SUITE_P(Cases, DatapathProtocolError, ::testing::ValuesIn(kProtocolErrors),
                         [](const auto &info) { return param_name(info.param.name); });

// ---------------------------------------------------------------------------
// Lost connections and silence.

TEST(DatapathFailure, CloseInTheMiddleOfAPacket) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    nodes.node().set_script(first_two_then_hits(
        [](const NodePacket &one, const NodePacket &two) {
            // The first answer whole, half of the second, then the end.
            NodeReply reply;
            reply.pieces.push_back(hit(one, "first") + hit(two, "second").substr(0, 30));
            reply.close_after = true;
            return reply;
        },
        "again"));
    int one = 0;
    int two = 0;
    dp.get("one", &one);
    dp.get("two", &two);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&one).size(), 1u);
    EXPECT_EQ(dp.calls_for(&one)[0].error, TVK_SUCCESS);
    EXPECT_EQ(dp.calls_for(&one)[0].value, "first");
    ASSERT_EQ(dp.calls_for(&two).size(), 1u);
    EXPECT_EQ(dp.calls_for(&two)[0].error, TVK_NETWORK_ERROR);
    EXPECT_EQ(dp.calls_for(&two)[0].key, "two");
    EXPECT_EQ(nodes.server()->sock, TVK_INVALID_SOCKET);

    expect_served_on_second_connection(nodes, "three", "again");
}

TEST(DatapathFailure, SilentNodeTimesOutAndTheConnectionIsKept) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    tvk_set_timeout(nodes.instance(), 150000);
    std::mutex mutex;
    std::vector<NodePacket> held;
    // The first get gets no answer in time; its answer comes late, in front
    // of the answer to the second get, on the same connection.
    nodes.node().set_script([&](const NodePacket &p, std::size_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(p);
        NodeReply reply;
        if (index == 1) {
            reply.pieces.push_back(hit(held[0], "late") + hit(p, "in time"));
        }
        return reply;
    });
    int one = 0;
    dp.get("one", &one);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&one).size(), 1u);
    EXPECT_EQ(dp.calls_for(&one)[0].error, TVK_TIMED_OUT);
    EXPECT_EQ(dp.calls_for(&one)[0].key, "one");
    EXPECT_NE(nodes.server()->sock, TVK_INVALID_SOCKET);
    EXPECT_EQ(nodes.server()->connected, 1);

    int two = 0;
    dp.get("two", &two);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&two).size(), 1u);
    EXPECT_EQ(dp.calls_for(&two)[0].error, TVK_SUCCESS);
    EXPECT_EQ(dp.calls_for(&two)[0].value, "in time");
    EXPECT_EQ(nodes.node().connections_accepted(), 1);
    EXPECT_TRUE(dp.errors().empty());
}

TEST(DatapathFailure, NodeThatIsNotListeningFailsTheCommand) {
    std::string authority;
    {
        FakeNode gone;
        authority = gone.authority();
    }
    DatapathInstance dp(vbucket_map_json({authority}));
    int cookie = 0;
    dp.get("key", &cookie);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_CONNECTION_FAILURE);
    EXPECT_EQ(dp.calls_for(&cookie)[0].key, "key");
}

tvk_ssize_t accepts_nothing(tvk_io_opt_t *, tvk_socket_t, tvk_iovec_t *, size_t) {
    return 0;
}

TEST(DatapathFailure, SendOfZeroBytesFailsTheRecordInsteadOfSpinning) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    nodes.node().set_script(answer_gets());
    tvk_io_opt_t *io = nodes.instance()->io;
    const auto sendv = io->sendv;
    io->sendv = accepts_nothing;
    int cookie = 0;
    dp.get("key", &cookie);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    io->sendv = sendv;
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_NETWORK_ERROR);

    int again = 0;
    dp.get("key", &again);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&again).size(), 1u);
    EXPECT_EQ(dp.calls_for(&again)[0].error, TVK_SUCCESS);
}

// ---------------------------------------------------------------------------
// NOT_MY_VBUCKET.

NodeScript not_my_vbucket() {
    return [](const NodePacket &p, std::size_t) {
        NodeReply reply;
        reply.pieces.push_back(FakeNode::answer(p, PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET));
        return reply;
    };
}

TEST(DatapathReroute, NotMyVbucketIsSentToTheNextServerWithoutACallback) {
    Nodes nodes(2);
    DatapathInstance &dp = nodes.dp();
    nodes.node(0).set_script(not_my_vbucket());
    nodes.node(1).set_script([](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (p.opcode == PROTOCOL_BINARY_CMD_SET) {
            reply.pieces.push_back(FakeNode::answer(p, 0, {}, {}, {}, 0x1122334455667788ull));
        } else {
            reply.pieces.push_back(hit(p, "from node 1"));
        }
        return reply;
    });
    const std::string key = key_on(dp, 0);
    int get_cookie = 0;
    int set_cookie = 0;
    dp.get(key, &get_cookie);
    ASSERT_EQ(public_set(nodes.instance(), &set_cookie, key, "value", 5), TVK_SUCCESS);
    dp.expect(&set_cookie, 1);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);

    ASSERT_EQ(dp.calls_for(&get_cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&get_cookie)[0].error, TVK_SUCCESS);
    EXPECT_EQ(dp.calls_for(&get_cookie)[0].value, "from node 1");
    EXPECT_EQ(dp.calls_for(&get_cookie)[0].key, key);
    ASSERT_EQ(dp.calls_for(&set_cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&set_cookie)[0].error, TVK_SUCCESS);
    EXPECT_EQ(dp.calls_for(&set_cookie)[0].cas, 0x1122334455667788ull);

    const auto first = nodes.node(0).received();
    const auto second = nodes.node(1).received();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The same request, under a new opaque.
        EXPECT_EQ(second[i].opcode, first[i].opcode);
        EXPECT_EQ(second[i].key, key);
        EXPECT_EQ(second[i].vbucket, first[i].vbucket);
        EXPECT_EQ(second[i].extras, first[i].extras);
        EXPECT_EQ(second[i].value, first[i].value);
        EXPECT_NE(second[i].opaque, first[i].opaque);
    }
    EXPECT_EQ(second[1].value, "value");
    EXPECT_EQ(queued_bytes(nodes.server(0)), 0u);
    EXPECT_EQ(queued_bytes(nodes.server(1)), 0u);
}

TEST(DatapathReroute, TargetThatIsNoRecordFailsTheCommand) {
    // A forward map that names no server for any vbucket.
    const std::string map = R"({"name": "default", "nodeLocator": "vbucket", "nodes": [],)"
                            R"( "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": 0,)"
                            R"( "serverList": ["@0"], "vBucketMap": [[0], [0], [0], [0]],)"
                            R"( "vBucketMapForward": [[-1], [-1], [-1], [-1]]}})";
    Nodes nodes(1, map);
    DatapathInstance &dp = nodes.dp();
    nodes.node().set_script(not_my_vbucket());
    int cookie = 0;
    dp.get("key", &cookie);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_NETWORK_ERROR);
    EXPECT_EQ(dp.calls_for(&cookie)[0].key, "key");
    // The node did nothing wrong: the connection stays.
    EXPECT_EQ(nodes.server()->connected, 1);
    EXPECT_EQ(queued_bytes(nodes.server()), 0u);
}

// ---------------------------------------------------------------------------
// Node-wide commands and observe end with one closing call even when a node
// fails.

TEST(DatapathFailure, NodeWideCommandWithAFailedNodeClosesOnce) {
    Nodes nodes(3);
    DatapathInstance &dp = nodes.dp();
    for (int i = 0; i < 3; ++i) {
        nodes.node(i).set_script([i](const NodePacket &p, std::size_t) {
            NodeReply reply;
            if (i == 1) {
                reply.close_after = true;
            } else {
                reply.pieces.push_back(
                    FakeNode::answer(p, 0, {}, {}, "version " + std::to_string(i)));
            }
            return reply;
        });
    }
    tvk_server_version_cmd_t command{};
    const tvk_server_version_cmd_t *commands[] = {&command};
    int cookie = 0;
    dp.expect(&cookie, 4);
    ASSERT_EQ(tvk_server_versions(nodes.instance(), &cookie, 1, commands), TVK_SUCCESS);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    const auto calls = dp.calls_for(&cookie);
    ASSERT_EQ(calls.size(), 4u);
    int closing = 0;
    for (const CallbackRecord &call : calls) {
        closing += call.has_endpoint ? 0 : 1;
        if (call.has_endpoint && call.endpoint == nodes.node(1).authority()) {
            EXPECT_EQ(call.error, TVK_NETWORK_ERROR);
        } else if (call.has_endpoint) {
            EXPECT_EQ(call.error, TVK_SUCCESS);
            EXPECT_EQ(call.value.rfind("version ", 0), 0u);
        }
    }
    EXPECT_EQ(closing, 1);
    EXPECT_FALSE(calls.back().has_endpoint);
}

TEST(DatapathFailure, FailedObserveStillMakesItsClosingCall) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    nodes.node().set_script([](const NodePacket &, std::size_t) {
        NodeReply reply;
        reply.close_after = true;
        return reply;
    });
    tvk_observe_cmd_t command{};
    command.v.v0.key = "key";
    command.v.v0.nkey = 3;
    const tvk_observe_cmd_t *commands[] = {&command};
    int cookie = 0;
    dp.expect(&cookie, 2);
    ASSERT_EQ(tvk_observe(nodes.instance(), &cookie, 1, commands), TVK_SUCCESS);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    // A call without key is the closing call: the copy asked about is
    // reported with the error and its key, then the closing call follows.
    const auto calls = dp.calls_for(&cookie);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].error, TVK_NETWORK_ERROR);
    EXPECT_EQ(calls[0].key, "key");
    EXPECT_FALSE(calls[1].has_key);
    EXPECT_EQ(calls[1].error, TVK_NETWORK_ERROR);
}

TEST(DatapathFailure, ObserveWithOneFailedNodeReportsEveryCopyOnce) {
    // One replica: the key's master and its replica are both asked.
    Nodes nodes(2, 4, 1);
    DatapathInstance &dp = nodes.dp();
    nodes.node(0).set_script([](const NodePacket &, std::size_t) {
        NodeReply reply;
        reply.close_after = true;
        return reply;
    });
    nodes.node(1).set_script([](const NodePacket &p, std::size_t) {
        // The request lists one copy: vbucket, key length, key. The answer
        // adds its status and CAS.
        NodeReply reply;
        reply.pieces.push_back(
            FakeNode::answer(p, 0, {}, {}, p.value + '\x01' + std::string(8, '\0')));
        return reply;
    });
    tvk_observe_cmd_t command{};
    command.v.v0.key = "key";
    command.v.v0.nkey = 3;
    const tvk_observe_cmd_t *commands[] = {&command};
    int cookie = 0;
    dp.expect(&cookie, 3);
    ASSERT_EQ(tvk_observe(nodes.instance(), &cookie, 1, commands), TVK_SUCCESS);
    dp.wait();
    const auto calls = dp.calls_for(&cookie);
    ASSERT_EQ(calls.size(), 3u);
    int failed = 0;
    int answered = 0;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].key, "key");
        failed += calls[i].error == TVK_NETWORK_ERROR ? 1 : 0;
        answered += calls[i].error == TVK_SUCCESS && calls[i].status == 1 ? 1 : 0;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(answered, 1);
    EXPECT_FALSE(calls.back().has_key);
}

// ---------------------------------------------------------------------------
// The purge.

// Frames a GET of `key` on `server` without asking it to send.
void frame_get(tvk_server_t *server, const std::string &key, const void *cookie) {
    protocol_binary_request_header header;
    ASSERT_EQ(tvk_request_header_init(server->instance, &header, PROTOCOL_BINARY_CMD_GET, 0, 0,
                                      key.size(), 0),
              TVK_SUCCESS);
    ASSERT_EQ(tvk_server_start_packet(server, cookie, header.bytes, sizeof(header.bytes)),
              TVK_SUCCESS);
    tvk_server_write_packet(server, key.data(), key.size());
    tvk_server_end_packet(server);
}

std::string stored(const ringbuffer_t *buffer) {
    std::string bytes(ringbuffer_get_nbytes(buffer), '\0');
    ringbuffer_peek(buffer, bytes.data(), bytes.size());
    return bytes;
}

// The bytes that still go out on the record's connection, in order.
std::string to_write(const tvk_server_t *server) {
    const std::string log = stored(&server->cmd_log);
    return stored(&server->output) + log.substr(log.size() - server->unwritten);
}

TEST(DatapathPurge, FailingAllocationsStillFailEveryCommand) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    // Keys long enough that reporting them needs a heap copy.
    const std::string key(2000, 'k');
    std::vector<int> cookies(3);
    for (int &cookie : cookies) {
        frame_get(nodes.server(), key, &cookie);
        dp.expect(&cookie, 1);
    }
    tvk::mem_fail_after(1, true);
    tvk_purge_single_server(nodes.server(), TVK_TIMED_OUT);
    tvk::mem_fail_after(0);
    for (int &cookie : cookies) {
        ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
        EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_TIMED_OUT);
    }
    EXPECT_TRUE(reported(dp, TVK_CLIENT_OUT_OF_MEMORY));
    EXPECT_EQ(queued_bytes(nodes.server()), 0u);
}

struct PartialWriteCase {
    const char *name;
    // Bytes of the three packets already written, as a function of their
    // sizes.
    std::size_t (*written)(std::size_t a, std::size_t b);
    // Index of the packet whose unwritten tail must still go out (-1: none).
    int straddling;
};

// Test names and failure messages show the case by its name.
void PrintTo(const PartialWriteCase &c, std::ostream *os) {
    *os << c.name;
}

const PartialWriteCase kPartialWrites[] = {
    {"nothing written", [](std::size_t, std::size_t) -> std::size_t { return 0; }, -1},
    {"inside the first", [](std::size_t a, std::size_t) { return a / 2; }, 0},
    {"first written", [](std::size_t a, std::size_t) { return a; }, -1},
    {"inside the second", [](std::size_t a, std::size_t b) { return a + b - 1; }, 1},
    {"all written", [](std::size_t a, std::size_t b) { return 2 * a + b; }, -1},
};

// Set by the test: the get callback queues one more request on this record
// the first time it runs, as an application re-issuing a failed command does.
tvk_server_t *requeue_on = nullptr;
const void *requeue_cookie = nullptr;
tvk_get_callback recording_get = nullptr;

void get_and_requeue(tvk_t instance, const void *cookie, tvk_error_t error,
                     const tvk_get_resp_t *resp) {
    recording_get(instance, cookie, error, resp);
    if (requeue_on != nullptr) {
        tvk_server_t *server = requeue_on;
        requeue_on = nullptr;
        frame_get(server, "requeued", requeue_cookie);
        tvk_server_send_packets(server);
    }
}

class DatapathPartialWrite : public ::testing::TestWithParam<PartialWriteCase> {};

TEST_P(DatapathPartialWrite, TimeoutKeepsTheStreamMadeOfWholePackets) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    ASSERT_TRUE(connect_with_a_get(nodes));
    tvk_server_t *server = nodes.server();
    ASSERT_EQ(server->connected, 1);

    // Three packets (the first and last the same size) queued and not sent.
    const std::vector<std::string> keys = {"aaaa", "bbbbbbbbbbbb", "cccc"};
    int cookies[3];
    for (int i = 0; i < 3; ++i) {
        frame_get(server, keys[static_cast<std::size_t>(i)], &cookies[i]);
        dp.expect(&cookies[i], 1);
    }
    const std::string all = to_write(server);
    const std::size_t a = PROTOCOL_BINARY_HEADER_SIZE + keys[0].size();
    const std::size_t b = PROTOCOL_BINARY_HEADER_SIZE + keys[1].size();
    ASSERT_EQ(all.size(), 2 * a + b);
    // The node really receives the bytes counted as written.
    const std::size_t written = GetParam().written(a, b);
    tvk_io_opt_t *io = nodes.instance()->io;
    if (written > 0) {
        ASSERT_EQ(io->send(io, server->sock, all.data(), written, 0),
                  static_cast<tvk_ssize_t>(written));
    }
    ASSERT_EQ(ringbuffer_get_nbytes(&server->output), 0u);
    server->unwritten -= written;

    int requeued = 0;
    dp.expect(&requeued, 1);
    recording_get = tvk_set_get_callback(nodes.instance(), get_and_requeue);
    requeue_on = server;
    requeue_cookie = &requeued;
    // The timer fires once every command queued has had its timeout, which
    // a timeout of 0 makes now.
    const std::uint32_t timeout = tvk_get_timeout(nodes.instance());
    tvk_set_timeout(nodes.instance(), 0);
    tvk_server_timeout_handler(server->sock, 0, server);
    tvk_set_timeout(nodes.instance(), timeout);
    tvk_set_get_callback(nodes.instance(), recording_get);

    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dp.calls_for(&cookies[i]).size(), 1u);
        EXPECT_EQ(dp.calls_for(&cookies[i])[0].error, TVK_TIMED_OUT);
        EXPECT_EQ(dp.calls_for(&cookies[i])[0].key, keys[static_cast<std::size_t>(i)]);
    }
    // What goes out now: the rest of a packet the node has started to read,
    // then the request the callback queued, and nothing of the failed ones.
    std::string tail;
    const int straddling = GetParam().straddling;
    if (straddling >= 0) {
        const std::size_t end = straddling == 0 ? a : a + b;
        tail = all.substr(written, end - written);
    }
    const std::string out = to_write(server);
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(0, tail.size()), tail);
    EXPECT_EQ(out.size() - tail.size(), PROTOCOL_BINARY_HEADER_SIZE + 8);
    EXPECT_EQ(out.substr(out.size() - 8), "requeued");
    EXPECT_EQ(stored(&server->cmd_log), out.substr(tail.size()));

    // The requeued request is answered once the node has read the tail.
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&requeued).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DatapathPartialWrite, ::testing::ValuesIn(kPartialWrites),
                         [](const auto &info) { return param_name(info.param.name); });

// A node may answer a request before it has read all of it (a value it
// refuses, say). The answer ends the command; the rest of the request still
// goes out, or the node would read the next request as that rest.
TEST(DatapathFailure, AnswerBeforeTheWholeRequestWasWrittenLeavesItsRestToGo) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    ASSERT_TRUE(connect_with_a_get(nodes));
    tvk_server_t *server = nodes.server();
    const std::string first(200, 'f');
    const std::string second = "second";
    int cookies[2];
    frame_get(server, first, &cookies[0]);
    frame_get(server, second, &cookies[1]);
    dp.expect(&cookies[0], 1);
    dp.expect(&cookies[1], 1);
    char raw[PROTOCOL_BINARY_HEADER_SIZE];
    ASSERT_EQ(ringbuffer_peek(&server->cmd_log, raw, sizeof(raw)), sizeof(raw));
    const std::uint32_t opaque = tvk_decode_header(raw).opaque;

    // The header and part of the key reach the node, then the answer comes.
    const std::string all = to_write(server);
    constexpr std::size_t kWritten = 30;
    tvk_io_opt_t *io = nodes.instance()->io;
    ASSERT_EQ(io->send(io, server->sock, all.data(), kWritten, 0),
              static_cast<tvk_ssize_t>(kWritten));
    ASSERT_EQ(ringbuffer_get_nbytes(&server->output), 0u);
    server->unwritten -= kWritten;
    const std::string answer =
        FakeNode::response(PROTOCOL_BINARY_CMD_GET, opaque, 0, FakeNode::be32(0), {}, "early");
    ASSERT_EQ(ringbuffer_ensure_capacity(&server->input, answer.size()), 1);
    ASSERT_EQ(ringbuffer_write(&server->input, answer.data(), answer.size()), answer.size());
    tvk_server_event_handler(server->sock, 0, server);

    // The node's own answer to the first request comes late and is dropped.
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&cookies[0]).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookies[0])[0].value, "early");
    ASSERT_EQ(dp.calls_for(&cookies[1]).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookies[1])[0].error, TVK_SUCCESS);
    EXPECT_EQ(dp.calls_for(&cookies[1])[0].value, "v:" + second);
    const std::vector<NodePacket> received = nodes.node().received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].key, first);
    EXPECT_EQ(received[2].key, second);
}

// ---------------------------------------------------------------------------
// Authentication state across a failed connection.

TEST(DatapathFailure, FailoutDiscardsTheAuthenticationContext) {
    const std::string map = R"({"name": "protected", "saslPassword": "secret",)"
                            R"( "nodeLocator": "vbucket", "nodes": [],)"
                            R"( "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": 0,)"
                            R"( "serverList": ["@0"], "vBucketMap": [[0], [0], [0], [0]]}})";
    Nodes nodes(1, map);
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    // What installing the map would have set up for the SASL client.
    instance->sasl.name = vbucket_config_get_user(instance->vbucket_config);
    std::memset(&instance->sasl.secret, 0, sizeof(instance->sasl.secret));
    instance->sasl.secret.secret.len = 6;
    std::memcpy(instance->sasl.secret.bytes + offsetof(tvk::sasl_secret_t, data), "secret", 6);
    const tvk::sasl_callback_t callbacks[] = {
        {tvk::SASL_CB_USER, reinterpret_cast<tvk::sasl_proc_t>(&tvk_sasl_get_username), instance},
        {tvk::SASL_CB_AUTHNAME, reinterpret_cast<tvk::sasl_proc_t>(&tvk_sasl_get_username),
         instance},
        {tvk::SASL_CB_PASS, reinterpret_cast<tvk::sasl_proc_t>(&tvk_sasl_get_password), instance},
        {tvk::SASL_CB_LIST_END, nullptr, nullptr},
    };
    std::memcpy(instance->sasl.callbacks, callbacks, sizeof(callbacks));

    // The first connection breaks off in the middle of authenticating; the
    // second authenticates and serves the get.
    nodes.node().set_script([](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (p.connection == 1) {
            reply.close_after = true;
        } else if (p.opcode == PROTOCOL_BINARY_CMD_SASL_LIST_MECHS) {
            reply.pieces.push_back(FakeNode::answer(p, 0, {}, {}, "CRAM-MD5 PLAIN"));
        } else if (p.opcode == PROTOCOL_BINARY_CMD_SASL_AUTH) {
            reply.pieces.push_back(FakeNode::answer(p, 0, {}, {}, "Authenticated"));
        } else {
            reply.pieces.push_back(hit(p, "protected value"));
        }
        return reply;
    });
    int one = 0;
    dp.get("one", &one);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&one).size(), 1u);
    EXPECT_EQ(dp.calls_for(&one)[0].error, TVK_NETWORK_ERROR);
    EXPECT_EQ(nodes.server()->sasl_conn, nullptr);

    int two = 0;
    dp.get("two", &two);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&two).size(), 1u);
    EXPECT_EQ(dp.calls_for(&two)[0].error, TVK_SUCCESS);
    EXPECT_EQ(dp.calls_for(&two)[0].value, "protected value");
    std::vector<std::uint8_t> second;
    for (const NodePacket &p : nodes.node().received()) {
        if (p.connection == 2) {
            second.push_back(p.opcode);
        }
    }
    EXPECT_EQ(second,
              (std::vector<std::uint8_t>{PROTOCOL_BINARY_CMD_SASL_LIST_MECHS,
                                         PROTOCOL_BINARY_CMD_SASL_AUTH, PROTOCOL_BINARY_CMD_GET}));
}

}  // namespace
}  // namespace tvk::test
