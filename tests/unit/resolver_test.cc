// Name lookups run off the event-loop thread, for data nodes, configuration
// endpoints and HTTP requests alike: a name that resolves slowly holds
// neither the request call nor the loop, other work is served meanwhile, and
// what waits for the name ends by its timeout, once.
#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/tarvik.h>

#include "config/install_config.h"
#include "conn/resolver.h"
#include "datapath_helpers.h"
#include "live_client.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kSlowHost = "slow.invalid";
constexpr auto kSlowLookup = 1500ms;

// The slow lookups under way, and whether the test is over: at its end they
// all return at once, so that no resolver thread outlives the test.
struct SlowLookups {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool released = false;
};

SlowLookups &slow_lookups() {
    static SlowLookups lookups;
    return lookups;
}

// getaddrinfo, except that the slow host takes its time and does not resolve.
int slow_lookup(const char *host, const char *port, const struct addrinfo *hints,
                struct addrinfo **result) {
    if (host != nullptr && std::strcmp(host, kSlowHost) == 0) {
        SlowLookups &lookups = slow_lookups();
        std::unique_lock lock(lookups.mutex);
        ++lookups.running;
        lookups.changed.wait_for(lock, kSlowLookup, [&] { return lookups.released; });
        --lookups.running;
        lookups.changed.notify_all();
        return EAI_NONAME;
    }
    return getaddrinfo(host, port, hints, result);
}

// Declared before the instances, so that it ends after them: the lookups an
// instance gave up at its destroy are let go and waited for, and their
// records are released, before the test ends (a resolver thread still
// running at exit shows as memory possibly lost).
struct SlowResolver {
    SlowResolver() : blocks(mem_live_blocks()) {
        slow_lookups().released = false;
        set_lookup_function(slow_lookup);
    }
    ~SlowResolver() {
        SlowLookups &lookups = slow_lookups();
        {
            std::unique_lock lock(lookups.mutex);
            lookups.released = true;
            lookups.changed.notify_all();
            lookups.changed.wait_for(lock, 5s, [&] { return lookups.running == 0; });
        }
        // A thread releases its record just after its lookup returns.
        const Clock::time_point start = Clock::now();
        while (mem_live_blocks() > blocks && Clock::now() - start < 5s) {
            std::this_thread::sleep_for(1ms);
        }
        set_lookup_function(nullptr);
    }
    const std::int64_t blocks;
};

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Resolver, SlowNameDoesNotHoldTheLoop) {
    SlowResolver resolver;
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    constexpr std::uint32_t kTimeout = 300 * 1000;
    tvk_set_timeout(instance, kTimeout);
    nodes.node().set_script(answer_gets());
    const std::string slow = std::string(kSlowHost) + ":11210";

    // The install runs where the loop would run it; it looks nothing up.
    const Clock::time_point install = Clock::now();
    ASSERT_EQ(
        tvk_config_received(instance, vbucket_map_json({nodes.node().authority(), slow}).c_str()),
        TVK_SUCCESS);
    EXPECT_LT(ms_since(install), 500) << "the map install waited for the lookup";
    ASSERT_EQ(tvk_get_num_nodes(instance), 2);

    // The gets and the wait: the lookup starts with the slow node's first
    // connect, and neither the request call nor the loop waits for it. The
    // slow node's command ends by its timeout while the lookup still runs,
    // far sooner than the lookup takes.
    int fast = 0;
    int stuck = 0;
    const Clock::time_point queued = Clock::now();
    dp.get(key_on(dp, 0), &fast);
    dp.get(key_on(dp, 1), &stuck);
    dp.wait();
    EXPECT_LT(ms_since(queued), 1000);
    ASSERT_EQ(dp.calls_for(&fast).size(), 1u);
    EXPECT_EQ(dp.calls_for(&fast)[0].error, TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&stuck).size(), 1u);
    EXPECT_EQ(dp.calls_for(&stuck)[0].error, TVK_TIMED_OUT);
}

// Once the lookup is done and found nothing, the node's commands fail with
// a connection failure at the next attempt instead of their timeout.
TEST(Resolver, FailedLookupFailsTheCommandsOnceItIsDone) {
    SlowResolver resolver;
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    tvk_set_timeout(instance, 5 * 1000 * 1000);
    const std::string slow = std::string(kSlowHost) + ":11210";
    ASSERT_EQ(
        tvk_config_received(instance, vbucket_map_json({nodes.node().authority(), slow}).c_str()),
        TVK_SUCCESS);
    int stuck = 0;
    const Clock::time_point queued = Clock::now();
    dp.get(key_on(dp, 1), &stuck);
    dp.wait();
    EXPECT_LT(ms_since(queued), 4000);
    ASSERT_EQ(dp.calls_for(&stuck).size(), 1u);
    EXPECT_EQ(dp.calls_for(&stuck)[0].error, TVK_CONNECTION_FAILURE);
}

