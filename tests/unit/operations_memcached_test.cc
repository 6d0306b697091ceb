// The key-value operations end to end against Debian's memcached, reached in
// compatibility mode: what each operation sends must be what a real server
// understands, and each of its answers (hits, misses, refusals) must reach
// exactly one callback with the right code. Also SASL PLAIN against
// `memcached -S`.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "memcached_server.h"
#include "operation_recorder.h"

namespace {

using tvk::test::arithmetic_cmd;
using tvk::test::CallbackRecord;
using tvk::test::get_cmd;
using tvk::test::MemcachedOptions;
using tvk::test::MemcachedServer;
using tvk::test::observe_cmd;
using tvk::test::OperationRecorder;
using tvk::test::RecordedInstance;
using tvk::test::remove_cmd;
using tvk::test::replica_cmd;
using tvk::test::run_operation;
using tvk::test::stats_cmd;
using tvk::test::store_cmd;
using tvk::test::touch_cmd;
using tvk::test::unlock_cmd;
using tvk::test::verbosity_cmd;

// memcached reads an expiry above 30 days as an absolute time; this one lies
// in 1970, so an item given it has expired at once. It lets a test see that a
// touch took effect without waiting for a clock.
constexpr std::uint32_t kExpiredLongAgo = 60 * 60 * 24 * 30 + 1;

// A compatibility-mode instance over `servers`, with a recorder.
class Client : public RecordedInstance {
  public:
    explicit Client(const std::vector<const MemcachedServer *> &servers, const char *user = nullptr,
                    const char *password = nullptr) {
        std::string list;
        for (const MemcachedServer *server : servers) {
            list += (list.empty() ? "" : ";") + server->authority();
        }
        tvk_memcached_options_t options{list.c_str(), user, password};
        rc_ = tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance_, nullptr);
        if (rc_ == TVK_SUCCESS) {
            recorder_ = std::make_unique<OperationRecorder>(instance_);
        }
    }

    tvk_error_t created() const { return rc_; }

    void set(const std::string &key, const std::string &value, std::uint32_t flags = 0) {
        EXPECT_EQ(one(tvk_store, store_cmd(TVK_SET, key, value, flags)).error, TVK_SUCCESS);
    }

  private:
    tvk_error_t rc_ = TVK_SUCCESS;
};

class MemcachedOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok()) << server_.error();
        client_ = std::make_unique<Client>(std::vector<const MemcachedServer *>{&server_});
        ASSERT_EQ(client_->created(), TVK_SUCCESS);
    }

    MemcachedServer server_;
    std::unique_ptr<Client> client_;
};

TEST_F(MemcachedOperations, GetReturnsValueFlagsAndCas) {
    client_->set("greeting", "hello", 0x11);
    const CallbackRecord hit = client_->fetch("greeting");
    EXPECT_EQ(hit.error, TVK_SUCCESS);
    EXPECT_EQ(hit.key, "greeting");
    EXPECT_EQ(hit.value, "hello");
    EXPECT_EQ(hit.flags, 0x11u);
    EXPECT_NE(hit.cas, 0u);

    const CallbackRecord miss = client_->fetch("nobody-stored-this");
    EXPECT_EQ(miss.error, TVK_NO_SUCH_KEY);
    EXPECT_EQ(miss.key, "nobody-stored-this");
    EXPECT_FALSE(miss.has_value);
}

TEST_F(MemcachedOperations, MultiKeyGetAnswersEveryKeyOnce) {
    client_->set("a", "1");
    client_->set("c", "3");
    // The misses are told only by the terminator's answer; hits and misses
    // interleave in the batch. The touching form takes the other quiet opcode.
    for (const std::uint32_t exptime : {0u, 300u}) {
        SCOPED_TRACE(exptime);
        const std::vector<tvk_get_cmd_t> gets = {get_cmd("a", exptime), get_cmd("b", exptime),
                                                 get_cmd("c", exptime), get_cmd("d", exptime)};
        const void *cookie = client_->run(tvk_get, gets);
        const auto calls = client_->rec().calls_for(cookie);
        ASSERT_EQ(calls.size(), 4u);
        std::map<std::string, CallbackRecord> by_key;
        for (const CallbackRecord &call : calls) {
            EXPECT_TRUE(by_key.emplace(call.key, call).second) << "twice: " << call.key;
        }
        EXPECT_EQ(by_key["a"].error, TVK_SUCCESS);
        EXPECT_EQ(by_key["a"].value, "1");
        EXPECT_EQ(by_key["b"].error, TVK_NO_SUCH_KEY);
        EXPECT_EQ(by_key["c"].value, "3");
        EXPECT_EQ(by_key["d"].error, TVK_NO_SUCH_KEY);
    }
}

