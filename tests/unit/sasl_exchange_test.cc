// The authentication exchange on a data connection, against a scripted node:
// what the LIST MECHS and AUTH requests carry, that waiting commands go out
// after a successful exchange in their order, and that every way an exchange
// can fail reaches the application's error callback and fails the waiting
// commands with a code instead of leaving them to the operation timer, after
// which the next command starts a new exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "conn/server.h"
#include "core/instance.h"
#include "datapath_fixture.h"
#include "fake_node.h"
#include "operation_recorder.h"
#include "proto/protocol.h"
#include "util/ringbuffer.h"

namespace tvk::test {
namespace {

constexpr const char *kUser = "bucket";
constexpr const char *kPassword = "password";
const std::string kPlainResponse("\0bucket\0password", 16);

// A compatibility-mode instance whose map names `node` and the bucket user.
struct Client {
    explicit Client(const FakeNode &node) {
        const std::string servers = node.authority();
        tvk_memcached_options_t options{servers.c_str(), kUser, kPassword};
        created = tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, nullptr);
        recorder = std::make_unique<OperationRecorder>(instance);
        // A failure here must come from the exchange, never from the timer.
        tvk_set_timeout(instance, 5 * 1000 * 1000);
    }
    ~Client() {
        recorder.reset();
        tvk_destroy(instance);
    }

    // Gets `keys` with `cookie` (one command each) and waits.
    void get(const void *cookie, const std::vector<std::string> &keys) {
        recorder->expect(cookie, static_cast<int>(keys.size()));
        for (const std::string &key : keys) {
            EXPECT_EQ(run_operation(tvk_get, instance, cookie, std::vector{get_cmd(key)}),
                      TVK_SUCCESS);
        }
        EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS);
    }

    tvk_t instance = nullptr;
    tvk_error_t created = TVK_SUCCESS;
    std::unique_ptr<OperationRecorder> recorder;
};

std::vector<std::uint8_t> opcodes_of(const std::vector<NodePacket> &packets) {
    std::vector<std::uint8_t> opcodes;
    for (const NodePacket &p : packets) {
        opcodes.push_back(p.opcode);
    }
    return opcodes;
}

