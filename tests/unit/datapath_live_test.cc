// The data path against a real memcached started by the test, through records
// built from a map that names it: answers reach their callbacks with the
// right records, and steady-state gets allocate nothing.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "datapath_helpers.h"
#include "memcached_server.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

TEST(DatapathLive, GetAndSetReachTheirCallbacks) {
    MemcachedServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    DatapathInstance dp(vbucket_map_json({server.authority()}));

    int set_cookie = 0;
    dp.expect(&set_cookie, 1);
    ASSERT_EQ(public_set(dp.get(), &set_cookie, "live-key", "live value", 0x1234), TVK_SUCCESS);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&set_cookie).size(), 1u);
    const CallbackRecord stored = dp.calls_for(&set_cookie)[0];
    EXPECT_EQ(stored.slot, "store");
    EXPECT_EQ(stored.error, TVK_SUCCESS);
    EXPECT_EQ(stored.operation, TVK_SET);
    EXPECT_EQ(stored.key, "live-key");
    EXPECT_NE(stored.cas, 0u);

    int get_cookie = 0;
    dp.expect(&get_cookie, 1);
    ASSERT_EQ(public_get(dp.get(), &get_cookie, {"live-key"}), TVK_SUCCESS);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    ASSERT_EQ(dp.calls_for(&get_cookie).size(), 1u);
    const CallbackRecord got = dp.calls_for(&get_cookie)[0];
    EXPECT_EQ(got.slot, "get");
    EXPECT_EQ(got.error, TVK_SUCCESS);
    EXPECT_EQ(got.key, "live-key");
    EXPECT_EQ(got.value, "live value");
    EXPECT_EQ(got.flags, 0x1234u);
    EXPECT_EQ(got.cas, stored.cas);

    // A batch of a hit and a miss: quiet gets and their terminator.
    int batch = 0;
    dp.expect(&batch, 2);
    ASSERT_EQ(public_get(dp.get(), &batch, {"live-missing", "live-key"}), TVK_SUCCESS);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    const auto calls = dp.calls_for(&batch);
    ASSERT_EQ(calls.size(), 2u);
    // The miss is settled by the hit's answer, which comes after it.
    EXPECT_EQ(calls[0].key, "live-missing");
    EXPECT_EQ(calls[0].error, TVK_NO_SUCH_KEY);
    EXPECT_EQ(calls[1].key, "live-key");
    EXPECT_EQ(calls[1].error, TVK_SUCCESS);
    EXPECT_EQ(calls[1].value, "live value");
    EXPECT_EQ(queued_bytes(dp.server(0)), 0u);
}

TEST(DatapathLive, SteadyStateGetsAllocateNothing) {
    MemcachedServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    DatapathInstance dp(vbucket_map_json({server.authority()}));
    int cookie = 0;
    dp.expect(&cookie, 1);
    ASSERT_EQ(public_set(dp.get(), &cookie, "counted", std::string(100, 'v')), TVK_SUCCESS);
    ASSERT_EQ(dp.wait(), TVK_SUCCESS);

    // Batches of 100 single-key gets in flight at once, each batch waited
    // for: the buffers reach their working size while warming up.
    auto run = [&](int gets) {
        for (int done = 0; done < gets; done += 100) {
            dp.expect(&cookie, 100);
            for (int i = 0; i < 100; ++i) {
                ASSERT_EQ(public_get(dp.get(), &cookie, {"counted"}), TVK_SUCCESS);
            }
            ASSERT_EQ(dp.wait(), TVK_SUCCESS);
        }
    };
    run(1000);
    const std::uint64_t before = tvk::mem_allocation_count();
    run(10000);
    const std::uint64_t allocations = tvk::mem_allocation_count() - before;
    std::cout << "allocations per 10000 gets in steady state: " << allocations << "\n";
    RecordProperty("allocations_per_10000_gets", static_cast<int>(allocations));
    EXPECT_EQ(allocations, 0u);
    ASSERT_EQ(dp.calls_for(&cookie).size(), 1u + 11000u);
    for (const CallbackRecord &call : dp.calls_for(&cookie)) {
        EXPECT_EQ(call.error, TVK_SUCCESS);
    }
}

}  // namespace
}  // namespace tvk::test
