// Callback recording for instances that a test creates itself (tvk_create,
// tvk_create_compat) and drives against a live or scripted data node, with
// builders for the command records of the key-value operations.
//
// The recorder owns the instance's callback slots and its cookie. It checks
// the data path's invariant when it goes away (or on check_callbacks): every
// cookie a test announced with expect() got exactly that many callbacks (one
// per command; node-wide commands and observe one per node or entry plus the
// closing call), and no callback came with a cookie nobody announced. It
// also fails the test for a callback that arrives while a request call made
// through the support code is still on the stack (RequestCall).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tarvik/tarvik.h>

#include "datapath_fixture.h"

namespace tvk::test {

// Marks a request call of the application (an operation, a framed request
// handed to a record) for as long as it runs on this thread. No callback may
// arrive meanwhile: the library hands every ending to the event loop. Only a
// call in synchronous mode, made outside any wait, waits for its own
// callbacks inside itself.
class RequestCall {
  public:
    explicit RequestCall(tvk_t instance);
    ~RequestCall();
    RequestCall(const RequestCall &) = delete;
    RequestCall &operator=(const RequestCall &) = delete;
};

// Fails the test when a `slot` callback arrives inside a request call
// (RequestCall) that does not wait for its own callbacks.
void expect_no_request_call_on_stack(const char *slot);

class OperationRecorder {
  public:
    // Installs recording callbacks on every key-value slot and on the error
    // slot (which records without stopping the wait), and sets the instance
    // cookie to the recorder.
    explicit OperationRecorder(tvk_t instance);
    OperationRecorder(const OperationRecorder &) = delete;
    OperationRecorder &operator=(const OperationRecorder &) = delete;
    ~OperationRecorder() { check_callbacks(); }

    tvk_t instance() const { return instance_; }

    // `cookie` must reach `more` further callbacks.
    void expect(const void *cookie, int more) { expected_[cookie] += more; }

    const std::vector<CallbackRecord> &calls() const { return calls_; }
    std::vector<CallbackRecord> calls_for(const void *cookie) const;
    // The calls of `cookie` that carry a key (per-key answers, not the
    // closing call of an observe).
    std::vector<CallbackRecord> keyed_calls_for(const void *cookie) const;
    const std::vector<std::pair<tvk_error_t, std::string>> &errors() const { return errors_; }
    bool saw_error(tvk_error_t error) const;
    void clear() {
        forget_expectations();
        errors_.clear();
    }
    // Drops the announced cookies and the calls seen so far (errors stay).
    void forget_expectations() {
        calls_.clear();
        expected_.clear();
    }

    void check_callbacks() const;

    // Queues `commands` with a fresh cookie that must reach `callbacks`
    // callbacks (by default one per command), waits, and returns the cookie.
    template <class Command>
    const void *run(tvk_error_t (*operation)(tvk_t, const void *, size_t, const Command *const *),
                    const std::vector<Command> &commands, int callbacks = -1);
    // As run, for a command whose number of answers only the nodes know
    // (statistics): the count is taken as it came, and the test checks the
    // answers' shape instead.
    template <class Command>
    const void *run_uncounted(tvk_error_t (*operation)(tvk_t, const void *, size_t,
                                                       const Command *const *),
                              const std::vector<Command> &commands);
    // The single answer of a one-command call (an empty record if none came).
    template <class Command>
    CallbackRecord one(tvk_error_t (*operation)(tvk_t, const void *, size_t,
                                                const Command *const *),
                       const Command &command);
    // Cookies are reused round a small pool: a test checks each call's
    // answers before it has queued that many more.
    const void *next_cookie() { return &cookies_[next_cookie_++ % kCookies]; }

    // Called by the recording callbacks.
    void record(CallbackRecord call);
    void record_error(tvk_error_t error, const char *detail);

  private:
    tvk_t instance_;
    std::vector<CallbackRecord> calls_;
    std::vector<std::pair<tvk_error_t, std::string>> errors_;
    std::map<const void *, int> expected_;
    static constexpr int kCookies = 64;
    char cookies_[kCookies] = {};
    int next_cookie_ = 0;
};

// An instance a test makes itself (the subclass's constructor fills
// instance_ and, once it exists, recorder_), driven through its recorder and
// destroyed with the test.
class RecordedInstance {
  public:
    RecordedInstance() = default;
    RecordedInstance(const RecordedInstance &) = delete;
    RecordedInstance &operator=(const RecordedInstance &) = delete;
    ~RecordedInstance() {
        recorder_.reset();
        tvk_destroy(instance_);
    }

