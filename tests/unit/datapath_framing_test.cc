// Framing on both sides of the socket: request packets queued whole or not at
// all, and responses cut from whatever pieces the node's bytes arrive in, as
// the event handler feeds them to the reader (whose cases on bytes alone are
// in proto_reader_test).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conn/packet.h"
#include "datapath_helpers.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

using namespace std::chrono_literals;

std::string get_hit(const NodePacket &p, const std::string &value, std::uint32_t flags = 7) {
    return FakeNode::answer(p, 0, FakeNode::be32(flags), {}, value);
}

// ---------------------------------------------------------------------------
// Responses in pieces.

// Every cut point of every packet kind is a case of proto_reader_test, on
// bytes alone; this one shows that the event handler keeps a partial packet
// across receives and hands it on once whole.
TEST(DatapathFraming, ResponseArrivingOneByteAtATime) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    const std::string value = "hello";
    nodes.node().set_script([&](const NodePacket &p, std::size_t) {
        const std::string bytes = get_hit(p, value);
        NodeReply reply;
        for (char c : bytes) {
            reply.pieces.emplace_back(1, c);
        }
        reply.pause = 1ms;
        return reply;
    });
    int cookie = 0;
    dp.get("key", &cookie);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    const auto calls = dp.calls_for(&cookie);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].error, TVK_SUCCESS);
    EXPECT_EQ(calls[0].value, value);
    EXPECT_EQ(calls[0].flags, 7u);
    EXPECT_EQ(calls[0].key, "key");
    EXPECT_EQ(nodes.node().connections_accepted(), 1);
    EXPECT_TRUE(dp.errors().empty());
}

TEST(DatapathFraming, SeveralResponsesInOneRead) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    std::mutex mutex;
    std::vector<NodePacket> held;
    // Nothing is answered until the third request; then all three answers go
    // out in one write.
    nodes.node().set_script([&](const NodePacket &p, std::size_t) {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(p);
        NodeReply reply;
        if (held.size() == 3) {
            std::string all;
            for (const NodePacket &q : held) {
                all += get_hit(q, "v:" + q.key);
            }
            reply.pieces.push_back(all);
        }
        return reply;
    });
    int cookies[3];
    for (int i = 0; i < 3; ++i) {
        dp.get("key" + std::to_string(i), &cookies[i]);
    }
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dp.calls()[i].cookie, &cookies[i]);
        EXPECT_EQ(dp.calls()[i].value, "v:key" + std::to_string(i));
        EXPECT_EQ(dp.calls()[i].key, "key" + std::to_string(i));
    }
}

TEST(DatapathFraming, QuietGetsSettledByLaterResponse) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    // A batch goes out as GETQ a, GETQ b, GETQ c, NOOP: the node answers only
    // b and the NOOP. a is settled by b's answer, c by the NOOP's.
    nodes.node().set_script(answer_gets({"a", "c"}));
    int cookie = 0;
    dp.expect(&cookie, 3);
    ASSERT_EQ(public_get(nodes.instance(), &cookie, {"a", "b", "c"}), TVK_SUCCESS);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    const auto calls = dp.calls_for(&cookie);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].key, "a");
    EXPECT_EQ(calls[0].error, TVK_NO_SUCH_KEY);
    EXPECT_FALSE(calls[0].has_value);
    EXPECT_EQ(calls[1].key, "b");
    EXPECT_EQ(calls[1].error, TVK_SUCCESS);
    EXPECT_EQ(calls[1].value, "v:b");
    EXPECT_EQ(calls[2].key, "c");
    EXPECT_EQ(calls[2].error, TVK_NO_SUCH_KEY);
    const auto received = nodes.node().received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].opcode, PROTOCOL_BINARY_CMD_GETQ);
    EXPECT_EQ(received[3].opcode, PROTOCOL_BINARY_CMD_NOOP);
    EXPECT_EQ(queued_bytes(nodes.server()), 0u);
}