TEST_F(MemcachedOperations, GetAndTouchSetsTheNewExpiry) {
    client_->set("gat", "value");
    const CallbackRecord touched = client_->one(tvk_get, get_cmd("gat", kExpiredLongAgo));
    EXPECT_EQ(touched.error, TVK_SUCCESS);
    EXPECT_EQ(touched.value, "value");
    EXPECT_EQ(client_->fetch("gat").error, TVK_NO_SUCH_KEY);
    EXPECT_EQ(client_->one(tvk_get, get_cmd("gat", 300)).error, TVK_NO_SUCH_KEY);
}

TEST_F(MemcachedOperations, StoresWithEveryOperation) {
    tvk::test::check_every_store_operation(client_->rec(), 7);
}

TEST_F(MemcachedOperations, StoredFlagsAndExpiryReachTheServer) {
    EXPECT_EQ(client_->one(tvk_store, store_cmd(TVK_SET, "flags", "v", 0xdeadbeef)).error,
              TVK_SUCCESS);
    EXPECT_EQ(client_->fetch("flags").flags, 0xdeadbeefu);
    EXPECT_EQ(
        client_->one(tvk_store, store_cmd(TVK_SET, "expired", "v", 0, 0, kExpiredLongAgo)).error,
        TVK_SUCCESS);
    EXPECT_EQ(client_->fetch("expired").error, TVK_NO_SUCH_KEY);
    // Append and prepend send neither flags nor expiry: the item keeps its own.
    EXPECT_EQ(
        client_->one(tvk_store, store_cmd(TVK_APPEND, "flags", "w", 1, 0, kExpiredLongAgo)).error,
        TVK_SUCCESS);
    const CallbackRecord after = client_->fetch("flags");
    EXPECT_EQ(after.value, "vw");
    EXPECT_EQ(after.flags, 0xdeadbeefu);
}

TEST_F(MemcachedOperations, ArithmeticWithInitialValues) {
    client_->set("text", "not a number");
    struct Step {
        const char *key;
        std::int64_t delta;
        std::uint64_t initial;
        bool create;
        tvk_error_t error;
        std::uint64_t value;
    };
    const Step steps[] = {
        // A missing counter is created with `initial` (the delta is not added).
        {"counter", 5, 100, true, TVK_SUCCESS, 100},
        {"counter", 5, 100, true, TVK_SUCCESS, 105},
        {"counter", -10, 0, false, TVK_SUCCESS, 95},
        {"counter", 0, 0, false, TVK_SUCCESS, 95},
        // memcached stops a decrement at zero.
        {"counter", -1000, 0, false, TVK_SUCCESS, 0},
        {"missing", 1, 7, false, TVK_NO_SUCH_KEY, 0},
        {"text", 1, 0, false, TVK_NOT_A_NUMBER, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.key) + " " + std::to_string(s.delta));
        const CallbackRecord answer =
            client_->one(tvk_arithmetic, arithmetic_cmd(s.key, s.delta, s.initial, s.create));
        EXPECT_EQ(answer.error, s.error);
        EXPECT_EQ(answer.key, s.key);
        EXPECT_EQ(answer.number, s.value);
    }
    // memcached rewrites a shrinking counter in place, padded with blanks.
    const std::string text = client_->fetch("counter").value;
    EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1), "0");
    EXPECT_EQ(client_->fetch("missing").error, TVK_NO_SUCH_KEY);
}