// A bootstrap whose endpoints' names resolve slowly: the request call and
// the loop go on (a user timer fires on time), every endpoint is given up at
// the timeout while its lookup still runs, and the bootstrap ends once,
// after two rounds, within its bound.
TEST(Resolver, BootstrapThroughSlowNamesKeepsItsBound) {
    SlowResolver resolver;
    LiveClient client;
    LiveClientOptions options;
    options.hosts = std::string(kSlowHost) + ":8091;" + kSlowHost + ":8092";
    constexpr auto kTimeout = 200ms;
    options.timeout = std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count();
    ASSERT_EQ(client.create(options), TVK_SUCCESS);
    struct Fired {
        Clock::time_point at{};
        int count = 0;
    } fired;
    const auto on_timer = [](tvk_timer_t, tvk_t, const void *cookie) {
        auto *f = static_cast<Fired *>(const_cast<void *>(cookie));
        f->at = Clock::now();
        ++f->count;
    };

    const Clock::time_point start = Clock::now();
    ASSERT_EQ(tvk_connect(client.get()), TVK_SUCCESS);
    EXPECT_LT(ms_since(start), 500) << "tvk_connect waited for the lookup";
    tvk_error_t rc = TVK_GENERIC_ERROR;
    ASSERT_NE(tvk_timer_create(client.get(), &fired, 50 * 1000, 0, on_timer, &rc), nullptr);
    ASSERT_EQ(rc, TVK_SUCCESS);
    // Until the bootstrap reports (a wait would also end with the timer).
    ASSERT_TRUE(client.run_until([&] { return !client.errors.empty(); }));
    const long long took = ms_since(start);
    client.run_for(100ms);

    ASSERT_EQ(fired.count, 1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(fired.at - start).count(), 500)
        << "the timer waited for a lookup";
    // Two rounds over two endpoints, each given up at the timeout: 800 ms.
    EXPECT_LT(took, 3 * 4 * kTimeout.count()) << "the bootstrap outlived its bound";
    ASSERT_EQ(client.errors.size(), 1u);
    EXPECT_EQ(client.errors[0].first, TVK_CONNECTION_FAILURE);
    EXPECT_TRUE(client.configs.empty());
}

// An HTTP request to a name that resolves slowly: the request call returns
// at once, key commands queued meanwhile are answered while the lookup runs,
// and the request ends once when the lookup finds nothing.
TEST(Resolver, HttpRequestToASlowNameLetsCommandsThrough) {
    SlowResolver resolver;
    Nodes nodes;
    DatapathInstance &dp = nodes.dp();
    tvk_t instance = nodes.instance();
    tvk_set_timeout(instance, 5 * 1000 * 1000);
    nodes.node().set_script(answer_gets());

    struct Scene {
        DatapathInstance *dp = nullptr;
        std::vector<int> cookies = std::vector<int>(100);
        int queued = 0;
        // Gets answered when the request ended, and how it ended.
        int answered_before_end = -1;
        std::vector<tvk_error_t> endings;
        tvk_timer_t ticker = nullptr;
        int answered() const {
            int n = 0;
            for (int i = 0; i < queued; ++i) {
                n += static_cast<int>(dp->calls_for(&cookies[i]).size());
            }
            return n;
        }
    } scene;
    scene.dp = &dp;
    // Every 50 ms one more get; the loop serves them while the lookup runs.
    const auto tick = [](tvk_timer_t, tvk_t, const void *cookie) {
        auto *sc = static_cast<Scene *>(const_cast<void *>(cookie));
        if (sc->answered_before_end < 0 && sc->queued < static_cast<int>(sc->cookies.size())) {
            sc->dp->get(key_on(*sc->dp, 0), &sc->cookies[sc->queued++]);
        }
    };
    const auto complete = [](tvk_http_request_t, tvk_t instance, const void *cookie,
                             tvk_error_t error, const tvk_http_resp_t *) {
        auto *sc = static_cast<Scene *>(const_cast<void *>(cookie));
        sc->endings.push_back(error);
        sc->answered_before_end = sc->answered();
        tvk_timer_destroy(instance, sc->ticker);
    };
    tvk_set_http_complete_callback(instance, complete);
    tvk_error_t rc = TVK_GENERIC_ERROR;
    scene.ticker = tvk_timer_create(instance, &scene, 50 * 1000, 1, tick, &rc);
    ASSERT_EQ(rc, TVK_SUCCESS);

    static const char path[] = "/x";
    const std::string host = std::string(kSlowHost) + ":8091";
    tvk_http_cmd_t cmd{};
    cmd.version = 1;
    cmd.v.v1.path = path;
    cmd.v.v1.npath = sizeof(path) - 1;
    cmd.v.v1.method = TVK_HTTP_METHOD_GET;
    cmd.v.v1.host = host.c_str();
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(tvk_make_http_request(instance, &scene, TVK_HTTP_TYPE_RAW, &cmd, nullptr),
              TVK_SUCCESS);
    EXPECT_LT(ms_since(start), 500) << "the request call waited for the lookup";
    EXPECT_TRUE(scene.endings.empty());
    dp.wait();
    EXPECT_LT(ms_since(start), 4000);

    ASSERT_EQ(scene.endings, std::vector<tvk_error_t>{TVK_CONNECTION_FAILURE});
    // About 30 ticks during the lookup; a loop held by it would serve none.
    EXPECT_GE(scene.answered_before_end, 5);
    EXPECT_EQ(scene.answered(), scene.queued) << "every get is answered";
    for (int i = 0; i < scene.queued; ++i) {
        ASSERT_EQ(dp.calls_for(&scene.cookies[i]).size(), 1u);
        EXPECT_EQ(dp.calls_for(&scene.cookies[i])[0].error, TVK_SUCCESS);
    }
}

}  // namespace
}  // namespace tvk::test
