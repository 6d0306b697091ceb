// Batched quiet stores (tvk_behavior_set_batched_quiet_stores): a store call
// of several commands goes out as quiet stores and one NOOP per node, a node
// answers only the stores that failed, and the NOOP's answer ends every other
// store of the batch with success. Each command still ends exactly once, with
// its own key and its own error; a success is never reported before the
// NOOP's answer has arrived. Off (the default), and for a call of one
// command, the plain stores go out and each is answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "datapath_helpers.h"

namespace tvk::test {
namespace {

struct StoreOperation {
    tvk_storage_t operation;
    std::uint8_t plain;
    std::uint8_t quiet;
};

const StoreOperation kOperations[] = {
    {TVK_SET, PROTOCOL_BINARY_CMD_SET, PROTOCOL_BINARY_CMD_SETQ},
    {TVK_ADD, PROTOCOL_BINARY_CMD_ADD, PROTOCOL_BINARY_CMD_ADDQ},
    {TVK_REPLACE, PROTOCOL_BINARY_CMD_REPLACE, PROTOCOL_BINARY_CMD_REPLACEQ},
    {TVK_APPEND, PROTOCOL_BINARY_CMD_APPEND, PROTOCOL_BINARY_CMD_APPENDQ},
    {TVK_PREPEND, PROTOCOL_BINARY_CMD_PREPEND, PROTOCOL_BINARY_CMD_PREPENDQ},
};

bool is_quiet_store(std::uint8_t opcode) {
    return std::any_of(std::begin(kOperations), std::end(kOperations),
                       [opcode](const StoreOperation &op) { return op.quiet == opcode; });
}

// Answers every key listed in `refused` with KEY_EEXISTS, every other plain
// store with success and CAS 0x77, quiet stores that succeed with silence,
// and the NOOP unless `answer_noop` is false.
NodeScript store_node(std::vector<std::string> refused, bool answer_noop = true) {
    return [refused, answer_noop](const NodePacket &p, std::size_t) {
        NodeReply reply;
        if (p.opcode == PROTOCOL_BINARY_CMD_NOOP) {
            if (answer_noop) {
                reply.pieces.push_back(FakeNode::answer(p, 0));
            }
        } else if (p.opcode == PROTOCOL_BINARY_CMD_GET) {
            reply.pieces.push_back(FakeNode::answer(p, 0, FakeNode::be32(0), {}, "v"));
        } else if (std::find(refused.begin(), refused.end(), p.key) != refused.end()) {
            reply.pieces.push_back(FakeNode::answer(p, PROTOCOL_BINARY_RESPONSE_KEY_EEXISTS));
        } else if (!is_quiet_store(p.opcode)) {
            reply.pieces.push_back(FakeNode::answer(p, 0, {}, {}, {}, 0x77));
        }
        return reply;
    };
}

tvk_error_t store_keys(tvk_t instance, const void *cookie, tvk_storage_t operation,
                       const std::vector<std::string> &keys) {
    std::vector<tvk_store_cmd_t> commands(keys.size());
    std::vector<const tvk_store_cmd_t *> pointers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        commands[i].v.v0.key = keys[i].data();
        commands[i].v.v0.nkey = keys[i].size();
        commands[i].v.v0.bytes = "value";
        commands[i].v.v0.nbytes = 5;
        commands[i].v.v0.operation = operation;
        pointers.push_back(&commands[i]);
    }
    return tvk_store(instance, cookie, pointers.size(), pointers.data());
}

// The opcodes of the packets after the first `skip` that the node received.
std::vector<std::uint8_t> opcodes_after(const FakeNode &node, std::size_t skip) {
    std::vector<std::uint8_t> opcodes;
    const std::vector<NodePacket> packets = node.received();
    for (std::size_t i = skip; i < packets.size(); ++i) {
        opcodes.push_back(packets[i].opcode);
    }
    return opcodes;
}

struct SwitchCase {
    const char *name;
    std::uint32_t batched_quiet_stores;
    std::size_t keys;
    bool quiet_on_the_wire;
};

const SwitchCase kSwitchCases[] = {
    {"off, batch of four", 0, 4, false},
    {"on, batch of four", 1, 4, true},
    {"on, one command", 1, 1, false},
};

TEST(QuietStores, EveryCommandEndsOnceWithItsOwnErrorWhateverTheForm) {
    for (const SwitchCase &c : kSwitchCases) {
        for (const StoreOperation &op : kOperations) {
            SCOPED_TRACE(std::string(c.name) + ", operation " + std::to_string(op.operation));
            Nodes nodes;
            // Off unless asked for; a null instance answers 0.
            EXPECT_EQ(tvk_behavior_get_batched_quiet_stores(nodes.instance()), 0u);
            EXPECT_EQ(tvk_behavior_get_batched_quiet_stores(nullptr), 0u);
            tvk_behavior_set_batched_quiet_stores(nodes.instance(), c.batched_quiet_stores);
            EXPECT_EQ(tvk_behavior_get_batched_quiet_stores(nodes.instance()),
                      c.batched_quiet_stores);
            const std::vector<std::string> all = {
                key_on(nodes.dp(), 0, 0), key_on(nodes.dp(), 0, 1), key_on(nodes.dp(), 0, 2),
                key_on(nodes.dp(), 0, 3)};
            const std::vector<std::string> keys(all.begin(), all.begin() + c.keys);
            // The second key is refused (the only key of a call of one).
            const std::string refused = keys[std::min<std::size_t>(1, keys.size() - 1)];
            nodes.node().set_script(store_node({refused}));
            int cookie = 0;
            nodes.dp().expect(&cookie, static_cast<int>(keys.size()));
            ASSERT_EQ(store_keys(nodes.instance(), &cookie, op.operation, keys), TVK_SUCCESS);
            ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);

            std::vector<std::uint8_t> expected(keys.size(),
                                               c.quiet_on_the_wire ? op.quiet : op.plain);
            if (c.quiet_on_the_wire) {
                expected.push_back(PROTOCOL_BINARY_CMD_NOOP);
            }
            EXPECT_EQ(opcodes_after(nodes.node(), 0), expected);

            const std::vector<CallbackRecord> calls = nodes.dp().calls_for(&cookie);
            ASSERT_EQ(calls.size(), keys.size());
            for (const std::string &key : keys) {
                SCOPED_TRACE(key);
                const auto call =
                    std::find_if(calls.begin(), calls.end(),
                                 [&](const CallbackRecord &r) { return r.key == key; });
                ASSERT_NE(call, calls.end());
                EXPECT_EQ(call->slot, "store");
                EXPECT_EQ(call->operation, op.operation);
                if (key == refused) {
                    EXPECT_EQ(call->error, TVK_KEY_EXISTS);
                } else {
                    EXPECT_EQ(call->error, TVK_SUCCESS);
                    // A quiet store's success carries no CAS: no answer brought one.
                    EXPECT_EQ(call->cas, c.quiet_on_the_wire ? 0u : 0x77u);
                }
            }
            EXPECT_EQ(queued_bytes(nodes.server()), 0u);
        }
    }
}

