// The dev cluster through every I/O table: the select and epoll loops and the
// adapters to libuv, libevent and libev, the adapters both under tvk_wait and
// inside a loop that the application runs itself. Stores, gets, batches, a
// node that fails over, a map change, HTTP and user timers, with exactly one
// callback per command. (CompatLive runs real memcached servers, one of them
// killed, through the same tables.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devcluster.h"
#include "live_client.h"
#include "memcached_server.h"
#include "test_loop.h"

namespace tvk::test {
namespace {

std::string value_of(const std::string &key) {
    return "value of " + key;
}

class IoTables : public ::testing::TestWithParam<LoopCase> {
  protected:
    void SetUp() override { ASSERT_NE(loop_.table(), nullptr) << GetParam().table; }

    // Stores every key, then reads them back one get each and once more in
    // one batch: every command answered once, with the value stored.
    void store_and_read_back(LiveClient &client, const std::vector<std::string> &keys) {
        client.forget_commands();
        for (const std::string &key : keys) {
            ASSERT_EQ(client.store(key, value_of(key)), TVK_SUCCESS);
        }
        ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
        for (const std::string &key : keys) {
            ASSERT_EQ(client.stores[key].calls, 1) << key;
            ASSERT_EQ(client.stores[key].error, TVK_SUCCESS) << key;
        }
        for (const std::string &key : keys) {
            ASSERT_EQ(client.fetch(key), TVK_SUCCESS);
        }
        ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
        ASSERT_EQ(client.fetch_many(keys), TVK_SUCCESS);
        ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
        for (const std::string &key : keys) {
            const KeyTally &t = client.gets[key];
            EXPECT_EQ(t.calls, 2) << key;
            EXPECT_EQ(t.error, TVK_SUCCESS) << key;
            EXPECT_EQ(t.value, value_of(key)) << key;
        }
    }

    // Every command was answered exactly once, with success.
    static void expect_one_success_each(const LiveClient &client) {
        for (const auto *tallies : {&client.gets, &client.stores}) {
            for (const auto &[key, t] : *tallies) {
                EXPECT_EQ(t.calls, t.issued) << key;
                EXPECT_EQ(t.error, TVK_SUCCESS) << key;
            }
        }
    }

