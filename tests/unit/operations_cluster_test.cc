// The key-value operations end to end against tvk-devcluster: a vbucket
// bucket on three nodes with one replica, bootstrapped through the cluster
// manager's configuration stream. Every operation's main path and the
// node's refusals, batches that span every node, replica reads, observe,
// re-routing after NOT_MY_VBUCKET, password-protected buckets and the
// synchronous mode. Every command must end in exactly one callback
// (node-wide commands and observe: one per node or entry and one closing
// call); the recorder checks that when each test ends.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "core/instance.h"
#include "devcluster.h"
#include "operation_recorder.h"

namespace {

using tvk::test::arithmetic_cmd;
using tvk::test::CallbackRecord;
using tvk::test::Devcluster;
using tvk::test::DevclusterOptions;
using tvk::test::get_cmd;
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

// The observe states a node reports for a key.
constexpr int kObserveNotFound = 0x80;

// An instance bootstrapped from the devcluster's manager, with a recorder.
class Client : public RecordedInstance {
  public:
    Client(const Devcluster &cluster, const char *bucket = "default", const char *user = nullptr,
           const char *password = nullptr) {
        const std::string host = cluster.manager_authority();
        tvk_create_options_t options{};
        options.version = 0;
        options.v.v0.host = host.c_str();
        options.v.v0.bucket = bucket;
        options.v.v0.user = user;
        options.v.v0.password = password;
        created_ = tvk_create(&instance_, &options);
        if (created_ != TVK_SUCCESS) {
            return;
        }
        recorder_ = std::make_unique<OperationRecorder>(instance_);
        connected_ = tvk_connect(instance_);
        if (connected_ == TVK_SUCCESS) {
            connected_ = tvk_wait(instance_);
        }
    }

    // TVK_SUCCESS once the first map is installed.
    tvk_error_t ready() const {
        if (created_ != TVK_SUCCESS) {
            return created_;
        }
        return connected_ != TVK_SUCCESS || tvk_get_num_nodes(instance_) > 0 ? connected_
                                                                             : TVK_NETWORK_ERROR;
    }

    CallbackRecord set(const std::string &key, const std::string &value) {
        CallbackRecord stored = one(tvk_store, store_cmd(TVK_SET, key, value));
        EXPECT_EQ(stored.error, TVK_SUCCESS) << key;
        return stored;
    }

    // The index of the node that masters `key` under the installed map.
    int master_of(const std::string &key) const {
        int vbucket = 0;
        int server = -1;
        vbucket_map(map(), key.data(), key.size(), &vbucket, &server);
        return server;
    }
    int vbucket_of(const std::string &key) const {
        return vbucket_get_vbucket_by_key(map(), key.data(), key.size());
    }
    const vbucket_config_t *map() const;

  private:
    tvk_error_t created_ = TVK_SUCCESS;
    tvk_error_t connected_ = TVK_SUCCESS;
};

const vbucket_config_t *Client::map() const {
    return instance_->vbucket_config;
}

// A counter of every data node from the devcluster's "counts" reply, by the
// node's data port: `field` is a top-level counter ("not_my_vbucket") or an
// opcode name ("get_replica").
std::map<std::uint16_t, int> node_counts(Devcluster &cluster, const std::string &field) {
    const std::string reply = cluster.control("counts");
    std::map<std::uint16_t, int> counts;
    const std::regex node("\\{\"node\":[0-9]+,\"port\":([0-9]+)[^\\]]*?\"opcodes\":\\{[^}]*\\}");
    const std::regex value("\"" + field + "\":([0-9]+)");
    for (auto it = std::sregex_iterator(reply.begin(), reply.end(), node);
         it != std::sregex_iterator(); ++it) {
        const std::string text = it->str();
        std::smatch found;
        const auto port = static_cast<std::uint16_t>(std::stoi((*it)[1].str()));
        counts[port] = std::regex_search(text, found, value) ? std::stoi(found[1].str()) : 0;
    }
    return counts;
}

std::uint16_t port_of_server(const vbucket_config_t *map, int index) {
    const std::string authority = vbucket_config_get_server(map, index);
    return static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
}

// Keys that the map spreads over every node, `per_node` on each.
std::vector<std::string> keys_on_every_node(const Client &client, int nodes, int per_node,
                                            const std::string &prefix) {
    std::map<int, int> count;
    std::vector<std::string> keys;
    for (int i = 0; static_cast<int>(keys.size()) < nodes * per_node && i < 10000; ++i) {
        std::string key = prefix + std::to_string(i);
        const int master = client.master_of(key);
        if (count[master] < per_node) {
            ++count[master];
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

class ClusterOperations : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster_.ok()) << cluster_.error();
        client_ = std::make_unique<Client>(cluster_);
        ASSERT_EQ(client_->ready(), TVK_SUCCESS);
        ASSERT_EQ(tvk_get_num_nodes(client_->get()), 3);
        ASSERT_EQ(tvk_get_num_replicas(client_->get()), 1);
    }

    // One answer per node, each with its address, then one closing call
    // without one; returns the per-node answers.
    std::vector<CallbackRecord> per_node(const void *cookie, const char *slot) {
        const auto calls = client_->rec().calls_for(cookie);
        std::vector<CallbackRecord> nodes;
        std::set<std::string> endpoints;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].slot, slot);
            if (i + 1 == calls.size()) {
                EXPECT_FALSE(calls[i].has_endpoint) << "the closing call comes last";
                EXPECT_EQ(calls[i].error, TVK_SUCCESS);
            } else {
                EXPECT_TRUE(calls[i].has_endpoint);
                endpoints.insert(calls[i].endpoint);
                nodes.push_back(calls[i]);
            }
        }
        std::set<std::string> expected;
        for (const std::uint16_t port : cluster_.node_ports()) {
            expected.insert("127.0.0.1:" + std::to_string(port));
        }
        EXPECT_EQ(endpoints, expected);
        return nodes;
    }

    Devcluster cluster_;
    std::unique_ptr<Client> client_;
};

