// Bad input to the key-value operations: every malformed call returns its
// code with nothing queued on any record (no bytes, no sequence number
// used, no callback later), and the instance keeps working. Also the cases
// where a well-formed call cannot be placed: a ketama map for replica reads
// and observe, and memory that runs out while an observe is assembled.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "datapath_helpers.h"
#include "operation_recorder.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

// Bytes queued on every record, and the sequence number: what a call that
// queues nothing must leave unchanged.
struct Footprint {
    std::vector<std::size_t> bytes;
    std::uint32_t seqno = 0;

    static Footprint of(Nodes &nodes, int n) {
        Footprint f;
        for (int i = 0; i < n; ++i) {
            const tvk_server_t *s = nodes.server(i);
            f.bytes.push_back(ringbuffer_get_nbytes(&s->cmd_log) + s->unwritten +
                              ringbuffer_get_nbytes(&s->output) +
                              ringbuffer_get_nbytes(&s->pending_cookies) +
                              ringbuffer_get_nbytes(&s->output_cookies));
        }
        f.seqno = nodes.instance()->seqno;
        return f;
    }
    bool operator==(const Footprint &o) const { return bytes == o.bytes && seqno == o.seqno; }
};

const std::string kLongKey(65536, 'k');
const std::string kLongestKey(65535, 'k');

template <class Command>
tvk_error_t call(tvk_error_t (*operation)(tvk_t, const void *, size_t, const Command *const *),
                 tvk_t instance, std::vector<Command> commands) {
    return run_operation(operation, instance, nullptr, commands);
}

template <class Command>
Command with_version(Command command, int version) {
    command.version = version;
    return command;
}

// Values of a storage operation outside tvk_storage_t: the ends of its
// range, the first values past the enumeration's bit range and the ends of
// int.
constexpr int kBadStorageOperations[] = {0, 6, 7, 8, 255, -1, INT_MIN, INT_MAX};

// `command` with the integer `raw` stored in its `operation` field, as a C
// caller may store any int there; C++ cannot write an out-of-range value
// through the enumeration type itself.
tvk_store_cmd_t with_operation(tvk_store_cmd_t command, int raw) {
    static_assert(sizeof raw == sizeof command.v.v0.operation);
    std::memcpy(&command.v.v0.operation, &raw, sizeof raw);
    return command;
}

struct BadCall {
    const char *name;
    std::function<tvk_error_t(tvk_t)> run;
    tvk_error_t expected;
};