TEST(DatapathFraming, MoreResponsesThanOnePassHandles) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    nodes.node().set_script(answer_gets());
    constexpr int kCount = 1500;
    std::vector<int> cookies(kCount);
    for (int i = 0; i < kCount; ++i) {
        dp.get("key" + std::to_string(i), &cookies[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls().size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(dp.calls()[static_cast<std::size_t>(i)].value, "v:key" + std::to_string(i));
    }
}

TEST(DatapathFraming, ResponsesLargerThanTheBufferAndAcrossItsEnd) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    // Values of uneven sizes, one far beyond the first receive's room, so
    // that packets grow `input` and also wrap around its end.
    auto value_of = [](const std::string &key) {
        const std::size_t size = key == "big" ? 300000 : 1000 + 737 * (key.size() % 7);
        return std::string(size, key.back());
    };
    nodes.node().set_script([&](const NodePacket &p, std::size_t) {
        NodeReply reply;
        reply.pieces.push_back(get_hit(p, value_of(p.key)));
        return reply;
    });
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back(std::string(static_cast<std::size_t>(i % 9 + 1), 'a') + std::to_string(i));
    }
    keys.insert(keys.begin() + 5, "big");
    std::vector<int> cookies(keys.size());
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            dp.get(keys[i], &cookies[i]);
        }
        EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto calls = dp.calls_for(&cookies[i]);
        ASSERT_EQ(calls.size(), 3u);
        for (const CallbackRecord &call : calls) {
            EXPECT_EQ(call.error, TVK_SUCCESS);
            EXPECT_EQ(call.value, value_of(keys[i])) << keys[i];
        }
    }
}

TEST(DatapathFraming, PacketsANodeSendsOnItsOwnAreSkipped) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    // A request of the node's own (magic 0x80) with a body, ahead of the
    // answer: it pairs with nothing and leaves the pairing of the answer
    // alone.
    nodes.node().set_script([](const NodePacket &p, std::size_t) {
        NodeReply reply;
        reply.pieces.push_back(
            FakeNode::response(0x3f, 12345, 0, {}, "own", "request", 0, 0, PROTOCOL_BINARY_REQ) +
            get_hit(p, "answer"));
        return reply;
    });
    int cookie = 0;
    dp.get("key", &cookie);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].value, "answer");
    EXPECT_TRUE(dp.errors().empty());
}

TEST(DatapathFraming, FlushBuffersWritesWhatIsQueued) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    ASSERT_TRUE(connect_with_a_get(nodes));
    // Framed without asking the record to send: only the flush writes it.
    tvk_server_t *server = nodes.server();
    protocol_binary_request_header header;
    ASSERT_EQ(
        tvk_request_header_init(nodes.instance(), &header, PROTOCOL_BINARY_CMD_GET, 0, 0, 6, 0),
        TVK_SUCCESS);
    int cookie = 0;
    ASSERT_EQ(tvk_server_start_packet(server, &cookie, header.bytes, sizeof(header.bytes)),
              TVK_SUCCESS);
    tvk_server_write_packet(server, "queued", 6);
    tvk_server_end_packet(server);
    dp.expect(&cookie, 1);
    tvk_flush_buffers(nodes.instance());
    EXPECT_EQ(tvk_server_unwritten(server), 0u);
    ASSERT_TRUE(nodes.node().wait_for_packets(2));
    EXPECT_EQ(nodes.node().received()[1].key, "queued");
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].value, "v:queued");
}

// ---------------------------------------------------------------------------
// Requests: whole packets or nothing.

TEST(DatapathFraming, FramingOutOfMemoryLeavesBuffersAsTheyWere) {
    // A fresh record's buffers have no storage: each of the first two
    // allocations is one buffer's first growth (the log, the records).
    for (std::uint64_t nth = 1; nth <= 2; ++nth) {
        Nodes nodes;
        tvk_server_t *server = nodes.server();
        protocol_binary_request_header header;
        ASSERT_EQ(
            tvk_request_header_init(nodes.instance(), &header, PROTOCOL_BINARY_CMD_GET, 0, 0, 0, 0),
            TVK_SUCCESS);
        tvk::mem_fail_after(nth);
        const tvk_error_t rc = tvk_server_start_packet(server, nullptr, header.bytes, 24);
        tvk::mem_fail_after(0);
        EXPECT_EQ(rc, TVK_CLIENT_OUT_OF_MEMORY) << "allocation " << nth;
        EXPECT_EQ(queued_bytes(server), 0u) << "allocation " << nth;
    }
}