TEST(QuietStores, OneNoopPerNodeEndsThatNodesStores) {
    Nodes nodes(2);
    tvk_behavior_set_batched_quiet_stores(nodes.instance(), 1);
    const std::vector<std::string> keys = {key_on(nodes.dp(), 0, 0), key_on(nodes.dp(), 1, 0),
                                           key_on(nodes.dp(), 0, 1), key_on(nodes.dp(), 1, 1)};
    nodes.node(0).set_script(store_node({}));
    nodes.node(1).set_script(store_node({keys[3]}));
    int cookie = 0;
    nodes.dp().expect(&cookie, 4);
    ASSERT_EQ(store_keys(nodes.instance(), &cookie, TVK_SET, keys), TVK_SUCCESS);
    ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    const std::vector<std::uint8_t> expected = {PROTOCOL_BINARY_CMD_SETQ, PROTOCOL_BINARY_CMD_SETQ,
                                                PROTOCOL_BINARY_CMD_NOOP};
    EXPECT_EQ(opcodes_after(nodes.node(0), 0), expected);
    EXPECT_EQ(opcodes_after(nodes.node(1), 0), expected);
    int successes = 0;
    for (const CallbackRecord &call : nodes.dp().calls_for(&cookie)) {
        EXPECT_EQ(call.error, call.key == keys[3] ? TVK_KEY_EXISTS : TVK_SUCCESS) << call.key;
        successes += call.error == TVK_SUCCESS;
    }
    EXPECT_EQ(successes, 3);
}