TEST_F(ClusterOperations, SingleGetsOfEveryFlavour) {
    const CallbackRecord stored = client_->set("plain", "value");
    const CallbackRecord hit = client_->fetch("plain");
    EXPECT_EQ(hit.error, TVK_SUCCESS);
    EXPECT_EQ(hit.value, "value");
    EXPECT_EQ(hit.cas, stored.cas);

    const CallbackRecord miss = client_->fetch("absent");
    EXPECT_EQ(miss.error, TVK_NO_SUCH_KEY);
    EXPECT_EQ(miss.key, "absent");

    // Get-and-touch with an expiry that the devcluster's clock then passes.
    EXPECT_EQ(client_->one(tvk_get, get_cmd("plain", 10)).value, "value");
    EXPECT_NE(cluster_.control("clock advance 11"), "");
    EXPECT_EQ(client_->fetch("plain").error, TVK_NO_SUCH_KEY);
    EXPECT_EQ(client_->one(tvk_get, get_cmd("plain", 10)).error, TVK_NO_SUCH_KEY);
}

TEST_F(ClusterOperations, MultiKeyGetsSpanEveryNodeWithOneCallbackPerKey) {
    const std::vector<std::string> keys = keys_on_every_node(*client_, 3, 4, "multi-");
    ASSERT_EQ(keys.size(), 12u);
    std::set<std::string> stored;
    for (std::size_t i = 0; i < keys.size(); i += 2) {
        client_->set(keys[i], "v-" + keys[i]);
        stored.insert(keys[i]);
    }
    struct Case {
        const char *name;
        std::uint32_t exptime;
        bool lock;
    };
    // Plain and touching batches go out quiet; locking ones are answered key
    // by key.
    const Case cases[] = {
        {"get", 0, false}, {"get and touch", 300, false}, {"get and lock", 5, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tvk_get_cmd_t> gets;
        for (const std::string &key : keys) {
            gets.push_back(get_cmd(key, c.exptime, c.lock));
        }
        const void *cookie = client_->run(tvk_get, gets);
        std::map<std::string, CallbackRecord> by_key;
        for (const CallbackRecord &call : client_->rec().calls_for(cookie)) {
            EXPECT_TRUE(by_key.emplace(call.key, call).second) << "twice: " << call.key;
        }
        ASSERT_EQ(by_key.size(), keys.size());
        for (const std::string &key : keys) {
            const CallbackRecord &call = by_key[key];
            if (stored.count(key) != 0) {
                EXPECT_EQ(call.error, TVK_SUCCESS) << key;
                EXPECT_EQ(call.value, "v-" + key);
            } else {
                EXPECT_EQ(call.error, TVK_NO_SUCH_KEY) << key;
            }
        }
    }
}

TEST_F(ClusterOperations, HashKeysPlaceDifferentKeysTogether) {
    const std::string hash = "user:1";
    std::vector<std::string> keys;
    for (int i = 0; keys.size() < 2; ++i) {
        std::string key = "user:1:field" + std::to_string(i);
        if (client_->vbucket_of(key) != client_->vbucket_of(hash)) {
            keys.push_back(std::move(key));
        }
    }
    std::vector<tvk_store_cmd_t> stores;
    std::vector<tvk_get_cmd_t> gets;
    for (const std::string &key : keys) {
        tvk_store_cmd_t store = store_cmd(TVK_SET, key, "value");
        store.v.v0.hashkey = hash.data();
        store.v.v0.nhashkey = hash.size();
        stores.push_back(store);
        gets.push_back(get_cmd(key, 0, false, hash));
    }
    const void *stored = client_->run(tvk_store, stores);
    for (const CallbackRecord &call : client_->rec().calls_for(stored)) {
        EXPECT_EQ(call.error, TVK_SUCCESS) << call.key;
    }
    // Found through the hash key, which names their vbucket; each packet
    // still carried its own key.
    const void *found = client_->run(tvk_get, gets);
    std::set<std::string> hits;
    for (const CallbackRecord &call : client_->rec().calls_for(found)) {
        EXPECT_EQ(call.error, TVK_SUCCESS) << call.key;
        EXPECT_EQ(call.value, "value");
        hits.insert(call.key);
    }
    EXPECT_EQ(hits, std::set<std::string>(keys.begin(), keys.end()));
    // By the key alone they are looked up in another vbucket, which has
    // neither.
    EXPECT_EQ(client_->fetch(keys[0]).error, TVK_NO_SUCH_KEY);
}

TEST_F(ClusterOperations, StoresWithEveryOperation) {
    tvk::test::check_every_store_operation(client_->rec(), 9);
}

TEST_F(ClusterOperations, LockedKeys) {
    client_->set("locked", "v");
    const CallbackRecord locked = client_->one(tvk_get, get_cmd("locked", 30, true));
    ASSERT_EQ(locked.error, TVK_SUCCESS);
    EXPECT_EQ(locked.value, "v");
    // While locked: a second lock is refused for now, a store without the
    // lock's CAS is refused, and an unlock needs that CAS.
    EXPECT_EQ(client_->one(tvk_get, get_cmd("locked", 30, true)).error, TVK_TEMPORARY_FAILURE);
    EXPECT_EQ(client_->one(tvk_store, store_cmd(TVK_SET, "locked", "other")).error, TVK_KEY_EXISTS);
    EXPECT_EQ(client_->one(tvk_unlock, unlock_cmd("locked", locked.cas + 1)).error,
              TVK_TEMPORARY_FAILURE);
    const CallbackRecord unlocked = client_->one(tvk_unlock, unlock_cmd("locked", locked.cas));
    EXPECT_EQ(unlocked.error, TVK_SUCCESS);
    EXPECT_EQ(unlocked.key, "locked");
    client_->set("locked", "after");
    EXPECT_EQ(client_->fetch("locked").value, "after");
    EXPECT_EQ(client_->one(tvk_unlock, unlock_cmd("nobody", 1)).error, TVK_NO_SUCH_KEY);

    // A store with the lock's CAS is the other way to release it.
    const CallbackRecord again = client_->one(tvk_get, get_cmd("locked", 30, true));
    EXPECT_EQ(client_->one(tvk_store, store_cmd(TVK_SET, "locked", "by-cas", 0, again.cas)).error,
              TVK_SUCCESS);
    EXPECT_EQ(client_->fetch("locked").value, "by-cas");
}

TEST_F(ClusterOperations, ArithmeticRemoveAndTouch) {
    struct Step {
        std::int64_t delta;
        std::uint64_t initial;
        bool create;
        tvk_error_t error;
        std::uint64_t value;
    };
    const Step steps[] = {
        {1, 0, false, TVK_NO_SUCH_KEY, 0},     {7, 40, true, TVK_SUCCESS, 40},
        {2, 0, false, TVK_SUCCESS, 42},        {-50, 0, false, TVK_SUCCESS, 0},
        {INT64_MIN, 0, false, TVK_SUCCESS, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.delta);
        const CallbackRecord answer =
            client_->one(tvk_arithmetic, arithmetic_cmd("count", s.delta, s.initial, s.create));
        EXPECT_EQ(answer.error, s.error);
        EXPECT_EQ(answer.number, s.value);
    }
    client_->set("text", "abc");
    EXPECT_EQ(client_->one(tvk_arithmetic, arithmetic_cmd("text", 1)).error, TVK_NOT_A_NUMBER);

    const std::uint64_t cas = client_->set("gone", "v").cas;
    EXPECT_EQ(client_->one(tvk_remove, remove_cmd("gone", cas + 1)).error, TVK_KEY_EXISTS);
    EXPECT_EQ(client_->one(tvk_remove, remove_cmd("gone", cas)).error, TVK_SUCCESS);
    EXPECT_EQ(client_->one(tvk_remove, remove_cmd("gone")).error, TVK_NO_SUCH_KEY);

    client_->set("short-lived", "v");
    EXPECT_EQ(client_->one(tvk_touch, touch_cmd("short-lived", 5)).error, TVK_SUCCESS);
    EXPECT_EQ(client_->one(tvk_touch, touch_cmd("nobody", 5)).error, TVK_NO_SUCH_KEY);
    EXPECT_NE(cluster_.control("clock advance 6"), "");
    EXPECT_EQ(client_->fetch("short-lived").error, TVK_NO_SUCH_KEY);
}

TEST_F(ClusterOperations, ReplicaReadsAfterTheMasterIsWritten) {
    const std::vector<std::string> keys = keys_on_every_node(*client_, 3, 1, "replica-");
    ASSERT_EQ(keys.size(), 3u);
    for (const std::string &key : keys) {
        client_->set(key, "copy-" + key);
    }
    std::vector<tvk_get_replica_cmd_t> reads;
    for (const std::string &key : keys) {
        reads.push_back(replica_cmd(key));
    }
    reads.push_back(replica_cmd("replica-missing"));
    const void *cookie = client_->run(tvk_get_replica, reads);
    std::map<std::string, CallbackRecord> by_key;
    for (const CallbackRecord &call : client_->rec().calls_for(cookie)) {
        EXPECT_TRUE(by_key.emplace(call.key, call).second) << "twice: " << call.key;
    }
    for (const std::string &key : keys) {
        EXPECT_EQ(by_key[key].error, TVK_SUCCESS) << key;
        EXPECT_EQ(by_key[key].value, "copy-" + key);
    }
    // The only replica has no copy: the read ends with the node's answer.
    EXPECT_EQ(by_key["replica-missing"].error, TVK_NO_SUCH_KEY);

    // Each read went to the first replica of its key's vbucket.
    std::map<std::uint16_t, int> expected;
    for (const tvk_get_replica_cmd_t &read : reads) {
        const int vbucket =
            vbucket_get_vbucket_by_key(client_->map(), read.v.v0.key, read.v.v0.nkey);
        ++expected[port_of_server(client_->map(), vbucket_get_replica(client_->map(), vbucket, 0))];
    }
    std::map<std::uint16_t, int> seen = node_counts(cluster_, "get_replica");
    for (auto it = seen.begin(); it != seen.end();) {
        it = it->second == 0 ? seen.erase(it) : std::next(it);
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(ClusterOperations, ObserveReportsMasterAndReplicaCopies) {
    const CallbackRecord stored = client_->set("watched", "v");
    const std::vector<tvk_observe_cmd_t> observes = {observe_cmd("watched"),
                                                     observe_cmd("unwatched")};
    // Two keys, a master and a replica copy each, then the closing call.
    const void *cookie = client_->run(tvk_observe, observes, 5);
    const auto calls = client_->rec().calls_for(cookie);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_FALSE(calls.back().has_key) << "the closing call comes last";
    EXPECT_EQ(calls.back().error, TVK_SUCCESS);
    std::map<std::string, std::vector<CallbackRecord>> by_key;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].error, TVK_SUCCESS);
        by_key[calls[i].key].push_back(calls[i]);
    }
    ASSERT_EQ(by_key["watched"].size(), 2u);
    ASSERT_EQ(by_key["unwatched"].size(), 2u);
    int masters = 0;
    for (const CallbackRecord &copy : by_key["watched"]) {
        masters += copy.from_master;
        EXPECT_NE(copy.status, kObserveNotFound);
        EXPECT_EQ(copy.cas, stored.cas);
    }
    EXPECT_EQ(masters, 1);
    for (const CallbackRecord &copy : by_key["unwatched"]) {
        EXPECT_EQ(copy.status, kObserveNotFound);
    }
}