TEST(DatapathFraming, HeadersThatDoNotDescribeTheirPacketAreRefused) {
    Nodes nodes;
    tvk_server_t *server = nodes.server();
    protocol_binary_request_header header;
    ASSERT_EQ(
        tvk_request_header_init(nodes.instance(), &header, PROTOCOL_BINARY_CMD_GET, 0, 0, 3, 0),
        TVK_SUCCESS);
    // Key and extras longer than the body.
    protocol_binary_request_header bad = header;
    bad.request.extlen = 4;
    EXPECT_EQ(tvk_server_start_packet(server, nullptr, bad.bytes, 24), TVK_INVALID_ARGUMENTS);
    // More header bytes than the packet has.
    char longer[40] = {};
    std::memcpy(longer, header.bytes, 24);
    EXPECT_EQ(tvk_server_start_packet(server, nullptr, longer, sizeof(longer)),
              TVK_INVALID_ARGUMENTS);
    // Fewer than 24 bytes.
    EXPECT_EQ(tvk_server_start_packet(server, nullptr, header.bytes, 23), TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(queued_bytes(server), 0u);
}

TEST(DatapathFraming, KeysAndBodiesBeyondTheirLengthFieldsAreRefused) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    const std::uint32_t seqno = instance->seqno;
    protocol_binary_request_header header;
    EXPECT_EQ(tvk_request_header_init(instance, &header, PROTOCOL_BINARY_CMD_GET, 0, 0, 65536, 0),
              TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(tvk_request_header_init(instance, &header, PROTOCOL_BINARY_CMD_SET, 0, 8, 10,
                                      std::size_t{0xffffffff} - 17),
              TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(instance->seqno, seqno);

    int cookie = 0;
    const std::string too_long(65536, 'x');
    EXPECT_EQ(public_get(instance, &cookie, {too_long}), TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(public_get(instance, &cookie, {"fine", too_long}), TVK_INVALID_ARGUMENTS);
    // The body length would need 33 bits; the value's bytes are never read.
    EXPECT_EQ(public_set(instance, &cookie, "key", "v", 0, std::size_t{1} << 32),
              TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(queued_bytes(nodes.server()), 0u);
    EXPECT_TRUE(dp.calls().empty());

    // The longest key that fits is sent whole.
    nodes.node().set_script(answer_gets());
    const std::string longest(65535, 'y');
    dp.expect(&cookie, 1);
    ASSERT_EQ(public_get(instance, &cookie, {longest}), TVK_SUCCESS);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(nodes.node().received().size(), 1u);
    EXPECT_EQ(nodes.node().received()[0].key, longest);
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
    EXPECT_EQ(dp.calls_for(&cookie)[0].key, longest);
}

TEST(DatapathFraming, RequestOperationOutOfMemoryQueuesNothing) {
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    nodes.node().set_script(answer_gets({"b"}));
    // Whichever allocation fails, a call either queues its whole batch (and
    // each command gets its callback) or returns the error with nothing
    // queued: never a quiet get without its NOOP.
    std::vector<int> cookies(12);
    int failures = 0;
    for (std::uint64_t nth = 1; nth <= cookies.size(); ++nth) {
        int *cookie = &cookies[nth - 1];
        tvk::mem_fail_after(nth);
        const tvk_error_t rc = public_get(nodes.instance(), cookie, {"a", "b", "c"});
        tvk::mem_fail_after(0);
        if (rc == TVK_CLIENT_OUT_OF_MEMORY) {
            ++failures;
            EXPECT_EQ(queued_bytes(nodes.server()), 0u) << "allocation " << nth;
        } else {
            ASSERT_EQ(rc, TVK_SUCCESS);
            dp.expect(cookie, 3);
        }
        EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace tvk::test
