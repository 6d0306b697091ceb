// Bootstrap and cluster changes against the dev cluster: credentials and
// buckets, unreachable and silent endpoints, failover and rebalance with
// commands in flight, and the configuration stream dropped and resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tarvik/tarvik.h>

#include "core/instance.h"
#include "devcluster.h"
#include "http_server.h"
#include "live_client.h"

namespace {

using tvk::test::Devcluster;
using tvk::test::DevclusterOptions;
using tvk::test::LiveClient;
using tvk::test::LiveClientOptions;

constexpr const char *kTimedOut = "Could not connect to server within allotted time";

std::string value_of(const std::string &key) {
    return "value of " + key;
}

// The number in `"name":N` of a control reply (the first occurrence after
// `after`), or -1.
long long field(const std::string &reply, const std::string &name, std::size_t after = 0) {
    const std::string pattern = "\"" + name + "\":";
    const std::size_t at = reply.find(pattern, after);
    if (at == std::string::npos) {
        return -1;
    }
    return std::stoll(reply.substr(at + pattern.size()));
}

// The reply's "counts" section of one node.
std::string node_counts(Devcluster &cluster, int node) {
    const std::string counts = cluster.control("counts");
    const std::string pattern = "{\"node\":" + std::to_string(node) + ",";
    const std::size_t at = counts.find(pattern);
    if (at == std::string::npos) {
        return {};
    }
    return counts.substr(at, counts.find("}}", at) - at);
}

bool contains_config(const LiveClient &client, tvk_configuration_t config) {
    return std::find(client.configs.begin(), client.configs.end(), config) != client.configs.end();
}

// A client of the cluster's default bucket, bootstrapped.
void bootstrap(LiveClient &client, const std::string &hosts, std::uint32_t timeout = 0) {
    LiveClientOptions options;
    options.hosts = hosts;
    options.timeout = timeout;
    ASSERT_EQ(client.create(options), TVK_SUCCESS);
    ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
    ASSERT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
    ASSERT_EQ(client.configs, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});
}

// Stores every key and waits for the answers.
void store_all(LiveClient &client, const std::vector<std::string> &keys) {
    for (const std::string &key : keys) {
        ASSERT_EQ(client.store(key, value_of(key)), TVK_SUCCESS);
    }
    ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
    for (const std::string &key : keys) {
        ASSERT_EQ(client.stores[key].error, TVK_SUCCESS) << key;
    }
    client.forget_commands();
}

// Every get answered exactly once, with the stored value.
void expect_every_get_once(const LiveClient &client, const std::vector<std::string> &keys) {
    ASSERT_EQ(client.gets.size(), keys.size());
    for (const std::string &key : keys) {
        const tvk::test::KeyTally &t = client.gets.at(key);
        EXPECT_EQ(t.calls, t.issued) << key;
        EXPECT_EQ(t.error, TVK_SUCCESS) << key;
        EXPECT_EQ(t.value, value_of(key)) << key;
    }
}

