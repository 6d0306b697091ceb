// Sending from the request operations: a request queued on a connected record
// with nothing else waiting is written by the operation itself, before any
// loop pass; whatever the socket does not take, and every send error, is left
// to the write event, so no callback runs inside the operation and none is
// lost. Also: a request goes on the wire byte for byte as built, whether the
// framing puts it together in one piece (small packets) or part by part.

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tarvik/io.h>
#include <tarvik/tarvik.h>

#include "conn/event.h"
#include "datapath_helpers.h"

namespace tvk::test {
namespace {

// Connects record 0 of `nodes` with one answered get, so that later requests
// find it connected and idle.
void connect_first(Nodes &nodes, int *cookie) {
    nodes.dp().get(key_on(nodes.dp(), 0), cookie);
    ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    ASSERT_EQ(nodes.server()->connected, 1);
    ASSERT_EQ(tvk_server_unwritten(nodes.server()), 0u);
}

tvk_error_t public_store(tvk_t instance, const void *cookie, const std::string &key) {
    return public_set(instance, cookie, key, "value");
}

tvk_error_t public_multi_get(tvk_t instance, const void *cookie, const std::string &key) {
    return public_get(instance, cookie, {key, key + "x"});
}

struct OperationCase {
    const char *name;
    tvk_error_t (*call)(tvk_t, const void *, const std::string &);
    int commands;  // callbacks the call is owed
    int packets;   // packets it puts on the wire (a multi-get adds a NOOP)
};

const OperationCase kOperations[] = {
    {"single get",
     [](tvk_t i, const void *c, const std::string &k) { return public_get(i, c, {k}); }, 1, 1},
    {"multi-get", public_multi_get, 2, 3},
    {"store", public_store, 1, 1},
};

NodeScript answer_everything() {
    return [](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (p.opcode == PROTOCOL_BINARY_CMD_SET) {
            reply.pieces.push_back(FakeNode::answer(p, 0));
            return reply;
        }
        return answer_gets()(p, 0);
    };
}

TEST(DatapathSend, RequestOnIdleConnectedRecordLeavesBeforeTheLoopRuns) {
    for (const OperationCase &op : kOperations) {
        SCOPED_TRACE(op.name);
        Nodes nodes;
        nodes.node().set_script(answer_everything());
        int first = 0;
        connect_first(nodes, &first);

        int cookie = 0;
        nodes.dp().expect(&cookie, op.commands);
        const std::string key = key_on(nodes.dp(), 0, 1);
        ASSERT_EQ(op.call(nodes.instance(), &cookie, key), TVK_SUCCESS);
        // Nothing is left for the loop to write, and the node has the packets
        // while the loop has not run at all.
        EXPECT_EQ(tvk_server_unwritten(nodes.server()), 0u);
        EXPECT_TRUE(nodes.node().wait_for_packets(1 + static_cast<std::size_t>(op.packets)));
        EXPECT_TRUE(nodes.dp().calls_for(&cookie).empty());

        EXPECT_EQ(nodes.dp().wait(), TVK_SUCCESS);
        const std::vector<CallbackRecord> calls = nodes.dp().calls_for(&cookie);
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(op.commands));
        for (const CallbackRecord &call : calls) {
            EXPECT_EQ(call.error, TVK_SUCCESS) << call.key;
        }
        EXPECT_EQ(queued_bytes(nodes.server()), 0u);
    }
}

// A replacement sendv that the cases below script; it runs on the test
// thread, inside the library.
struct ScriptedSend {
    tvk_ssize_t (*real)(tvk_io_opt_t *, tvk_socket_t, tvk_iovec_t *, size_t) = nullptr;
    // What the next calls do: -1 fail with `error`, 0 take nothing, 1 the
    // real send. The last entry repeats.
    std::vector<int> plan;
    int error = 0;
    std::size_t calls = 0;
    // When set, only this socket follows the plan; the others send for real.
    tvk_socket_t only = TVK_INVALID_SOCKET;
};
ScriptedSend g_send;

tvk_ssize_t scripted_sendv(tvk_io_opt_t *io, tvk_socket_t sock, tvk_iovec_t *iov, size_t n) {
    if (g_send.only != TVK_INVALID_SOCKET && sock != g_send.only) {
        return g_send.real(io, sock, iov, n);
    }
    const int step = g_send.plan[std::min(g_send.calls, g_send.plan.size() - 1)];
    ++g_send.calls;
    if (step == 1) {
        return g_send.real(io, sock, iov, n);
    }
    if (step < 0) {
        io->error = g_send.error;
        return -1;
    }
    return 0;
}

// The next batch of a pipelined application is queued from the callback of
// the last answer of the one before: it leaves from the read event that ran
// that callback, without waiting for a loop pass that finds the socket
// writable.
struct NextFromCallback {
    Nodes *nodes = nullptr;
    std::string next_key;
    int calls = 0;
    tvk_error_t queued = TVK_GENERIC_ERROR;
};
NextFromCallback g_next;

void queue_next_from_callback(tvk_t instance, const void *, tvk_error_t, const tvk_get_resp_t *) {
    if (++g_next.calls == 1) {
        g_next.queued = public_get(instance, &g_next, {g_next.next_key});
    }
}

TEST(DatapathSend, RequestQueuedFromACallbackLeavesFromTheSameReadEvent) {
    Nodes nodes;
    nodes.node().set_script(answer_everything());
    int first = 0;
    connect_first(nodes, &first);
    g_next = NextFromCallback{&nodes, key_on(nodes.dp(), 0, 2)};
    tvk_set_get_callback(nodes.instance(), queue_next_from_callback);

    ASSERT_EQ(public_get(nodes.instance(), &g_next, {key_on(nodes.dp(), 0, 1)}), TVK_SUCCESS);
    // The answer is in the socket; one read event, as the loop would call it.
    pollfd readable{static_cast<int>(nodes.server()->sock), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    tvk_server_event_handler(nodes.server()->sock, TVK_READ_EVENT, nodes.server());
    ASSERT_EQ(g_next.calls, 1);
    ASSERT_EQ(g_next.queued, TVK_SUCCESS);
    EXPECT_EQ(tvk_server_unwritten(nodes.server()), 0u);
    // The warm-up get, the first get and the one from the callback.
    EXPECT_TRUE(nodes.node().wait_for_packets(3));

    EXPECT_EQ(tvk_wait(nodes.instance()), TVK_SUCCESS);
    EXPECT_EQ(g_next.calls, 2);
}

struct SendFailureCase {
    const char *name;
    std::vector<int> plan;
    int error;
    tvk_error_t expected;
};

TEST(DatapathSend, SendTroubleIsLeftToTheWriteEventAndLosesNoCallback) {
    const SendFailureCase cases[] = {
        // The socket is full: the write event sends it later.
        {"would block once", {-1, 1}, TVK_IO_EWOULDBLOCK, TVK_SUCCESS},
        {"interrupted once", {-1, 1}, TVK_IO_EINTR, TVK_SUCCESS},
        // A dead connection: the record is failed out by the event, not
        // inside the call that queued.
        {"connection reset", {-1}, TVK_IO_ECONNRESET, TVK_NETWORK_ERROR},
        {"takes nothing", {0}, 0, TVK_NETWORK_ERROR},
    };
    for (const SendFailureCase &c : cases) {
        for (const OperationCase &op : kOperations) {
            SCOPED_TRACE(std::string(c.name) + ", " + op.name);
            Nodes nodes;
            nodes.node().set_script(answer_everything());
            int first = 0;
            connect_first(nodes, &first);

            tvk_io_opt_t *io = nodes.instance()->io;
            g_send = ScriptedSend{};
            g_send.real = io->sendv;
            g_send.plan = c.plan;
            g_send.error = c.error;
            io->sendv = scripted_sendv;

            int cookie = 0;
            nodes.dp().expect(&cookie, op.commands);
            ASSERT_EQ(op.call(nodes.instance(), &cookie, key_on(nodes.dp(), 0, 1)), TVK_SUCCESS);
            EXPECT_GE(g_send.calls, 1u);
            EXPECT_TRUE(nodes.dp().calls_for(&cookie).empty());
            EXPECT_EQ(nodes.dp().wait(), TVK_SUCCESS);
            io->sendv = g_send.real;

            const std::vector<CallbackRecord> calls = nodes.dp().calls_for(&cookie);
            ASSERT_EQ(calls.size(), static_cast<std::size_t>(op.commands));
            for (const CallbackRecord &call : calls) {
                EXPECT_EQ(call.error, c.expected) << call.key;
            }
            EXPECT_EQ(queued_bytes(nodes.server()), 0u);

            // The record recovers: a later command is answered.
            int again = 0;
            nodes.dp().expect(&again, 1);
            ASSERT_EQ(public_get(nodes.instance(), &again, {key_on(nodes.dp(), 0, 2)}),
                      TVK_SUCCESS);
            EXPECT_EQ(nodes.dp().wait(), TVK_SUCCESS);
            ASSERT_EQ(nodes.dp().calls_for(&again).size(), 1u);
            EXPECT_EQ(nodes.dp().calls_for(&again)[0].error, TVK_SUCCESS);
        }
    }
}

// One call over two nodes, one of which cannot be written to: the other
// node's commands are answered, the failing node's commands fail, each
// exactly once (the fixture checks the counts when it goes away).
TEST(DatapathSend, FailedImmediateSendOnOneNodeLeavesTheOtherNodeAlone) {
    Nodes nodes(2);
    nodes.node(0).set_script(answer_everything());
    nodes.node(1).set_script(answer_everything());
    int warm0 = 0;
    int warm1 = 0;
    nodes.dp().get(key_on(nodes.dp(), 0), &warm0);
    nodes.dp().get(key_on(nodes.dp(), 1), &warm1);
    ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    ASSERT_EQ(nodes.server(0)->connected, 1);
    ASSERT_EQ(nodes.server(1)->connected, 1);

    tvk_io_opt_t *io = nodes.instance()->io;
    g_send = ScriptedSend{};
    g_send.real = io->sendv;
    g_send.plan = {-1};
    g_send.error = TVK_IO_ECONNRESET;
    g_send.only = nodes.server(0)->sock;
    io->sendv = scripted_sendv;

    const std::string on0 = key_on(nodes.dp(), 0, 1);
    const std::string on1 = key_on(nodes.dp(), 1, 1);
    int cookie = 0;
    nodes.dp().expect(&cookie, 2);
    ASSERT_EQ(public_get(nodes.instance(), &cookie, {on0, on1}), TVK_SUCCESS);
    EXPECT_TRUE(nodes.dp().calls_for(&cookie).empty());
    // Record 0 keeps its bytes for the write event; record 1 sent its own.
    EXPECT_GT(tvk_server_unwritten(nodes.server(0)), 0u);
    EXPECT_EQ(tvk_server_unwritten(nodes.server(1)), 0u);
    EXPECT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    io->sendv = g_send.real;

    const std::vector<CallbackRecord> calls = nodes.dp().calls_for(&cookie);
    ASSERT_EQ(calls.size(), 2u);
    for (const CallbackRecord &call : calls) {
        EXPECT_EQ(call.error, call.key == on0 ? TVK_NETWORK_ERROR : TVK_SUCCESS) << call.key;
    }
}

// What reaches the node is exactly the packet the operation described, for
// values around the size up to which the framing assembles a packet whole.
TEST(DatapathSend, StoredValueArrivesByteForByteAtEverySize) {
    Nodes nodes;
    nodes.node().set_script(answer_everything());
    int first = 0;
    connect_first(nodes, &first);
    // A set carries 8 bytes of extras; with a 16-byte key, 464 value bytes
    // fill 512 exactly.
    const std::string key = "sixteen-byte-key";
    ASSERT_EQ(key.size(), 16u);
    const std::size_t sizes[] = {1, 100, 463, 464, 465, 4096, 70000};
    std::vector<int> cookies(std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::string value(sizes[i], '\0');
        for (std::size_t b = 0; b < value.size(); ++b) {
            value[b] = static_cast<char>((b * 131 + i) & 0xff);
        }
        nodes.dp().expect(&cookies[i], 1);
        ASSERT_EQ(public_set(nodes.instance(), &cookies[i], key, value, 0x01020304u + i),
                  TVK_SUCCESS);
        ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);
        const std::vector<NodePacket> received = nodes.node().received();
        ASSERT_EQ(received.size(), 2 + i);
        const NodePacket &p = received.back();
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(p.opcode, PROTOCOL_BINARY_CMD_SET);
        EXPECT_EQ(p.key, key);
        EXPECT_EQ(p.value, value);
        ASSERT_EQ(p.extras.size(), 8u);
        EXPECT_EQ(p.extras.substr(0, 4),
                  FakeNode::be32(0x01020304u + static_cast<std::uint32_t>(i)));
        EXPECT_EQ(p.raw.size(), 24 + 8 + key.size() + value.size());
        ASSERT_EQ(nodes.dp().calls_for(&cookies[i]).size(), 1u);
        EXPECT_EQ(nodes.dp().calls_for(&cookies[i])[0].error, TVK_SUCCESS);
    }
}

}  // namespace
}  // namespace tvk::test
