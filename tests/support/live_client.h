// An instance for tests against live servers (the dev cluster, memcached,
// scripted HTTP endpoints) that records what its callbacks receive: the
// configuration callback, the error callback, and one tally per key of the
// gets and stores issued through it. The event loop runs until a condition
// holds, with a limit that only keeps a broken test from hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <tarvik/tarvik.h>

#include "test_loop.h"

namespace tvk::test {

// What one key's commands of one kind received.
struct KeyTally {
    int issued = 0;
    int calls = 0;
    // Of the last callback.
    tvk_error_t error = TVK_SUCCESS;
    std::string value;
};

struct LiveClientOptions {
    std::string hosts;
    std::string user;
    std::string password;
    std::string bucket;
    tvk_type_t type = TVK_TYPE_BUCKET;
    tvk_syncmode_t syncmode = TVK_ASYNCHRONOUS;
    // Microseconds; 0 keeps the library's default.
    std::uint32_t timeout = 0;
    // The I/O table and the way of driving it; null: the default table and
    // tvk_wait. It must outlive the client.
    TestLoop *loop = nullptr;
};

class LiveClient {
  public:
    LiveClient() = default;
    ~LiveClient();
    LiveClient(const LiveClient &) = delete;
    LiveClient &operator=(const LiveClient &) = delete;

    // Creates the instance (empty texts are passed as absent) and installs
    // the recording callbacks.
    tvk_error_t create(const LiveClientOptions &options);
    // Takes over an instance made elsewhere (tvk_create_compat), driven
    // through `loop` when that is given (the instance's table).
    void adopt(tvk_t instance, TestLoop *loop = nullptr);
    tvk_t get() const { return instance_; }

    // Queues one set or one get per key, each with its own cookie.
    tvk_error_t store(const std::string &key, const std::string &value);
    tvk_error_t fetch(const std::string &key);
    // One get call for all the keys (a batch per node), one cookie per key.
    tvk_error_t fetch_many(const std::vector<std::string> &keys);

    // Runs the event loop until `done` holds or `limit` has passed; whether
    // `done` held in the end. The loop is kept alive by a periodic timer that
    // checks the condition: a library timer under tvk_wait, a native one when
    // the application runs its own loop.
    bool run_until(const std::function<bool()> &done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Runs the loop for `period` whatever happens (to see that nothing does).
    void run_for(std::chrono::milliseconds period);
    // Every command issued so far has had at least one callback.
    bool all_answered() const;
    // Clears the tallies (not the configuration and error records).
    void forget_commands();

    std::vector<tvk_configuration_t> configs;
    std::vector<std::pair<tvk_error_t, std::string>> errors;
    std::map<std::string, KeyTally> gets;
    std::map<std::string, KeyTally> stores;

    // The cookie of fetch_many calls.
    const void *batch_cookie() const { return &batch_; }

  private:
    void install_callbacks();

    tvk_t instance_ = nullptr;
    TestLoop *loop_ = nullptr;
    char batch_ = 0;
};

// Keys "<prefix>0" .. "<prefix>(count - 1)".
std::vector<std::string> numbered_keys(const std::string &prefix, int count);

}  // namespace tvk::test