// Whether `text` lies anywhere in the storage of one of the record's
// buffers, stored bytes or free space. Tests look for the whole PLAIN
// response, which only an AUTH request holds (the password alone may also lie
// in reused heap blocks, for instance those of the map's text).
bool buffers_hold(const tvk_server_t *server, const std::string &text) {
    for (const ringbuffer_t *b : {&server->output, &server->cmd_log, &server->output_cookies,
                                  &server->pending_cookies, &server->input}) {
        const std::string block(b->storage == nullptr ? "" : std::string(b->storage, b->size));
        if (block.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

NodeReply hit(const NodePacket &p) {
    return {{FakeNode::answer(p, 0, FakeNode::be32(0), {}, "value-of-" + p.key)}};
}

TEST(SaslExchange, PlainIsSentAndWaitingCommandsFollowInOrder) {
    FakeNode node;
    node.set_script([](const NodePacket &p, std::size_t) {
        switch (p.opcode) {
            case PROTOCOL_BINARY_CMD_SASL_LIST_MECHS:
                return NodeReply{{FakeNode::answer(p, 0, {}, {}, "CRAM-MD5 PLAIN")}};
            case PROTOCOL_BINARY_CMD_SASL_AUTH:
                return NodeReply{{FakeNode::answer(p, 0, {}, {}, "Authenticated")}};
            default:
                return hit(p);
        }
    });
    Client client(node);
    ASSERT_EQ(client.created, TVK_SUCCESS);
    int cookie = 0;
    client.get(&cookie, {"first", "second", "third"});

    const std::vector<NodePacket> packets = node.received();
    ASSERT_EQ(opcodes_of(packets),
              (std::vector<std::uint8_t>{PROTOCOL_BINARY_CMD_SASL_LIST_MECHS,
                                         PROTOCOL_BINARY_CMD_SASL_AUTH, PROTOCOL_BINARY_CMD_GET,
                                         PROTOCOL_BINARY_CMD_GET, PROTOCOL_BINARY_CMD_GET}));
    EXPECT_EQ(packets[0].raw.size(), 24u);
    EXPECT_EQ(packets[0].opaque, 0u);
    EXPECT_EQ(packets[1].key, "PLAIN");
    EXPECT_EQ(packets[1].value, kPlainResponse);
    EXPECT_EQ(packets[2].key, "first");
    EXPECT_EQ(packets[3].key, "second");
    EXPECT_EQ(packets[4].key, "third");
    const auto calls = client.recorder->calls_for(&cookie);
    ASSERT_EQ(calls.size(), 3u);
    for (const CallbackRecord &call : calls) {
        EXPECT_EQ(call.error, TVK_SUCCESS);
        EXPECT_EQ(call.value, "value-of-" + call.key);
    }
    EXPECT_TRUE(client.recorder->errors().empty());
    // The password went out once and its request stays in none of the
    // record's buffers.
    EXPECT_FALSE(buffers_hold(client.instance->servers[0], kPlainResponse));
    EXPECT_EQ(client.instance->servers[0]->sasl_conn, nullptr);

    // Authenticated once: later commands go straight out.
    int later = 0;
    client.get(&later, {"fourth"});
    EXPECT_EQ(node.received().size(), 6u);
    EXPECT_EQ(node.connections_accepted(), 1);
}

// A node that stalls the exchange past the operation timeout: the waiting
// commands fail with TVK_TIMED_OUT at the timeout and the wait ends then, not
// when the node gets round to answering; the record is closed, so the next
// command starts a new exchange on a new connection, and nothing of the old
// one (the password least of all) stays behind.
struct StalledStep {
    const char *name;
    std::uint8_t opcode;  // the request whose answer comes a second late
};

void PrintTo(const StalledStep &c, std::ostream *os) {
    *os << c.name;
}

class SaslExchangeStall : public ::testing::TestWithParam<StalledStep> {};

TEST_P(SaslExchangeStall, EndsTheWaitAtTheTimeoutAndTheNextCommandStartsAfresh) {
    using namespace std::chrono_literals;
    const StalledStep c = GetParam();
    FakeNode node;
    node.set_script([c](const NodePacket &p, std::size_t) {
        NodeReply reply;
        switch (p.opcode) {
            case PROTOCOL_BINARY_CMD_SASL_LIST_MECHS:
                reply.pieces.push_back(FakeNode::answer(p, 0, {}, {}, "PLAIN"));
                break;
            case PROTOCOL_BINARY_CMD_SASL_AUTH:
                reply.pieces.push_back(FakeNode::answer(p, 0, {}, {}, "Authenticated"));
                break;
            default:
                return hit(p);
        }
        if (p.connection == 1 && p.opcode == c.opcode) {
            reply.pieces.insert(reply.pieces.begin(), std::string());
            reply.pause = 1s;
        }
        return reply;
    });
    Client client(node);
    ASSERT_EQ(client.created, TVK_SUCCESS);
    constexpr std::uint32_t kTimeout = 200000;
    tvk_set_timeout(client.instance, kTimeout);
    int early = 0;
    const auto start = std::chrono::steady_clock::now();
    client.get(&early, {"early"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::microseconds(3 * kTimeout));
    ASSERT_EQ(client.recorder->calls_for(&early).size(), 1u);
    EXPECT_EQ(client.recorder->calls_for(&early)[0].error, TVK_TIMED_OUT);
    const tvk_server_t *server = client.instance->servers[0];
    EXPECT_EQ(server->sock, TVK_INVALID_SOCKET);
    EXPECT_EQ(server->sasl_conn, nullptr);
    EXPECT_FALSE(buffers_hold(server, kPlainResponse));

    // The node answers the new connection once its pause is over.
    tvk_set_timeout(client.instance, 5 * 1000 * 1000);
    int late = 0;
    client.get(&late, {"late"});
    ASSERT_EQ(client.recorder->calls_for(&late).size(), 1u);
    EXPECT_EQ(client.recorder->calls_for(&late)[0].error, TVK_SUCCESS);
    EXPECT_EQ(client.recorder->calls_for(&late)[0].value, "value-of-late");
    EXPECT_EQ(node.connections_accepted(), 2);
    for (const NodePacket &p : node.received()) {
        EXPECT_NE(p.key, "early") << "a command that timed out before it was sent went out";
    }
}

const StalledStep kStalledSteps[] = {
    {"list mechs", PROTOCOL_BINARY_CMD_SASL_LIST_MECHS},
    {"auth", PROTOCOL_BINARY_CMD_SASL_AUTH},
};

INSTANTIATE_TEST_SUITE_P(Cases, SaslExchangeStall, ::testing::ValuesIn(kStalledSteps),
                         tvk::test::CaseName());

struct FailedExchange {
    const char *name;
    std::string mechanisms;  // the LIST MECHS answer's body
    std::uint16_t list_status;
    std::uint16_t auth_status;
    tvk_error_t error;   // the waiting commands' code, also reported
    const char *detail;  // what the error callback is told
    bool auth_sent;
};

class SaslExchangeFailure : public ::testing::TestWithParam<FailedExchange> {};

TEST_P(SaslExchangeFailure, FailsTheWaitingCommandsAndStartsAgainLater) {
    const FailedExchange c = GetParam();
    FakeNode node;
    node.set_script([c](const NodePacket &p, std::size_t) {
        switch (p.opcode) {
            case PROTOCOL_BINARY_CMD_SASL_LIST_MECHS:
                // An error answer carries a message, never a list.
                return NodeReply{{FakeNode::answer(
                    p, c.list_status, {}, {}, c.list_status == 0 ? c.mechanisms : "Auth failure")}};
            case PROTOCOL_BINARY_CMD_SASL_AUTH:
                return NodeReply{{FakeNode::answer(p, c.auth_status, {}, {},
                                                   c.auth_status == 0 ? "Authenticated" : "")}};
            default:
                return hit(p);
        }
    });
    Client client(node);
    ASSERT_EQ(client.created, TVK_SUCCESS);
    int cookie = 0;
    client.get(&cookie, {"a", "b"});
    const auto calls = client.recorder->calls_for(&cookie);
    ASSERT_EQ(calls.size(), 2u);
    for (const CallbackRecord &call : calls) {
        EXPECT_EQ(call.error, c.error);
    }
    EXPECT_EQ(calls[0].key, "a");
    EXPECT_EQ(calls[1].key, "b");
    ASSERT_FALSE(client.recorder->errors().empty());
    EXPECT_EQ(client.recorder->errors().front().first, c.error);
    // The detail names the node whose exchange failed.
    EXPECT_EQ(client.recorder->errors().front().second,
              "node " + node.authority() + ": " + c.detail);

    const std::vector<std::uint8_t> one_exchange =
        c.auth_sent ? std::vector<std::uint8_t>{PROTOCOL_BINARY_CMD_SASL_LIST_MECHS,
                                                PROTOCOL_BINARY_CMD_SASL_AUTH}
                    : std::vector<std::uint8_t>{PROTOCOL_BINARY_CMD_SASL_LIST_MECHS};
    ASSERT_TRUE(node.wait_for_packets(one_exchange.size()));
    EXPECT_EQ(opcodes_of(node.received()), one_exchange);

    // The next command tries again on the same connection, and fails the
    // same way; no command ever reached the node.
    int again = 0;
    client.get(&again, {"c"});
    ASSERT_EQ(client.recorder->calls_for(&again).size(), 1u);
    EXPECT_EQ(client.recorder->calls_for(&again)[0].error, c.error);
    std::vector<std::uint8_t> two_exchanges = one_exchange;
    two_exchanges.insert(two_exchanges.end(), one_exchange.begin(), one_exchange.end());
    ASSERT_TRUE(node.wait_for_packets(two_exchanges.size()));
    EXPECT_EQ(opcodes_of(node.received()), two_exchanges);
    EXPECT_EQ(node.connections_accepted(), 1);
    EXPECT_FALSE(buffers_hold(client.instance->servers[0], kPlainResponse));
}

const FailedExchange kFailedExchanges[] = {
    {"list mechs refused", "", PROTOCOL_BINARY_RESPONSE_AUTH_ERROR, 0, TVK_AUTH_ERROR,
     "Unable to list sasl mechanisms", false},
    {"list mechs unknown", "", PROTOCOL_BINARY_RESPONSE_UNKNOWN_COMMAND, 0, TVK_AUTH_ERROR,
     "Unable to list sasl mechanisms", false},
    {"no plain offered", "CRAM-MD5 SCRAM-SHA-1", 0, 0, TVK_AUTH_ERROR,
     "Unable to start sasl client", false},
    {"empty mechanism list", "", 0, 0, TVK_AUTH_ERROR, "Unable to start sasl client", false},
    {"credentials refused", "PLAIN", 0, PROTOCOL_BINARY_RESPONSE_AUTH_ERROR, TVK_AUTH_ERROR,
     "SASL authentication failed", true},
    {"auth answered with another failure", "PLAIN", 0, PROTOCOL_BINARY_RESPONSE_EINTERNAL,
     TVK_AUTH_ERROR, "SASL authentication failed", true},
    {"a second step asked for", "PLAIN", 0, PROTOCOL_BINARY_RESPONSE_AUTH_CONTINUE,
     TVK_NOT_SUPPORTED, "We don't support sasl authentication that requires \"SASL STEP\" yet",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SaslExchangeFailure, ::testing::ValuesIn(kFailedExchanges),
                         tvk::test::CaseName());

}  // namespace
}  // namespace tvk::test
