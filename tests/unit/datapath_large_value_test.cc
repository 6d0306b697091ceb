// Large values without copies. A large answer whose first bytes arrive near
// the end of the input block: the read path moves them to the start of the
// block before the rest comes, so the whole packet lies in one segment and its
// value reaches the callback in place, with no block of its own allocated for
// a copy. A store call of large values holds one copy of them until answered.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "datapath_helpers.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

using namespace std::chrono_literals;

TEST(DatapathLargeValue, AnswerThatWouldWrapTheInputBlockIsReadInPlace) {
    Nodes nodes;
    const std::string warm_key = key_on(nodes.dp(), 0, 0);
    const std::string first_key = key_on(nodes.dp(), 0, 1);
    const std::string second_key = key_on(nodes.dp(), 0, 2);
    // The warm-up's 40,000-byte value grows the input block to 64 KiB, which
    // the record keeps. Then a batch of two quiet gets: the first value ends
    // 60,000 bytes into the block with the first 100 bytes of the second
    // answer behind it; the other 20,000 bytes come after a pause, and
    // would wrap around the end of the block.
    nodes.node().set_script([&](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (p.opcode == PROTOCOL_BINARY_CMD_GET) {
            reply.pieces.push_back(
                FakeNode::answer(p, 0, FakeNode::be32(0), {}, std::string(40000, 'w')));
        } else if (p.opcode == PROTOCOL_BINARY_CMD_NOOP) {
            // The quiet gets before the NOOP carry the two opaques before its
            // own; the first answer is 60,000 bytes (24 + 4 + value).
            NodePacket one = p;
            one.opcode = PROTOCOL_BINARY_CMD_GETQ;
            one.opaque = p.opaque - 2;
            NodePacket two = one;
            two.opaque = p.opaque - 1;
            const std::string a =
                FakeNode::answer(one, 0, FakeNode::be32(0), {}, std::string(60000 - 28, 'a'));
            const std::string b =
                FakeNode::answer(two, 0, FakeNode::be32(0), {}, std::string(20000, 'b'));
            reply.pieces = {a + b.substr(0, 100), b.substr(100) + FakeNode::answer(p, 0)};
            reply.pause = 100ms;
        }
        return reply;
    });
    int warm = 0;
    nodes.dp().get(warm_key, &warm);
    ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    ASSERT_EQ(ringbuffer_get_size(&nodes.server()->input), 65536u);

    int cookie = 0;
    nodes.dp().expect(&cookie, 2);
    ASSERT_EQ(public_get(nodes.instance(), &cookie, {first_key, second_key}), TVK_SUCCESS);
    const std::uint64_t before = tvk::mem_allocation_count();
    ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    EXPECT_EQ(tvk::mem_allocation_count() - before, 0u);
    for (const CallbackRecord &call : nodes.dp().calls_for(&cookie)) {
        EXPECT_EQ(call.error, TVK_SUCCESS);
        EXPECT_EQ(call.value.size(), call.key == first_key ? 60000u - 28 : 20000u) << call.key;
    }
}

TEST(DatapathLargeValue, StoreCallHoldsOneCopyOfItsValues) {
    Nodes nodes;
    nodes.node().set_script([](const NodePacket &p, std::size_t) {
        NodeReply reply;
        reply.pieces.push_back(p.opcode == PROTOCOL_BINARY_CMD_GET
                                   ? FakeNode::answer(p, 0, FakeNode::be32(0), {}, "v")
                                   : FakeNode::answer(p, 0));
        return reply;
    });
    int warm = 0;
    nodes.dp().get(key_on(nodes.dp(), 0), &warm);
    ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    ASSERT_EQ(nodes.server()->connected, 1);

    // Four values of 250,000 bytes in one call, the memory that the library
    // holds for them taken before the first byte can be written.
    constexpr std::size_t kValues = 4;
    constexpr std::size_t kValueSize = 250000;
    const std::string value(kValueSize, 'v');
    std::vector<std::string> keys;
    std::vector<tvk_store_cmd_t> commands(kValues);
    std::vector<const tvk_store_cmd_t *> pointers;
    for (std::size_t i = 0; i < kValues; ++i) {
        keys.push_back(key_on(nodes.dp(), 0, static_cast<int>(i) + 1));
    }
    for (std::size_t i = 0; i < kValues; ++i) {
        commands[i].v.v0.key = keys[i].data();
        commands[i].v.v0.nkey = keys[i].size();
        commands[i].v.v0.bytes = value.data();
        commands[i].v.v0.nbytes = value.size();
        commands[i].v.v0.operation = TVK_SET;
        pointers.push_back(&commands[i]);
    }
    int cookie = 0;
    nodes.dp().expect(&cookie, static_cast<int>(kValues));
    const std::int64_t before = tvk::mem_live_bytes();
    ASSERT_EQ(tvk_store(nodes.instance(), &cookie, pointers.size(), pointers.data()), TVK_SUCCESS);
    const std::int64_t held = tvk::mem_live_bytes() - before;
    // One copy of each value is the batch's 1,000,000 bytes, in a block
    // grown by doubling to 1 MiB; a second copy would be twice that.
    EXPECT_LE(static_cast<double>(held), 1.2 * kValues * kValueSize);
    ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    ASSERT_EQ(nodes.dp().calls_for(&cookie).size(), kValues);
    for (const CallbackRecord &call : nodes.dp().calls_for(&cookie)) {
        EXPECT_EQ(call.error, TVK_SUCCESS) << call.key;
    }
    ASSERT_TRUE(nodes.node().wait_for_packets(1 + kValues));
    for (std::size_t i = 0; i < kValues; ++i) {
        EXPECT_EQ(nodes.node().received()[1 + i].value, value) << keys[i];
    }
}

}  // namespace
}  // namespace tvk::test