std::vector<BadCall> bad_calls() {
    const tvk_get_cmd_t good = get_cmd("good");
    tvk_get_cmd_t null_key = get_cmd("x");
    null_key.v.v0.key = nullptr;
    tvk_get_cmd_t hashkey_without_bytes = get_cmd("x");
    hashkey_without_bytes.v.v0.nhashkey = 3;
    tvk_store_cmd_t value_without_bytes = store_cmd(TVK_SET, "k", "v");
    value_without_bytes.v.v0.bytes = nullptr;
    tvk_server_stats_cmd_t group_without_bytes = stats_cmd();
    group_without_bytes.v.v0.nname = 4;
    std::vector<BadCall> calls = {
        {"null instance", [](tvk_t) { return call(tvk_get, nullptr, {get_cmd("k")}); },
         TVK_INVALID_ARGUMENTS},
        {"null array", [](tvk_t i) { return tvk_store(i, nullptr, 1, nullptr); },
         TVK_INVALID_ARGUMENTS},
        // The good command before the null entry is not queued either.
        {"null entry",
         [=](tvk_t i) {
             const tvk_get_cmd_t *entries[] = {&good, nullptr};
             return tvk_get(i, nullptr, 2, entries);
         },
         TVK_INVALID_ARGUMENTS},
        {"get record version 1",
         [](tvk_t i) { return call(tvk_get, i, {with_version(get_cmd("k"), 1)}); },
         TVK_INVALID_ARGUMENTS},
        {"null key",
         [=](tvk_t i) {
             return call(tvk_get, i, {get_cmd("ok"), null_key});
         },
         TVK_INVALID_ARGUMENTS},
        {"empty key",
         [](tvk_t i) {
             return call(tvk_get, i, {get_cmd("ok"), get_cmd("")});
         },
         TVK_INVALID_ARGUMENTS},
        {"key over 65535 bytes", [](tvk_t i) { return call(tvk_get, i, {get_cmd(kLongKey)}); },
         TVK_INVALID_ARGUMENTS},
        {"hash key length without bytes",
         [=](tvk_t i) { return call(tvk_get, i, {hashkey_without_bytes}); }, TVK_INVALID_ARGUMENTS},
        {"unlock of a null key",
         [](tvk_t i) {
             tvk_unlock_cmd_t c = unlock_cmd("k", 1);
             c.v.v0.key = nullptr;
             return call(tvk_unlock, i, {c});
         },
         TVK_INVALID_ARGUMENTS},
        {"replica read of an empty key",
         [](tvk_t i) { return call(tvk_get_replica, i, {replica_cmd("")}); },
         TVK_INVALID_ARGUMENTS},
        {"touch record version 2",
         [](tvk_t i) {
             return call(tvk_touch, i, {touch_cmd("a", 1), with_version(touch_cmd("b", 1), 2)});
         },
         TVK_INVALID_ARGUMENTS},
        {"remove of a long key",
         [](tvk_t i) { return call(tvk_remove, i, {remove_cmd(kLongKey)}); },
         TVK_INVALID_ARGUMENTS},
        {"arithmetic of an empty key",
         [](tvk_t i) { return call(tvk_arithmetic, i, {arithmetic_cmd("", 1)}); },
         TVK_INVALID_ARGUMENTS},
        {"observe of a long key",
         [](tvk_t i) { return call(tvk_observe, i, {observe_cmd(kLongKey)}); },
         TVK_INVALID_ARGUMENTS},
        {"store value length without bytes",
         [=](tvk_t i) { return call(tvk_store, i, {value_without_bytes}); }, TVK_INVALID_ARGUMENTS},
        {"stats group over 65535 bytes",
         [](tvk_t i) { return call(tvk_server_stats, i, {stats_cmd(kLongKey)}); },
         TVK_INVALID_ARGUMENTS},
        {"stats group length without bytes",
         [=](tvk_t i) { return call(tvk_server_stats, i, {group_without_bytes}); },
         TVK_INVALID_ARGUMENTS},
        {"flush record version 1",
         [](tvk_t i) {
             return call(tvk_flush, i, {tvk_flush_cmd_t{}, with_version(tvk_flush_cmd_t{}, 1)});
         },
         TVK_INVALID_ARGUMENTS},
        {"versions record version 1",
         [](tvk_t i) {
             return call(tvk_server_versions, i, {with_version(tvk_server_version_cmd_t{}, 1)});
         },
         TVK_INVALID_ARGUMENTS},
        {"verbosity for a host no node has",
         [](tvk_t i) {
             return call(tvk_set_verbosity, i,
                         {verbosity_cmd(TVK_VERBOSITY_INFO),
                          verbosity_cmd(TVK_VERBOSITY_INFO, "10.9.9.9")});
         },
         TVK_UNKNOWN_HOST},
    };
    // Storage operations outside the enumeration, as a C caller may store
    // them: each one after a good command, which is not queued either.
    for (const int raw : kBadStorageOperations) {
        calls.push_back({"store operation out of range",
                         [raw](tvk_t i) {
                             return call(tvk_store, i,
                                         {store_cmd(TVK_SET, "a", "v"),
                                          with_operation(store_cmd(TVK_SET, "b", "v"), raw)});
                         },
                         TVK_INVALID_ARGUMENTS});
    }
    return calls;
}