TEST(Bootstrap, CredentialsAndBuckets) {
    DevclusterOptions options;
    options.bucket = "secret";
    options.password = "s3cret";
    options.memcached_bucket = "cache";
    Devcluster cluster(options);
    ASSERT_TRUE(cluster.ok()) << cluster.error();

    struct Case {
        const char *name;
        const char *bucket;
        const char *user;
        const char *password;
        tvk_syncmode_t syncmode;
        tvk_error_t expected;
        int nodes;  // after a successful bootstrap
    };
    const Case cases[] = {
        {"bucket with its password", "secret", "secret", "s3cret", TVK_ASYNCHRONOUS, TVK_SUCCESS,
         3},
        {"synchronous", "secret", "secret", "s3cret", TVK_SYNCHRONOUS, TVK_SUCCESS, 3},
        {"bucket without a password", "cache", "", "", TVK_ASYNCHRONOUS, TVK_SUCCESS, 3},
        {"wrong password", "secret", "secret", "wrong", TVK_ASYNCHRONOUS, TVK_AUTH_ERROR, -1},
        {"wrong password, synchronous", "secret", "secret", "wrong", TVK_SYNCHRONOUS,
         TVK_AUTH_ERROR, -1},
        {"no credentials", "secret", "", "", TVK_ASYNCHRONOUS, TVK_AUTH_ERROR, -1},
        {"unknown bucket", "nosuch", "", "", TVK_ASYNCHRONOUS, TVK_NO_SUCH_BUCKET, -1},
        {"unknown bucket, synchronous", "nosuch", "", "", TVK_SYNCHRONOUS, TVK_NO_SUCH_BUCKET, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LiveClient client;
        LiveClientOptions o;
        o.hosts = cluster.manager_authority();
        o.bucket = c.bucket;
        o.user = c.user;
        o.password = c.password;
        o.syncmode = c.syncmode;
        ASSERT_EQ(client.create(o), TVK_SUCCESS);
        tvk_error_t rc = tvk_connect(client.get());
        if (c.syncmode == TVK_ASYNCHRONOUS) {
            ASSERT_EQ(rc, TVK_SUCCESS);
            rc = tvk_wait(client.get());
        }
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(tvk_get_num_nodes(client.get()), c.nodes);
        if (c.expected == TVK_SUCCESS) {
            EXPECT_EQ(client.configs, std::vector<tvk_configuration_t>{TVK_CONFIGURATION_NEW});
            EXPECT_TRUE(client.errors.empty());
        } else {
            EXPECT_TRUE(client.configs.empty());
            ASSERT_EQ(client.errors.size(), 1u);
            EXPECT_EQ(client.errors[0].first, c.expected);
            // The detail is the response header.
            EXPECT_EQ(client.errors[0].second.rfind("HTTP/1.1 40", 0), 0u)
                << client.errors[0].second;
        }
    }
}

TEST(Bootstrap, FirstEndpointDownSecondUp) {
    Devcluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    tvk::test::RefusedPort refused;
    LiveClient client;
    bootstrap(client, refused.authority() + ";" + cluster.manager_authority());
    // The refused endpoint is not worth a report once another one works.
    EXPECT_TRUE(client.errors.empty());
    EXPECT_EQ(tvk_get_num_nodes(client.get()), 3);
}

TEST(Bootstrap, NoEndpointAnswers) {
    tvk::test::RefusedPort first;
    tvk::test::RefusedPort second;
    LiveClient client;
    LiveClientOptions options;
    options.hosts = first.authority() + ";" + second.authority();
    ASSERT_EQ(client.create(options), TVK_SUCCESS);
    tvk_error_t rc = tvk_connect(client.get());
    if (rc == TVK_SUCCESS) {
        rc = tvk_wait(client.get());
    }
    EXPECT_EQ(rc, TVK_CONNECTION_FAILURE);
    // One report, once the list is exhausted, in words.
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors[0].first, TVK_CONNECTION_FAILURE);
    EXPECT_EQ(client.errors[0].second, "Connection failed: Connection refused");
    EXPECT_TRUE(client.configs.empty());
}