TEST_F(MemcachedOperations, RemoveWithAndWithoutCas) {
    client_->set("doomed", "v");
    const std::uint64_t cas = client_->fetch("doomed").cas;
    EXPECT_EQ(client_->one(tvk_remove, remove_cmd("doomed", cas + 1)).error, TVK_KEY_EXISTS);
    const CallbackRecord removed = client_->one(tvk_remove, remove_cmd("doomed", cas));
    EXPECT_EQ(removed.error, TVK_SUCCESS);
    EXPECT_EQ(removed.key, "doomed");
    EXPECT_EQ(client_->fetch("doomed").error, TVK_NO_SUCH_KEY);
    EXPECT_EQ(client_->one(tvk_remove, remove_cmd("doomed")).error, TVK_NO_SUCH_KEY);
}

TEST_F(MemcachedOperations, TouchSetsTheExpiry) {
    client_->set("touched", "v");
    EXPECT_EQ(client_->one(tvk_touch, touch_cmd("touched", 300)).error, TVK_SUCCESS);
    EXPECT_EQ(client_->fetch("touched").value, "v");
    const CallbackRecord expired = client_->one(tvk_touch, touch_cmd("touched", kExpiredLongAgo));
    EXPECT_EQ(expired.error, TVK_SUCCESS);
    EXPECT_EQ(expired.key, "touched");
    EXPECT_EQ(client_->fetch("touched").error, TVK_NO_SUCH_KEY);
    EXPECT_EQ(client_->one(tvk_touch, touch_cmd("touched", 300)).error, TVK_NO_SUCH_KEY);
}

TEST_F(MemcachedOperations, CommandsMemcachedDoesNotServeStillGetTheirCallback) {
    client_->set("locked", "v");
    // Get-and-lock and unlock belong to the cluster's nodes; memcached
    // refuses them or leaves them unanswered, and each command still ends in
    // its one callback (the operation timer ends an unanswered one).
    tvk_set_timeout(client_->get(), 200 * 1000);
    const CallbackRecord lock = client_->one(tvk_get, get_cmd("locked", 0, true));
    EXPECT_NE(lock.error, TVK_SUCCESS);
    EXPECT_EQ(lock.key, "locked");
    EXPECT_NE(client_->one(tvk_unlock, unlock_cmd("locked", 1)).error, TVK_SUCCESS);
    EXPECT_EQ(client_->fetch("locked").value, "v");
}

TEST_F(MemcachedOperations, KetamaMapsRefuseReplicaReadsAndObserve) {
    const tvk_get_replica_cmd_t replica = replica_cmd("k");
    const tvk_get_replica_cmd_t *replicas[] = {&replica};
    EXPECT_EQ(tvk_get_replica(client_->get(), nullptr, 1, replicas), TVK_NOT_SUPPORTED);
    const tvk_observe_cmd_t observe = observe_cmd("k");
    const tvk_observe_cmd_t *observes[] = {&observe};
    EXPECT_EQ(tvk_observe(client_->get(), nullptr, 1, observes), TVK_NOT_SUPPORTED);
    // Nothing was queued: the wait has nothing to do and no callback runs.
    EXPECT_EQ(tvk_wait(client_->get()), TVK_SUCCESS);
    EXPECT_TRUE(client_->rec().calls().empty());
    client_->set("k", "still works");
    EXPECT_EQ(client_->fetch("k").value, "still works");
}

// The node-wide commands against two servers: one callback per node, with
// the node's address, and one closing call without one.
class MemcachedNodeWide : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(first_.ok()) << first_.error();
        ASSERT_TRUE(second_.ok()) << second_.error();
        client_ = std::make_unique<Client>(std::vector<const MemcachedServer *>{&first_, &second_});
        ASSERT_EQ(client_->created(), TVK_SUCCESS);
    }

    // Checks one answer per node, each with its address, then one closing
    // call with none, and returns the per-node answers.
    std::vector<CallbackRecord> per_node(const void *cookie, const char *slot,
                                         tvk_error_t closing = TVK_SUCCESS) {
        const auto calls = client_->rec().calls_for(cookie);
        std::vector<CallbackRecord> nodes;
        std::set<std::string> endpoints;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].slot, slot);
            if (i + 1 == calls.size()) {
                EXPECT_FALSE(calls[i].has_endpoint) << "the closing call comes last";
                EXPECT_EQ(calls[i].error, closing);
            } else {
                EXPECT_TRUE(calls[i].has_endpoint);
                endpoints.insert(calls[i].endpoint);
                nodes.push_back(calls[i]);
            }
        }
        EXPECT_EQ(endpoints, (std::set<std::string>{first_.authority(), second_.authority()}));
        return nodes;
    }

    MemcachedServer first_;
    MemcachedServer second_;
    std::unique_ptr<Client> client_;
};