    tvk_t get() const { return instance_; }
    OperationRecorder &rec() { return *recorder_; }

    template <class Command>
    const void *run(tvk_error_t (*operation)(tvk_t, const void *, size_t, const Command *const *),
                    const std::vector<Command> &commands, int callbacks = -1) {
        return recorder_->run(operation, commands, callbacks);
    }
    template <class Command>
    const void *run_uncounted(tvk_error_t (*operation)(tvk_t, const void *, size_t,
                                                       const Command *const *),
                              const std::vector<Command> &commands) {
        return recorder_->run_uncounted(operation, commands);
    }
    template <class Command>
    CallbackRecord one(tvk_error_t (*operation)(tvk_t, const void *, size_t,
                                                const Command *const *),
                       const Command &command) {
        return recorder_->one(operation, command);
    }
    CallbackRecord fetch(std::string_view key);

  protected:
    tvk_t instance_ = nullptr;
    std::unique_ptr<OperationRecorder> recorder_;
};

// Command records built from texts that the caller keeps alive for the call.
tvk_get_cmd_t get_cmd(std::string_view key, std::uint32_t exptime = 0, bool lock = false,
                      std::string_view hashkey = {});
tvk_get_replica_cmd_t replica_cmd(std::string_view key);
tvk_unlock_cmd_t unlock_cmd(std::string_view key, std::uint64_t cas);
tvk_touch_cmd_t touch_cmd(std::string_view key, std::uint32_t exptime);
tvk_store_cmd_t store_cmd(tvk_storage_t operation, std::string_view key, std::string_view value,
                          std::uint32_t flags = 0, std::uint64_t cas = 0,
                          std::uint32_t exptime = 0);
tvk_arithmetic_cmd_t arithmetic_cmd(std::string_view key, std::int64_t delta,
                                    std::uint64_t initial = 0, bool create = false,
                                    std::uint32_t exptime = 0);
tvk_remove_cmd_t remove_cmd(std::string_view key, std::uint64_t cas = 0);
tvk_observe_cmd_t observe_cmd(std::string_view key);
tvk_server_stats_cmd_t stats_cmd(std::string_view group = {});
tvk_verbosity_cmd_t verbosity_cmd(tvk_verbosity_level_t level, const char *server = nullptr);

// Runs every store operation against the node(s) behind `recorder`: on a
// present and a missing key, without a CAS, with the current one and with a
// stale one. Checks each answer, and what a get finds afterwards (a CAS that
// a successful store reports must be the one the item now has). Keys are
// "store-<n>"; `flags` go with every store.
void check_every_store_operation(OperationRecorder &recorder, std::uint32_t flags);

// Runs `operation` over `commands` (an array of pointers is made for it).
template <class Command>
tvk_error_t run_operation(tvk_error_t (*operation)(tvk_t, const void *, size_t,
                                                   const Command *const *),
                          tvk_t instance, const void *cookie,
                          const std::vector<Command> &commands) {
    std::vector<const Command *> pointers;
    for (const Command &command : commands) {
        pointers.push_back(&command);
    }
    const RequestCall call(instance);
    return operation(instance, cookie, pointers.size(), pointers.data());
}

template <class Command>
const void *OperationRecorder::run(tvk_error_t (*operation)(tvk_t, const void *, size_t,
                                                            const Command *const *),
                                   const std::vector<Command> &commands, int callbacks) {
    const void *cookie = next_cookie();
    expect(cookie, callbacks < 0 ? static_cast<int>(commands.size()) : callbacks);
    EXPECT_EQ(run_operation(operation, instance_, cookie, commands), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    return cookie;
}

template <class Command>
const void *OperationRecorder::run_uncounted(tvk_error_t (*operation)(tvk_t, const void *, size_t,
                                                                      const Command *const *),
                                             const std::vector<Command> &commands) {
    const void *cookie = next_cookie();
    expect(cookie, 0);
    EXPECT_EQ(run_operation(operation, instance_, cookie, commands), TVK_SUCCESS);
    EXPECT_EQ(tvk_wait(instance_), TVK_SUCCESS);
    expect(cookie, static_cast<int>(calls_for(cookie).size()));
    return cookie;
}

template <class Command>
CallbackRecord OperationRecorder::one(tvk_error_t (*operation)(tvk_t, const void *, size_t,
                                                               const Command *const *),
                                      const Command &command) {
    const void *cookie = run(operation, std::vector<Command>{command});
    const auto calls = calls_for(cookie);
    return calls.empty() ? CallbackRecord{} : calls.front();
}

}  // namespace tvk::test