TEST(Bootstrap, StalledManagerHitsTheConnectionTimer) {
    Devcluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    ASSERT_EQ(cluster.control("stall-manager"), "{\"ok\":true}");
    const std::vector<std::uint16_t> rest = cluster.rest_ports();
    ASSERT_GE(rest.size(), 2u);

    struct Case {
        const char *name;
        std::string hosts;
        bool plain_wait;  // else bounded, so a bootstrap that never ends fails
    };
    const Case cases[] = {
        {"one endpoint", cluster.manager_authority(), true},
        // Each endpoint gets its own allowance, so the bootstrap still ends.
        {"two endpoints",
         "127.0.0.1:" + std::to_string(rest[0]) + ";127.0.0.1:" + std::to_string(rest[1]), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LiveClient client;
        LiveClientOptions options;
        options.hosts = c.hosts;
        options.timeout = 150000;
        ASSERT_EQ(client.create(options), TVK_SUCCESS);
        ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
        if (c.plain_wait) {
            EXPECT_EQ(tvk_wait(client.get()), TVK_CONNECTION_FAILURE);
        } else {
            ASSERT_TRUE(client.run_until([&] { return !client.errors.empty(); }));
            EXPECT_EQ(tvk_get_last_error(client.get()), TVK_CONNECTION_FAILURE);
        }
        ASSERT_EQ(client.errors.size(), 1u);
        EXPECT_EQ(client.errors[0].first, TVK_CONNECTION_FAILURE);
        EXPECT_EQ(client.errors[0].second, kTimedOut);
        EXPECT_TRUE(client.configs.empty());
        // The socket is closed; nothing is left to watch.
        EXPECT_EQ(client.get()->sock, TVK_INVALID_SOCKET);
    }

    // Once the manager answers again a new bootstrap works.
    ASSERT_EQ(cluster.control("resume-manager"), "{\"ok\":true}");
    LiveClient client;
    bootstrap(client, cluster.manager_authority(), 2000000);
}

TEST(Bootstrap, ClusterInstanceKeepsItsWorkingConnection) {
    DevclusterOptions options;
    options.bucket = "secret";
    options.password = "s3cret";
    Devcluster cluster(options);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    LiveClient client;
    LiveClientOptions o;
    o.hosts = cluster.manager_authority();
    o.user = "secret";
    o.password = "s3cret";
    o.type = TVK_TYPE_CLUSTER;
    o.timeout = 100000;
    ASSERT_EQ(client.create(o), TVK_SUCCESS);
    ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
    ASSERT_EQ(tvk_wait(client.get()), TVK_SUCCESS);
    EXPECT_TRUE(client.get()->connected);
    ASSERT_EQ(cluster.control("reset-counts"), "{\"ok\":true}");

    // Well past the connection timeout, the connection is still the first.
    client.run_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(client.errors.empty());
    EXPECT_NE(client.get()->sock, TVK_INVALID_SOCKET);
    EXPECT_EQ(field(cluster.control("counts"), "requests"), 0);
}

TEST(Bootstrap, FailoverEndsTheCommandsSentToTheLostNodeOnce) {
    Devcluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    LiveClient client;
    bootstrap(client, cluster.manager_authority());
    const std::vector<std::string> keys = tvk::test::numbered_keys("failover-", 60);
    store_all(client, keys);

    // Node 1 stops reading: the commands written to it stay unanswered until
    // the map without it arrives. Nobody can tell whether it ran them, so
    // each ends once with TVK_NETWORK_ERROR and none is sent again; the
    // other nodes' commands are answered as usual. Half the keys are read
    // one by one, the other half and, last, some keys that were never stored
    // in one batch: the nodes pass over their misses in silence, and only
    // the end of the batch tells of them.
    ASSERT_EQ(cluster.control("stall 1"), "{\"ok\":true}");
    ASSERT_EQ(cluster.control("reset-counts"), "{\"ok\":true}");
    const std::vector<std::string> missing = tvk::test::numbered_keys("never-stored-", 20);
    std::vector<std::string> batch;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i % 2 == 0) {
            ASSERT_EQ(client.fetch(keys[i]), TVK_SUCCESS);
        } else {
            batch.push_back(keys[i]);
        }
    }
    batch.insert(batch.end(), missing.begin(), missing.end());
    ASSERT_EQ(client.fetch_many(batch), TVK_SUCCESS);
    // The keys of node 1 under the map in force.
    std::vector<std::string> lost;
    for (const std::vector<std::string> *group : {&keys, &missing}) {
        for (const std::string &key : *group) {
            int vbucket = 0;
            int server = -1;
            vbucket_map(client.get()->vbucket_config, key.data(), key.size(), &vbucket, &server);
            if (server == 1) {
                lost.push_back(key);
            }
        }
    }
    client.run_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(client.all_answered()) << "no key of node 1 among the keys";

    ASSERT_EQ(cluster.control("failover 1"), "{\"ok\":true}");
    ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
    for (const std::string &key : lost) {
        const tvk::test::KeyTally t = client.gets[key];
        EXPECT_EQ(t.calls, 1) << key;
        EXPECT_EQ(t.error, TVK_NETWORK_ERROR) << key;
        client.gets.erase(key);
    }
    // Misses of the other nodes are told as misses, not left for the
    // operation timer.
    std::vector<std::string> answered;
    for (const std::string &key : missing) {
        if (client.gets.count(key) != 0) {
            const tvk::test::KeyTally t = client.gets[key];
            EXPECT_EQ(t.calls, 1) << key;
            EXPECT_EQ(t.error, TVK_NO_SUCH_KEY) << key;
            client.gets.erase(key);
        }
    }
    for (const std::string &key : keys) {
        if (client.gets.count(key) != 0) {
            answered.push_back(key);
        }
    }
    expect_every_get_once(client, answered);
    EXPECT_TRUE(contains_config(client, TVK_CONFIGURATION_CHANGED));
    EXPECT_EQ(tvk_get_num_nodes(client.get()), 2);
    EXPECT_TRUE(client.errors.empty());
    // The stalled node served nothing; the others served every key of
    // theirs.
    EXPECT_EQ(field(node_counts(cluster, 1), "operations"), 0);
    EXPECT_GE(
        field(node_counts(cluster, 0), "operations") + field(node_counts(cluster, 2), "operations"),
        static_cast<long long>(answered.size()));
}