TEST_F(MemcachedNodeWide, MultiKeyGetSpansBothServers) {
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) {
        keys.push_back("spread-" + std::to_string(i));
    }
    for (std::size_t i = 0; i < keys.size(); i += 2) {
        client_->set(keys[i], "v" + keys[i]);
    }
    std::vector<tvk_get_cmd_t> gets;
    for (const std::string &key : keys) {
        gets.push_back(get_cmd(key));
    }
    const void *cookie = client_->run(tvk_get, gets);
    std::map<std::string, CallbackRecord> by_key;
    for (const CallbackRecord &call : client_->rec().calls_for(cookie)) {
        EXPECT_TRUE(by_key.emplace(call.key, call).second) << "twice: " << call.key;
    }
    ASSERT_EQ(by_key.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        if (i % 2 == 0) {
            EXPECT_EQ(by_key[keys[i]].error, TVK_SUCCESS);
            EXPECT_EQ(by_key[keys[i]].value, "v" + keys[i]);
        } else {
            EXPECT_EQ(by_key[keys[i]].error, TVK_NO_SUCH_KEY);
        }
    }
    // Both servers served part of the batch.
    const void *stats = client_->run_uncounted(tvk_server_stats, std::vector{stats_cmd()});
    int nodes_with_items = 0;
    for (const CallbackRecord &node : per_node(stats, "stat")) {
        if (node.key == "curr_items" && node.value != "0") {
            ++nodes_with_items;
        }
    }
    EXPECT_EQ(nodes_with_items, 2);
}

TEST_F(MemcachedNodeWide, FlushEmptiesEveryServer) {
    for (const char *key : {"f1", "f2", "f3", "f4", "f5", "f6"}) {
        client_->set(key, "v");
    }
    const void *cookie = client_->run(tvk_flush, std::vector<tvk_flush_cmd_t>{{}}, 3);
    for (const CallbackRecord &node : per_node(cookie, "flush")) {
        EXPECT_EQ(node.error, TVK_SUCCESS);
    }
    for (const char *key : {"f1", "f2", "f3", "f4", "f5", "f6"}) {
        EXPECT_EQ(client_->fetch(key).error, TVK_NO_SUCH_KEY) << key;
    }
}

TEST_F(MemcachedNodeWide, StatsOfEveryServer) {
    struct Case {
        const char *group;
        const char *stat;  // a statistic the group must list
    };
    const Case cases[] = {{"", "pid"}, {"settings", "maxconns"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group);
        const void *cookie =
            client_->run_uncounted(tvk_server_stats, std::vector{stats_cmd(c.group)});
        std::map<std::string, std::string> found;  // endpoint -> value of c.stat
        for (const CallbackRecord &node : per_node(cookie, "stat")) {
            EXPECT_EQ(node.error, TVK_SUCCESS);
            EXPECT_TRUE(node.has_key);
            if (node.key == c.stat) {
                EXPECT_TRUE(found.emplace(node.endpoint, node.value).second);
            }
        }
        ASSERT_EQ(found.size(), 2u);
        if (std::string(c.stat) == "pid") {
            EXPECT_EQ(found[first_.authority()], std::to_string(first_.pid()));
            EXPECT_EQ(found[second_.authority()], std::to_string(second_.pid()));
        }
    }
}

TEST_F(MemcachedNodeWide, VersionOfEveryServer) {
    const void *cookie =
        client_->run(tvk_server_versions, std::vector<tvk_server_version_cmd_t>{{}}, 3);
    for (const CallbackRecord &node : per_node(cookie, "version")) {
        EXPECT_EQ(node.error, TVK_SUCCESS);
        EXPECT_TRUE(node.has_value);
        EXPECT_NE(node.value.find('.'), std::string::npos) << node.value;
    }
}