TEST(OperationsInput, BadCallsQueueNothing) {
    Nodes nodes(2);
    DatapathInstance &dp = nodes.dp();
    for (const BadCall &c : bad_calls()) {
        SCOPED_TRACE(c.name);
        const Footprint before = Footprint::of(nodes, 2);
        EXPECT_EQ(c.run(nodes.instance()), c.expected);
        EXPECT_TRUE(Footprint::of(nodes, 2) == before);
    }
    // The rejected storage operations were also reported.
    int reports = 0;
    for (const auto &[code, detail] : dp.errors()) {
        if (code == TVK_INVALID_ARGUMENTS &&
            detail == "Invalid value passed as storage operation") {
            ++reports;
        }
    }
    EXPECT_EQ(reports, static_cast<int>(std::size(kBadStorageOperations)));

    // The instance still works: the longest key a header can carry is
    // queued whole, header and key.
    nodes.node().set_script(
        [](const NodePacket &p, std::size_t) { return NodeReply{{FakeNode::answer(p, 1)}}; });
    const Footprint before = Footprint::of(nodes, 2);
    int cookie = 0;
    dp.expect(&cookie, 2);
    const tvk_get_cmd_t longest = get_cmd(kLongestKey);
    const tvk_get_cmd_t ok = get_cmd("ok");
    const tvk_get_cmd_t *gets[] = {&longest, &ok};
    // Both keys on node 0 (hashed by a key that lives there), so one node
    // answers both.
    tvk_get_cmd_t routed[] = {longest, ok};
    const std::string hash = key_on(dp, 0);
    for (tvk_get_cmd_t &g : routed) {
        g.v.v0.hashkey = hash.data();
        g.v.v0.nhashkey = hash.size();
    }
    gets[0] = &routed[0];
    gets[1] = &routed[1];
    ASSERT_EQ(tvk_get(nodes.instance(), &cookie, 2, gets), TVK_SUCCESS);
    EXPECT_EQ(nodes.instance()->seqno, before.seqno + 3);  // two gets and a terminator
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&cookie).size(), 2u);
    for (const CallbackRecord &r : dp.calls_for(&cookie)) {
        EXPECT_EQ(r.error, TVK_NO_SUCH_KEY);
    }
    EXPECT_EQ(dp.calls_for(&cookie)[0].key.size(), kLongestKey.size());
}

// A key whose vbucket has no master: the whole batch is refused before any
// key is queued, whatever the operation's shape.
TEST(OperationsInput, UnroutableKeyQueuesNothingOfTheCall) {
    const std::string map =
        R"({"name": "default", "nodeLocator": "vbucket", "nodes": [],)"
        R"( "vBucketServerMap": {"hashAlgorithm": "CRC", "numReplicas": 1,)"
        R"( "serverList": ["@0", "@1"], "vBucketMap": [[0, 1], [1, -1], [-1, 0], [0, 1]]}})";
    Nodes nodes(2, map);
    DatapathInstance &dp = nodes.dp();
    std::string routable;
    std::string unroutable;
    std::string no_replica;
    for (int i = 0; unroutable.empty() || routable.empty() || no_replica.empty(); ++i) {
        const std::string key = "k" + std::to_string(i);
        const int vb =
            vbucket_get_vbucket_by_key(nodes.instance()->vbucket_config, key.data(), key.size());
        (vb == 2 ? unroutable : vb == 1 ? no_replica : routable) = key;
    }
    (void)dp;
    const std::vector<BadCall> calls = {
        {"get",
         [&](tvk_t i) {
             return call(tvk_get, i, {get_cmd(routable), get_cmd(unroutable)});
         },
         TVK_NETWORK_ERROR},
        {"store",
         [&](tvk_t i) {
             return call(tvk_store, i,
                         {store_cmd(TVK_SET, routable, "v"), store_cmd(TVK_SET, unroutable, "v")});
         },
         TVK_NETWORK_ERROR},
        {"touch",
         [&](tvk_t i) {
             return call(tvk_touch, i, {touch_cmd(routable, 1), touch_cmd(unroutable, 1)});
         },
         TVK_NETWORK_ERROR},
        {"replica read without a replica",
         [&](tvk_t i) {
             return call(tvk_get_replica, i, {replica_cmd(routable), replica_cmd(no_replica)});
         },
         TVK_NETWORK_ERROR},
        {"observe without a master",
         [&](tvk_t i) {
             return call(tvk_observe, i, {observe_cmd(routable), observe_cmd(unroutable)});
         },
         TVK_NETWORK_ERROR},
    };
    for (const BadCall &c : calls) {
        SCOPED_TRACE(c.name);
        const Footprint before = Footprint::of(nodes, 2);
        EXPECT_EQ(c.run(nodes.instance()), c.expected);
        EXPECT_TRUE(Footprint::of(nodes, 2) == before);
    }
}