TEST_F(ClusterOperations, NotMyVbucketIsRecoveredByReRouting) {
    client_->set("moved", "v");
    const int master = client_->master_of("moved");
    const int vbucket = client_->vbucket_of("moved");
    const std::string refuse =
        "nmvb " + std::to_string(master) + " " + std::to_string(vbucket) + " 1";
    ASSERT_NE(cluster_.control(refuse).find("\"ok\":true"), std::string::npos);
    // The master refuses once; the library tries the other nodes (which do
    // not own the vbucket either) until the master accepts. The application
    // sees one answer, the value.
    const CallbackRecord hit = client_->fetch("moved");
    EXPECT_EQ(hit.error, TVK_SUCCESS);
    EXPECT_EQ(hit.value, "v");
    EXPECT_EQ(node_counts(cluster_, "not_my_vbucket")[port_of_server(client_->map(), master)], 1);

    // A batch whose keys are refused the same way: a quiet get that is
    // re-sent elsewhere still learns that it missed.
    ASSERT_NE(cluster_.control(refuse).find("\"ok\":true"), std::string::npos);
    std::string missing;
    for (int i = 0; missing.empty(); ++i) {
        const std::string key = "moved-miss-" + std::to_string(i);
        if (client_->vbucket_of(key) == vbucket) {
            missing = key;
        }
    }
    const std::vector<tvk_get_cmd_t> batch = {get_cmd(missing), get_cmd("moved")};
    const void *cookie = client_->run(tvk_get, batch);
    std::map<std::string, tvk_error_t> errors;
    for (const CallbackRecord &call : client_->rec().calls_for(cookie)) {
        errors[call.key] = call.error;
    }
    EXPECT_EQ(errors[missing], TVK_NO_SUCH_KEY);
    EXPECT_EQ(errors["moved"], TVK_SUCCESS);

    // A store that is refused the same way is re-sent and applied once.
    ASSERT_NE(cluster_.control(refuse).find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(client_->one(tvk_store, store_cmd(TVK_APPEND, "moved", "+")).error, TVK_SUCCESS);
    EXPECT_EQ(client_->fetch("moved").value, "v+");
}

TEST_F(ClusterOperations, NodeWideCommandsAnswerPerNodeAndClose) {
    client_->set("before-flush", "v");
    const void *flush = client_->run(tvk_flush, std::vector<tvk_flush_cmd_t>{{}}, 4);
    for (const CallbackRecord &node : per_node(flush, "flush")) {
        EXPECT_EQ(node.error, TVK_SUCCESS);
    }
    EXPECT_EQ(client_->fetch("before-flush").error, TVK_NO_SUCH_KEY);

    const void *versions =
        client_->run(tvk_server_versions, std::vector<tvk_server_version_cmd_t>{{}}, 4);
    for (const CallbackRecord &node : per_node(versions, "version")) {
        EXPECT_EQ(node.error, TVK_SUCCESS);
        EXPECT_TRUE(node.has_value);
    }

    const void *verbosity =
        client_->run(tvk_set_verbosity, std::vector{verbosity_cmd(TVK_VERBOSITY_DEBUG)}, 4);
    for (const CallbackRecord &node : per_node(verbosity, "verbosity")) {
        EXPECT_EQ(node.error, TVK_SUCCESS);
    }

    const void *stats = client_->run_uncounted(tvk_server_stats, std::vector{stats_cmd()});
    std::map<std::string, int> per_endpoint;
    for (const CallbackRecord &node : per_node(stats, "stat")) {
        EXPECT_EQ(node.error, TVK_SUCCESS);
        EXPECT_TRUE(node.has_key);
        ++per_endpoint[node.endpoint];
    }
    EXPECT_EQ(per_endpoint.size(), 3u);
}

TEST_F(ClusterOperations, SynchronousModeReturnsResultsBeforeTheCallReturns) {
    tvk_behavior_set_syncmode(client_->get(), TVK_SYNCHRONOUS);
    OperationRecorder &rec = client_->rec();
    char cookie = 0;

    const tvk_store_cmd_t set = store_cmd(TVK_SET, "sync", "value");
    const tvk_store_cmd_t *sets[] = {&set};
    rec.expect(&cookie, 1);
    EXPECT_EQ(tvk_store(client_->get(), &cookie, 1, sets), TVK_SUCCESS);
    ASSERT_EQ(rec.calls_for(&cookie).size(), 1u);

    const tvk_get_cmd_t hit = get_cmd("sync");
    const tvk_get_cmd_t *hits[] = {&hit};
    rec.expect(&cookie, 1);
    EXPECT_EQ(tvk_get(client_->get(), &cookie, 1, hits), TVK_SUCCESS);
    ASSERT_EQ(rec.calls_for(&cookie).size(), 2u);
    EXPECT_EQ(rec.calls_for(&cookie).back().value, "value");

    // The code of the last callback is the call's result.
    const tvk_get_cmd_t miss = get_cmd("sync-missing");
    const tvk_get_cmd_t *misses[] = {&miss};
    rec.expect(&cookie, 1);
    EXPECT_EQ(tvk_get(client_->get(), &cookie, 1, misses), TVK_NO_SUCH_KEY);
    EXPECT_EQ(rec.calls_for(&cookie).size(), 3u);

    // A batch over every node is complete when the call returns.
    const std::vector<std::string> keys = keys_on_every_node(*client_, 3, 2, "sync-");
    std::vector<tvk_get_cmd_t> gets;
    for (const std::string &key : keys) {
        gets.push_back(get_cmd(key));
    }
    char batch = 0;
    rec.expect(&batch, static_cast<int>(gets.size()));
    run_operation(tvk_get, client_->get(), &batch, gets);
    EXPECT_EQ(rec.calls_for(&batch).size(), gets.size());
}

// A bucket with a password: the configuration stream needs it, and every
// data connection authenticates with SASL PLAIN before its first command.
class ProtectedBucket : public ::testing::Test {
  protected:
    static DevclusterOptions options() {
        DevclusterOptions options;
        options.bucket = "guarded";
        options.password = "bucket-pass";
        return options;
    }

    void SetUp() override { ASSERT_TRUE(cluster_.ok()) << cluster_.error(); }

    Devcluster cluster_{options()};
};

TEST_F(ProtectedBucket, RightPasswordReachesEveryNode) {
    Client client(cluster_, "guarded", "guarded", "bucket-pass");
    ASSERT_EQ(client.ready(), TVK_SUCCESS);
    const std::vector<std::string> keys = keys_on_every_node(client, 3, 1, "guarded-");
    std::vector<tvk_store_cmd_t> stores;
    for (const std::string &key : keys) {
        stores.push_back(store_cmd(TVK_SET, key, "v"));
    }
    const void *cookie = client.run(tvk_store, stores);
    for (const CallbackRecord &call : client.rec().calls_for(cookie)) {
        EXPECT_EQ(call.error, TVK_SUCCESS) << call.key;
    }
    for (const std::string &key : keys) {
        EXPECT_EQ(client.fetch(key).value, "v") << key;
    }
    EXPECT_TRUE(client.rec().errors().empty());
    // One exchange per node: each listed the mechanisms and authenticated
    // once, however many commands followed.
    for (const char *opcode : {"sasl_list_mechs", "sasl_auth"}) {
        const std::map<std::uint16_t, int> counts = node_counts(cluster_, opcode);
        ASSERT_EQ(counts.size(), 3u);
        for (const auto &[port, count] : counts) {
            EXPECT_EQ(count, 1) << opcode << " on " << port;
        }
    }
}

TEST_F(ProtectedBucket, WrongPasswordIsAnAuthError) {
    Client client(cluster_, "guarded", "guarded", "not-the-password");
    EXPECT_EQ(client.ready(), TVK_AUTH_ERROR);
    EXPECT_TRUE(client.rec().saw_error(TVK_AUTH_ERROR));
}

// A memcached (ketama) bucket keeps no replicas and has no vbuckets.
TEST(ClusterKetamaBucket, ReplicaReadsAndObserveAreNotSupported) {
    DevclusterOptions options;
    options.memcached_bucket = "cache";
    Devcluster cluster(options);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    Client client(cluster, "cache");
    ASSERT_EQ(client.ready(), TVK_SUCCESS);
    const tvk_get_replica_cmd_t replica = replica_cmd("k");
    const tvk_get_replica_cmd_t *replicas[] = {&replica};
    EXPECT_EQ(tvk_get_replica(client.get(), nullptr, 1, replicas), TVK_NOT_SUPPORTED);
    const tvk_observe_cmd_t observe = observe_cmd("k");
    const tvk_observe_cmd_t *observes[] = {&observe};
    EXPECT_EQ(tvk_observe(client.get(), nullptr, 1, observes), TVK_NOT_SUPPORTED);
    // The bucket itself works.
    client.set("k", "v");
    EXPECT_EQ(client.fetch("k").value, "v");
}

}  // namespace