TEST_F(MemcachedNodeWide, VerbosityByServerName) {
    // A name no server has queues nothing.
    const tvk_verbosity_cmd_t nobody = verbosity_cmd(TVK_VERBOSITY_DEBUG, "10.255.255.1");
    const tvk_verbosity_cmd_t *list[] = {&nobody};
    EXPECT_EQ(tvk_set_verbosity(client_->get(), nullptr, 1, list), TVK_UNKNOWN_HOST);
    EXPECT_EQ(tvk_wait(client_->get()), TVK_SUCCESS);
    EXPECT_TRUE(client_->rec().calls().empty());

    // memcached 1.6 does not answer a binary VERBOSITY with its 4-byte level
    // (it waits for more bytes, then calls the command unknown and closes the
    // connection). Each node's command still ends in exactly one callback,
    // through the operation timer, and the closing call follows.
    tvk_set_timeout(client_->get(), 200 * 1000);
    const void *all =
        client_->run(tvk_set_verbosity, std::vector{verbosity_cmd(TVK_VERBOSITY_WARNING)}, 3);
    for (const CallbackRecord &node : per_node(all, "verbosity", TVK_TIMED_OUT)) {
        EXPECT_EQ(node.error, TVK_TIMED_OUT);
    }
    // A whole address selects its server alone.
    const std::string first = first_.authority();
    const void *one = client_->run(
        tvk_set_verbosity, std::vector{verbosity_cmd(TVK_VERBOSITY_INFO, first.c_str())}, 2);
    const auto calls = client_->rec().calls_for(one);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].endpoint, first);
    EXPECT_FALSE(calls[1].has_endpoint);
}

// SASL PLAIN against `memcached -S` with a user in a temporary sasldb.
class MemcachedSasl : public ::testing::Test {
  protected:
    static MemcachedOptions options() {
        MemcachedOptions options;
        options.sasl_user = "tarvik";
        options.sasl_password = "s3cret-pass";
        return options;
    }

    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

    MemcachedServer server_{options()};
};

TEST_F(MemcachedSasl, RightPasswordAuthenticates) {
    Client client({&server_}, "tarvik", "s3cret-pass");
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    // Commands queued before the exchange wait for it and then go out in order.
    const std::vector<tvk_store_cmd_t> stores = {store_cmd(TVK_SET, "k1", "v1"),
                                                 store_cmd(TVK_SET, "k2", "v2")};
    const void *cookie = client.run(tvk_store, stores);
    for (const CallbackRecord &call : client.rec().calls_for(cookie)) {
        EXPECT_EQ(call.error, TVK_SUCCESS) << call.key;
    }
    EXPECT_EQ(client.fetch("k1").value, "v1");
    EXPECT_EQ(client.fetch("k2").value, "v2");
    EXPECT_TRUE(client.rec().errors().empty());
}

TEST_F(MemcachedSasl, WrongPasswordFailsWithAuthError) {
    Client client({&server_}, "tarvik", "wrong-pass");
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    const CallbackRecord stored = client.one(tvk_store, store_cmd(TVK_SET, "k", "v"));
    EXPECT_EQ(stored.error, TVK_AUTH_ERROR);
    EXPECT_EQ(stored.key, "k");
    EXPECT_TRUE(client.rec().saw_error(TVK_AUTH_ERROR));
    // The instance keeps working: the next command tries again and is
    // refused the same way instead of waiting for a timeout.
    EXPECT_EQ(client.fetch("k").error, TVK_AUTH_ERROR);

    // The data is untouched: a client with the right password finds no key.
    Client right({&server_}, "tarvik", "s3cret-pass");
    ASSERT_EQ(right.created(), TVK_SUCCESS);
    EXPECT_EQ(right.fetch("k").error, TVK_NO_SUCH_KEY);
}

TEST_F(MemcachedSasl, NoCredentialsAreRefusedByTheServer) {
    Client client({&server_});
    ASSERT_EQ(client.created(), TVK_SUCCESS);
    EXPECT_EQ(client.one(tvk_store, store_cmd(TVK_SET, "k", "v")).error, TVK_AUTH_ERROR);
}

}  // namespace