// When memory runs out while an observe is being assembled (its per-node
// bodies, or the room on a record), the call fails whole: no node gets a
// truncated body. Every allocation of the call is refused in turn.
TEST(OperationsInput, ObserveOutOfMemoryQueuesNothing) {
    Nodes nodes(2, 4, 1);
    DatapathInstance &dp = nodes.dp();
    // Each node reports every key it was asked about as found.
    const auto echo = [](const NodePacket &p, std::size_t) {
        std::string body;
        for (std::size_t at = 0; at + 4 <= p.value.size();) {
            const std::size_t nkey = (static_cast<unsigned char>(p.value[at + 2]) << 8) |
                                     static_cast<unsigned char>(p.value[at + 3]);
            body += p.value.substr(at, 4 + nkey) + '\x01' + std::string(8, '\x07');
            at += 4 + nkey;
        }
        return NodeReply{{FakeNode::answer(p, 0, {}, {}, body)}};
    };
    nodes.node(0).set_script(echo);
    nodes.node(1).set_script(echo);
    // Enough keys that the bodies outgrow their first blocks.
    std::vector<std::string> keys;
    for (int i = 0; i < 64; ++i) {
        keys.push_back("observed-key-" + std::to_string(i) + std::string(40, 'x'));
    }
    std::vector<tvk_observe_cmd_t> observes;
    for (const std::string &key : keys) {
        observes.push_back(observe_cmd(key));
    }
    bool succeeded = false;
    int refused = 0;
    for (std::uint64_t n = 1; n < 200 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        const Footprint before = Footprint::of(nodes, 2);
        tvk::mem_fail_after(n, true);
        const tvk_error_t rc = call(tvk_observe, nodes.instance(), observes);
        tvk::mem_fail_after(0);
        if (rc == TVK_SUCCESS) {
            succeeded = true;
            // Both nodes hold a copy of every key: one entry per key each, and
            // the closing call.
            dp.expect(nullptr, 2 * static_cast<int>(keys.size()) + 1);
            EXPECT_EQ(dp.wait(), TVK_SUCCESS);
        } else {
            EXPECT_EQ(rc, TVK_CLIENT_OUT_OF_MEMORY);
            EXPECT_TRUE(Footprint::of(nodes, 2) == before);
            ++refused;
        }
    }
    EXPECT_TRUE(succeeded);
    // The routing tables, the bodies and the room on both records.
    EXPECT_GE(refused, 4);
}

// One operation called with zero commands: with a null array, or with an
// array whose only entry is null (never read).
struct ZeroCall {
    const char *name;
    std::function<tvk_error_t(tvk_t, const void *, bool)> run;
};

template <class Command>
ZeroCall zero_call(const char *name,
                   tvk_error_t (*operation)(tvk_t, const void *, size_t, const Command *const *)) {
    return {name, [operation](tvk_t instance, const void *cookie, bool null_array) {
                const Command *none[] = {nullptr};
                return operation(instance, cookie, 0, null_array ? nullptr : none);
            }};
}

std::vector<ZeroCall> every_operation() {
    return {zero_call("get", tvk_get),
            zero_call("unlock", tvk_unlock),
            zero_call("replica read", tvk_get_replica),
            zero_call("store", tvk_store),
            zero_call("arithmetic", tvk_arithmetic),
            zero_call("remove", tvk_remove),
            zero_call("touch", tvk_touch),
            zero_call("flush", tvk_flush),
            zero_call("stats", tvk_server_stats),
            zero_call("versions", tvk_server_versions),
            zero_call("verbosity", tvk_set_verbosity),
            zero_call("observe", tvk_observe)};
}