    TestLoop loop_{GetParam()};
};

// Counts the calls of a user timer; a periodic one destroys itself at
// `last`.
struct TimerCount {
    int calls = 0;
    int last = 0;
};

void count_timer(tvk_timer_t timer, tvk_t instance, const void *cookie) {
    auto *count = static_cast<TimerCount *>(const_cast<void *>(cookie));
    if (++count->calls == count->last) {
        tvk_timer_destroy(instance, timer);
    }
}

// What one HTTP request received.
struct HttpOutcome {
    int completions = 0;
    tvk_error_t error = TVK_SUCCESS;
    int status = 0;
    std::string body;
};

void http_complete(tvk_http_request_t, tvk_t, const void *cookie, tvk_error_t error,
                   const tvk_http_resp_t *resp) {
    auto *outcome = static_cast<HttpOutcome *>(const_cast<void *>(cookie));
    ++outcome->completions;
    outcome->error = error;
    outcome->status = resp->v.v0.status;
    outcome->body.assign(static_cast<const char *>(resp->v.v0.bytes), resp->v.v0.nbytes);
}

TEST_P(IoTables, DevclusterThroughFailoverMapChangeHttpAndTimers) {
    DevclusterOptions cluster_options;
    cluster_options.vbuckets = 16;
    Devcluster cluster(cluster_options);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    LiveClient client;
    LiveClientOptions options;
    options.hosts = cluster.manager_authority();
    options.loop = &loop_;
    ASSERT_EQ(client.create(options), TVK_SUCCESS);
    tvk_set_http_complete_callback(client.get(), http_complete);
    ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
    ASSERT_TRUE(client.run_until([&] { return !client.configs.empty(); }));
    EXPECT_EQ(client.configs[0], TVK_CONFIGURATION_NEW);
    EXPECT_EQ(tvk_get_num_nodes(client.get()), 3);

    const std::vector<std::string> keys = numbered_keys("io-dc-", 60);
    store_and_read_back(client, keys);

    // A view query, answered by a node's view interface.
    HttpOutcome view;
    tvk_http_cmd_t cmd{};
    const std::string path = "_design/all/_view/by_key";
    cmd.v.v0.path = path.c_str();
    cmd.v.v0.npath = path.size();
    cmd.v.v0.method = TVK_HTTP_METHOD_GET;
    ASSERT_EQ(tvk_make_http_request(client.get(), &view, TVK_HTTP_TYPE_VIEW, &cmd, nullptr),
              TVK_SUCCESS);
    ASSERT_TRUE(client.run_until([&] { return view.completions != 0; }));
    EXPECT_EQ(view.error, TVK_SUCCESS);
    EXPECT_EQ(view.status, 200);
    EXPECT_NE(view.body.find("\"total_rows\":60"), std::string::npos) << view.body;

    // A one-shot and a periodic user timer.
    TimerCount once;
    TimerCount periodic{0, 3};
    ASSERT_NE(tvk_timer_create(client.get(), &once, 20000, 0, count_timer, nullptr), nullptr);
    ASSERT_NE(tvk_timer_create(client.get(), &periodic, 10000, 1, count_timer, nullptr), nullptr);
    ASSERT_TRUE(client.run_until([&] { return once.calls == 1 && periodic.calls == 3; }));
    client.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(periodic.calls, 3);

    // A node fails over: its vbuckets move to their replicas and the
    // streamed map changes; commands in flight and new ones all succeed.
    const std::size_t maps = client.configs.size();
    client.forget_commands();
    for (const std::string &key : keys) {
        ASSERT_EQ(client.fetch(key), TVK_SUCCESS);
    }
    ASSERT_NE(cluster.control("failover 1").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
    ASSERT_TRUE(client.run_until([&] { return client.configs.size() > maps; }));
    EXPECT_EQ(client.configs.back(), TVK_CONFIGURATION_CHANGED);
    store_and_read_back(client, keys);
    expect_one_success_each(client);

    // A node joins: the map changes again, forward map first, while gets are
    // in flight.
    const std::size_t before_join = client.configs.size();
    client.forget_commands();
    for (const std::string &key : keys) {
        ASSERT_EQ(client.fetch(key), TVK_SUCCESS);
    }
    ASSERT_NE(cluster.control("rebalance add 30").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(client.run_until([&] { return client.all_answered(); }));
    ASSERT_TRUE(client.run_until([&] { return client.configs.size() >= before_join + 2; }));
    expect_one_success_each(client);
    store_and_read_back(client, keys);
    EXPECT_TRUE(client.errors.empty()) << client.errors.front().second;
}

// The tables driven through tvk_wait.
class WaitingTables : public IoTables {};

std::vector<LoopCase> waiting_cases() {
    std::vector<LoopCase> cases = all_loop_cases();
    std::erase_if(cases, [](const LoopCase &c) { return c.drive != Drive::kWait; });
    return cases;
}

// A user timer alone holds the wait on the application's loop until it has
// fired, and does not fire early: a loop that counts from the time of its
// last pass would.
TEST_P(WaitingTables, UserTimerAloneHoldsTheWait) {
    MemcachedServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string list = server.authority();
    const tvk_memcached_options_t options{list.c_str(), nullptr, nullptr};
    tvk_t instance = nullptr;
    ASSERT_EQ(tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, loop_.table()),
              TVK_SUCCESS);
    TimerCount once;
    ASSERT_NE(tvk_timer_create(instance, &once, 30000, 0, count_timer, nullptr), nullptr);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tvk_wait(instance), TVK_SUCCESS);
    EXPECT_EQ(once.calls, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(29));
    tvk_destroy(instance);
}

std::string case_name(const ::testing::TestParamInfo<LoopCase> &info) {
    return loop_case_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryTable, IoTables, ::testing::ValuesIn(all_loop_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(EveryTable, WaitingTables, ::testing::ValuesIn(waiting_cases()),
                         case_name);

}  // namespace
}  // namespace tvk::test
