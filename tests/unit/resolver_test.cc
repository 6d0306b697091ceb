// Name lookups of data nodes run off the event-loop thread: a map install
// that names a node whose name resolves slowly does not hold the loop, the
// other nodes' commands are served meanwhile, and the slow node's commands
// end by their timeout, each once.
#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <tarvik/tarvik.h>

#include "config/install_config.h"
#include "conn/resolver.h"
#include "datapath_helpers.h"

namespace tvk::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kSlowHost = "slow.invalid";
constexpr auto kSlowLookup = 1500ms;

// getaddrinfo, except that the slow host takes its time and does not resolve.
int slow_lookup(const char *host, const char *port, const struct addrinfo *hints,
                struct addrinfo **result) {
    if (host != nullptr && std::strcmp(host, kSlowHost) == 0) {
        std::this_thread::sleep_for(kSlowLookup);
        return EAI_NONAME;
    }
    return getaddrinfo(host, port, hints, result);
}

struct SlowResolver {
    SlowResolver() { set_lookup_function(slow_lookup); }
    ~SlowResolver() { set_lookup_function(nullptr); }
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

}  // namespace
}  // namespace tvk::test