// Every operation follows one rule for a call of zero commands: the no-map
// answer first, otherwise success with nothing queued and no callback later.
TEST(OperationsInput, ZeroCommandsAnswerTheMapCheckThenSucceedWithNothingQueued) {
    tvk_create_options_t bucket{};
    bucket.v.v0.host = "127.0.0.1:1";
    tvk_t without_map = nullptr;
    ASSERT_EQ(tvk_create(&without_map, &bucket), TVK_SUCCESS);
    tvk_create_options_t cluster{};
    cluster.version = 1;
    cluster.v.v1.host = "127.0.0.1:1";
    cluster.v.v1.user = "admin";
    cluster.v.v1.password = "secret";
    cluster.v.v1.type = TVK_TYPE_CLUSTER;
    tvk_t cluster_instance = nullptr;
    ASSERT_EQ(tvk_create(&cluster_instance, &cluster), TVK_SUCCESS);
    Nodes nodes(2);
    DatapathInstance &dp = nodes.dp();
    int cookie = 0;
    for (const ZeroCall &op : every_operation()) {
        for (const bool null_array : {true, false}) {
            SCOPED_TRACE(std::string(op.name) + (null_array ? ", null array" : ", null entry"));
            EXPECT_EQ(op.run(without_map, &cookie, null_array), TVK_CLIENT_TEMPORARY_FAILURE);
            EXPECT_EQ(op.run(cluster_instance, &cookie, null_array), TVK_INVALID_HANDLE_TYPE);
            for (const tvk_syncmode_t mode : {TVK_ASYNCHRONOUS, TVK_SYNCHRONOUS}) {
                tvk_behavior_set_syncmode(nodes.instance(), mode);
                const Footprint before = Footprint::of(nodes, 2);
                EXPECT_EQ(op.run(nodes.instance(), &cookie, null_array), TVK_SUCCESS);
                EXPECT_TRUE(Footprint::of(nodes, 2) == before);
            }
            tvk_behavior_set_syncmode(nodes.instance(), TVK_ASYNCHRONOUS);
        }
    }
    tvk_destroy(without_map);
    tvk_destroy(cluster_instance);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    EXPECT_TRUE(dp.calls_for(&cookie).empty());
}

// A verbosity level is read as the integer the caller stored: the levels of
// the enumeration keep their node level, and every value outside it counts as
// TVK_VERBOSITY_WARNING (node level 0) without being loaded as the
// enumeration.
TEST(OperationsInput, VerbosityLevelsOutsideTheEnumerationCountAsWarning) {
    Nodes nodes(1);
    const struct {
        int level;
        std::uint32_t node_level;
    } cases[] = {{TVK_VERBOSITY_DETAIL, 3},
                 {TVK_VERBOSITY_DEBUG, 2},
                 {TVK_VERBOSITY_INFO, 1},
                 {TVK_VERBOSITY_WARNING, 0},
                 {4, 0},
                 {7, 0},
                 {255, 0},
                 {INT_MAX, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        tvk_verbosity_cmd_t command = verbosity_cmd(TVK_VERBOSITY_INFO);
        static_assert(sizeof c.level == sizeof command.v.v0.level);
        std::memcpy(&command.v.v0.level, &c.level, sizeof c.level);
        const ringbuffer_t *log = &nodes.server(0)->cmd_log;
        const std::size_t at = ringbuffer_get_nbytes(log);
        const tvk_verbosity_cmd_t *list[] = {&command};
        ASSERT_EQ(tvk_set_verbosity(nodes.instance(), nullptr, 1, list), TVK_SUCCESS);
        unsigned char packet[PROTOCOL_BINARY_HEADER_SIZE + 4];
        ASSERT_EQ(ringbuffer_peek_at(log, at, packet, sizeof packet), sizeof packet);
        EXPECT_EQ(packet[1], PROTOCOL_BINARY_CMD_VERBOSITY);
        const std::uint32_t sent = std::uint32_t(packet[24]) << 24 |
                                   std::uint32_t(packet[25]) << 16 |
                                   std::uint32_t(packet[26]) << 8 | packet[27];
        EXPECT_EQ(sent, c.node_level);
    }
    tvk_destroy(nodes.dp().release());
}

}  // namespace
}  // namespace tvk::test