// Success is told by a later answer on the same connection, since a node
// answers in order: the error of the second store ends the first with
// success. Nothing answers after the third, so with the NOOP's answer missing
// it ends only when the operation timer fails it.
TEST(QuietStores, SuccessIsImpliedOnlyByALaterAnswer) {
    Nodes nodes;
    tvk_behavior_set_batched_quiet_stores(nodes.instance(), 1);
    tvk_set_timeout(nodes.instance(), 200000);
    const std::vector<std::string> keys = {key_on(nodes.dp(), 0, 0), key_on(nodes.dp(), 0, 1),
                                           key_on(nodes.dp(), 0, 2)};
    nodes.node().set_script(store_node({keys[1]}, false));
    int cookie = 0;
    nodes.dp().expect(&cookie, 3);
    ASSERT_EQ(store_keys(nodes.instance(), &cookie, TVK_SET, keys), TVK_SUCCESS);
    nodes.dp().wait();
    const std::vector<CallbackRecord> calls = nodes.dp().calls_for(&cookie);
    ASSERT_EQ(calls.size(), 3u);
    const tvk_error_t expected[] = {TVK_SUCCESS, TVK_KEY_EXISTS, TVK_TIMED_OUT};
    for (const CallbackRecord &call : calls) {
        const auto at = std::find(keys.begin(), keys.end(), call.key);
        ASSERT_NE(at, keys.end());
        EXPECT_EQ(call.error, expected[at - keys.begin()]) << call.key;
    }
}

int g_successes_at_destroy = 0;

void count_successes(tvk_t, const void *, tvk_storage_t, tvk_error_t error,
                     const tvk_store_resp_t *) {
    g_successes_at_destroy += error == TVK_SUCCESS;
}

// Quiet stores sent and never followed by an answer: when the instance goes
// away nothing has shown that they ran, so none is reported a success.
TEST(QuietStores, UnansweredQuietStoresAreNoSuccessWhenTheInstanceGoesAway) {
    Nodes nodes;
    nodes.node().set_script(store_node({}, false));
    tvk_behavior_set_batched_quiet_stores(nodes.instance(), 1);
    int warm = 0;
    nodes.dp().get(key_on(nodes.dp(), 0, 5), &warm);
    ASSERT_EQ(nodes.dp().wait(), TVK_SUCCESS);
    ASSERT_EQ(nodes.server()->connected, 1);

    int cookie = 0;
    ASSERT_EQ(store_keys(nodes.instance(), &cookie, TVK_SET,
                         {key_on(nodes.dp(), 0, 0), key_on(nodes.dp(), 0, 1)}),
              TVK_SUCCESS);
    // The get, two quiet stores and the NOOP are with the node.
    ASSERT_TRUE(nodes.node().wait_for_packets(4));
    g_successes_at_destroy = 0;
    tvk_set_store_callback(nodes.instance(), count_successes);
    tvk_destroy(nodes.dp().release());
    EXPECT_EQ(g_successes_at_destroy, 0);
}

}  // namespace
}  // namespace tvk::test
