// One instance per thread: several threads, each with an instance of its
// own against one real memcached, store and read their own keys at the same
// time. The ThreadSanitizer build of the test command runs this program and
// fails on any data race between the instances (the process-wide state they
// share: the allocation counters, the cluster-map library's last error).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <tarvik/tarvik.h>

#include "memcached_server.h"
#include "operation_recorder.h"
#include "util/alloc.h"

namespace tvk::test {
namespace {

constexpr int kThreads = 4;
constexpr int kKeys = 40;

// What one thread does with its own instance; counts the answers that were
// as expected, so that the main thread can check every thread did its work.
int run_client(const std::string &servers, int id) {
    tvk_memcached_options_t options{servers.c_str(), nullptr, nullptr};
    tvk_t instance = nullptr;
    if (tvk_create_compat(TVK_MEMCACHED_CLUSTER, &options, &instance, nullptr) != TVK_SUCCESS) {
        ADD_FAILURE() << "thread " << id << ": no instance";
        return 0;
    }
    tvk_enable_timings(instance);
    int good = 0;
    {
        OperationRecorder recorder(instance);
        const std::string prefix = "thread" + std::to_string(id) + ":";
        for (int k = 0; k < kKeys; ++k) {
            const std::string key = prefix + std::to_string(k);
            const std::string value = key + "=" + std::to_string(k * id);
            good += recorder.one(tvk_store, store_cmd(TVK_SET, key, value)).error == TVK_SUCCESS;
            const CallbackRecord got = recorder.one(tvk_get, get_cmd(key));
            good += got.error == TVK_SUCCESS && got.value == value;
            // The recorder's cookies go round a small pool.
            recorder.check_callbacks();
            recorder.forget_expectations();
        }
        // A map that does not parse leaves its message for this thread alone.
        EXPECT_EQ(vbucket_config_parse_string("not a map"), nullptr);
        good += vbucket_get_error() != nullptr;
    }
    tvk_destroy(instance);
    return good;
}

TEST(Threads, OneInstancePerThreadAgainstOneMemcached) {
    MemcachedOptions options;
    options.threads = 4;
    MemcachedServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::int64_t blocks = tvk::mem_live_blocks();
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back(
            [&, id] { good[static_cast<std::size_t>(id)] = run_client(server.authority(), id); });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int id = 0; id < kThreads; ++id) {
        EXPECT_EQ(good[static_cast<std::size_t>(id)], 2 * kKeys + 1) << "thread " << id;
    }
    // Every instance released what it held, counted from every thread.
    EXPECT_EQ(tvk::mem_live_blocks(), blocks);
    // The parse failures belonged to the threads that made them.
    EXPECT_EQ(vbucket_get_error(), nullptr);
}

}  // namespace
}  // namespace tvk::test