TEST(Bootstrap, RebalanceWithCommandsQueued) {
    Devcluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    LiveClient client;
    bootstrap(client, cluster.manager_authority());
    const std::vector<std::string> keys = tvk::test::numbered_keys("rebalance-", 60);
    store_all(client, keys);

    // The rebalance starts while the gets are queued and not yet written.
    for (const std::string &key : keys) {
        ASSERT_EQ(client.fetch(key), TVK_SUCCESS);
    }
    const std::string added = cluster.control("rebalance add");
    ASSERT_EQ(added.rfind("{\"ok\":true", 0), 0u) << added;
    ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
    expect_every_get_once(client, keys);
    EXPECT_EQ(tvk_get_num_nodes(client.get()), 4);

    // And it finishes while the next round is queued.
    client.forget_commands();
    const std::size_t configs = client.configs.size();
    for (const std::string &key : keys) {
        ASSERT_EQ(client.fetch(key), TVK_SUCCESS);
    }
    ASSERT_EQ(cluster.control("rebalance finish"), "{\"ok\":true}");
    ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
    expect_every_get_once(client, keys);
    // Both steps changed the map.
    ASSERT_TRUE(client.run_until([&] { return client.configs.size() > configs; }));
    EXPECT_TRUE(contains_config(client, TVK_CONFIGURATION_CHANGED));
    EXPECT_EQ(std::count(client.configs.begin(), client.configs.end(), TVK_CONFIGURATION_CHANGED),
              2);
    EXPECT_TRUE(client.errors.empty());
}

TEST(Bootstrap, DroppedStreamResumesOnTheFirstEndpointWithAnUnchangedMap) {
    Devcluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    LiveClient client;
    bootstrap(client, cluster.manager_authority());
    const std::vector<std::string> keys = tvk::test::numbered_keys("drop-", 20);
    store_all(client, keys);
    // The endpoint list is now the nodes' REST endpoints.
    const std::string first = tvk_get_server_list(client.get())[0];

    const std::string dropped = cluster.control("drop-streams");
    EXPECT_EQ(field(dropped, "dropped"), 1) << dropped;
    ASSERT_TRUE(client.run_until([&] { return client.configs.size() == 2; }));
    // The same map again: nothing is rebuilt.
    EXPECT_EQ(client.configs.back(), TVK_CONFIGURATION_UNCHANGED);
    EXPECT_TRUE(client.errors.empty());
    EXPECT_EQ(std::string(tvk_get_host(client.get())) + ":" + tvk_get_port(client.get()), first);
    const std::string counts = cluster.control("counts");
    EXPECT_EQ(field(counts, "streams_opened"), 2) << counts;
    EXPECT_EQ(field(counts, "open_streams"), 1) << counts;

    // The instance keeps working on the resumed stream.
    for (const std::string &key : keys) {
        ASSERT_EQ(client.fetch(key), TVK_SUCCESS);
    }
    ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
    expect_every_get_once(client, keys);
    // And follows the next change on it.
    ASSERT_EQ(cluster.control("failover 2"), "{\"ok\":true}");
    ASSERT_TRUE(client.run_until([&] { return client.configs.size() == 3; }));
    EXPECT_EQ(client.configs.back(), TVK_CONFIGURATION_CHANGED);
    EXPECT_EQ(tvk_get_num_nodes(client.get()), 2);
}

}  // namespace
