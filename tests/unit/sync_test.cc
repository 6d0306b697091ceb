/*
 * Drives tvk_sync_return through a fake event loop, to pin down when it waits, which code it
 * returns and what it restores afterwards. The fixture builds a connected, synchronous instance
 * with one request outstanding. A test installs its callbacks and an on_run function before
 * calling tvk_sync_return; on_run then plays the network, calling entries of the instance's
 * callback table, which hold the library's wrappers during a wait. The callbacks append what they
 * saw to a global list, which the test checks once the wait is over.
 */
#include <tarvik/tarvik.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/instance.h"
#include "core/sync.h"
#include "fake_io.h"

namespace {

using tvk::test::FakeIo;

// What the application's callbacks saw, across a test.
struct Seen {
    // Named by the callback that ran, not by the table entry, so a replacement can be told from
    // the function it replaced.
    std::string slot;
    tvk_t instance;
    const void *cookie;  // the command cookie argument
    tvk_error_t error;
    // Kept for its address alone: tests compare it with the pointer they delivered and do not read
    // through it, so it may be null.
    const void *resp;
    const void *instance_cookie;  // tvk_get_cookie inside the callback
    // The HTTP callbacks use it as a flag instead, 1 when the request handle matched and 0 when
    // not; -1 means there was nothing extra to keep.
    int extra;                    // the storage operation or configuration value
};
// Global because the callbacks are plain function pointers and cannot carry a pointer to the test.
std::vector<Seen> seen;

// Only the addresses of these two matter. They are separate objects so that mixing up the instance
// cookie and the command cookie shows in a comparison.
int app_cookie = 0;
int command_cookie = 0;

// A template so that callbacks with different response types can share it; the pointer is stored
// as const void.
template <class Resp>
void record(const char *slot, tvk_t instance, const void *cookie, tvk_error_t error,
            const Resp *resp, int extra = -1) {
    // The instance cookie has to be read here, while the callback is still running: during a wait
    // it differs inside and outside the callbacks.
    seen.push_back({slot, instance, cookie, error, resp, tvk_get_cookie(instance), extra});
}

class SyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The list outlives a test, so records of the previous one would upset the counts.
        seen.clear();
        tvk_create_options_t options{};
        options.version = 0;
        options.v.v0.host = "127.0.0.1";
        // With the fake loop's table in place no real socket is polled, and run and stop calls can
        // be counted.
        options.v.v0.io = io_.table();
        ASSERT_EQ(tvk_create(&instance_, &options), TVK_SUCCESS);
        tvk_set_cookie(instance_, &app_cookie);
        tvk_behavior_set_syncmode(instance_, TVK_SYNCHRONOUS);
        // Set by hand, since no bootstrap takes place here.
        instance_->connected = true;
        // Stands for the commands that an operation queued before it waits
        // (here an HTTP request in flight): without them there is nothing to
        // wait for.
        ASSERT_EQ(hashset_add(instance_->http_requests, &queued_), 1);
    }
    void TearDown() override {
        // queued_ is a plain int and not a request, so it leaves the set before the instance is
        // destroyed. After a test that called finish_work it is already gone.
        hashset_remove(instance_->http_requests, &queued_);
        tvk_destroy(instance_);
    }

    // The last outstanding command is answered.
    void finish_work() { hashset_remove(instance_->http_requests, &queued_); }

    // Inside the loop the response handlers call whatever the table holds,
    // which during a synchronous wait are the wrappers.
    tvk_callbacks_t &table() { return instance_->callbacks; }

    // Must outlive the instance that uses its table; TearDown destroys the instance before the
    // members go.
    FakeIo io_;
    tvk_t instance_ = nullptr;
    // Its address is the set member that counts as outstanding work; the value is not used.
    int queued_ = 0;
};

void app_get(tvk_t instance, const void *cookie, tvk_error_t error, const tvk_get_resp_t *resp) {
    record("get", instance, cookie, error, resp);
}

// SetUp left a request outstanding, so the mode alone is what prevents the wait here. Success and
// failure codes both come back unchanged.
TEST_F(SyncTest, AsynchronousInstanceReturnsAtOnce) {
    tvk_behavior_set_syncmode(instance_, TVK_ASYNCHRONOUS);
    EXPECT_EQ(tvk_sync_return(instance_, TVK_SUCCESS), TVK_SUCCESS);
    EXPECT_EQ(tvk_sync_return(instance_, TVK_NETWORK_ERROR), TVK_NETWORK_ERROR);
    EXPECT_EQ(io_.run_calls, 0);
}

TEST_F(SyncTest, RequestThatWasNotQueuedReturnsItsCodeWithoutWaiting) {
    // Both modes are non-zero and would wait after a success code, so it is the failure code that
    // makes the call return early.
    for (int mode : {255, 1}) {
        tvk_behavior_set_syncmode(instance_, static_cast<tvk_syncmode_t>(mode));
        EXPECT_EQ(tvk_sync_return(instance_, TVK_CLIENT_TEMPORARY_FAILURE),
                  TVK_CLIENT_TEMPORARY_FAILURE);
    }
    EXPECT_EQ(io_.run_calls, 0);
    // A wait swaps the cookie for a record of the library; the early return must not have done so.
    EXPECT_EQ(tvk_get_cookie(instance_), &app_cookie);
}

// Runs the same two codes in both orders. NO_SUCH_KEY then SUCCESS must give SUCCESS, and SUCCESS
// then NO_SUCH_KEY must give NO_SUCH_KEY, so neither "the first code wins" nor "a failure wins"
// would pass.
TEST_F(SyncTest, ResultIsTheErrorOfTheLastCallback) {
    // Installed once for both passes: the second one relies on the first wait having put it back
    // in the table.
    tvk_set_get_callback(instance_, app_get);
    struct Case {
        tvk_error_t first, second;
    };
    for (const Case c : {Case{TVK_NO_SUCH_KEY, TVK_SUCCESS}, Case{TVK_SUCCESS, TVK_NO_SUCH_KEY}}) {
        // Any non-zero mode waits, not only TVK_SYNCHRONOUS.
        tvk_behavior_set_syncmode(instance_, static_cast<tvk_syncmode_t>(1));
        seen.clear();
        tvk_get_resp_t resp{};
        // Assigned again in each pass because it captures c and resp by reference, and both end
        // with the pass.
        io_.on_run = [&] {
            // Outside the callbacks the cookie holds the library's record.
            EXPECT_NE(tvk_get_cookie(instance_), &app_cookie);
            table().get(instance_, &command_cookie, c.first, &resp);
            EXPECT_FALSE(io_.stopped) << "a command is still outstanding";
            // Has to come before the second answer, since the wrapper decides whether to stop the
            // loop while it handles an answer.
            finish_work();
            table().get(instance_, &command_cookie, c.second, &resp);
            EXPECT_TRUE(io_.stopped) << "the last answer ends the wait";
        };
        EXPECT_EQ(tvk_sync_return(instance_, TVK_SUCCESS), c.second);
        ASSERT_EQ(seen.size(), 2u);
        for (const Seen &s : seen) {
            EXPECT_EQ(s.instance, instance_);
            EXPECT_EQ(s.cookie, &command_cookie);
            EXPECT_EQ(s.resp, &resp);
            EXPECT_EQ(s.instance_cookie, &app_cookie) << "callbacks see the application's cookie";
        }
        EXPECT_EQ(seen[0].error, c.first);
        EXPECT_EQ(seen[1].error, c.second);
        // Everything is back in place afterwards.
        EXPECT_EQ(tvk_get_cookie(instance_), &app_cookie);
        // The wrapper must be gone, or later answers would still go through it.
        EXPECT_EQ(instance_->callbacks.get, app_get);
        EXPECT_EQ(tvk_is_waiting(instance_), 0);
        // Puts back what finish_work removed; without it the second pass would have nothing to
        // wait for. The result 1 shows that it was really absent.
        ASSERT_EQ(hashset_add(instance_->http_requests, &queued_), 1);
    }
    EXPECT_EQ(io_.run_calls, 2);
}

// The loop is broken out of before an answer is delivered, so no wrapper has recorded a code and
// the wait reports success.
TEST_F(SyncTest, NoCallbackMeansSuccess) {
    io_.on_run = [&] { tvk_breakout(instance_); };
    EXPECT_EQ(tvk_sync_return(instance_, TVK_SUCCESS), TVK_SUCCESS);
    EXPECT_EQ(io_.run_calls, 1);
}

void replacement_get(tvk_t instance, const void *cookie, tvk_error_t error,
                     const tvk_get_resp_t *resp) {
    record("replacement", instance, cookie, error, resp);
}

void replacing_get(tvk_t instance, const void *cookie, tvk_error_t error,
                   const tvk_get_resp_t *resp) {
    record("get", instance, cookie, error, resp);
    // Made while a wait is in progress, so the library must keep this function as the
    // application's callback and not bring back the one it saved when the wait began.
    tvk_set_get_callback(instance, replacement_get);
    // Static so that the address stays valid after the callback returns; the test reads the cookie
    // back later.
    static int new_cookie;
    tvk_set_cookie(instance, &new_cookie);
}

TEST_F(SyncTest, ChangesMadeInsideACallbackSurvive) {
    tvk_set_get_callback(instance_, replacing_get);
    io_.on_run = [&] {
        table().get(instance_, &command_cookie, TVK_SUCCESS, nullptr);
        // The second answer of the same wait goes to the replacement.
        table().get(instance_, &command_cookie, TVK_KEY_EXISTS, nullptr);
    };
    // The code of the second answer, which shows that the replacement was wrapped as well: called
    // directly, it would have left the first answer's SUCCESS as the result.
    EXPECT_EQ(tvk_sync_return(instance_, TVK_SUCCESS), TVK_KEY_EXISTS);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].slot, "get");
    EXPECT_EQ(seen[1].slot, "replacement");
    EXPECT_EQ(instance_->callbacks.get, replacement_get);
    EXPECT_NE(tvk_get_cookie(instance_), &app_cookie);
    // new_cookie cannot be named from here. Instead, the cookie left after the wait must be the
    // one the second callback saw, and the line before shows it is not the old one.
    EXPECT_EQ(seen[1].instance_cookie, tvk_get_cookie(instance_));
}

void nesting_get(tvk_t instance, const void *cookie, tvk_error_t error,
                 const tvk_get_resp_t *resp) {
    record("get", instance, cookie, error, resp);
    // A synchronous operation issued inside a callback cannot wait.
    EXPECT_EQ(tvk_sync_return(instance, TVK_SUCCESS), TVK_SUCCESS);
    // The nested call must not have put a record of its own in the cookie.
    EXPECT_EQ(tvk_get_cookie(instance), &app_cookie);
    // While a callback runs, the table shows the application's own function and not the wrapper.
    EXPECT_EQ(instance->callbacks.get, nesting_get);
}

TEST_F(SyncTest, OperationInsideACallbackDoesNotWait) {
    tvk_set_get_callback(instance_, nesting_get);
    io_.on_run = [&] {
        table().get(instance_, &command_cookie, TVK_SUCCESS, nullptr);
        // The nested operation's answer arrives in the outer wait.
        table().get(instance_, &command_cookie, TVK_NO_SUCH_KEY, nullptr);
    };
    // Proves that the wrapper was back in the table for the second answer. Had nesting_get been
    // called directly, its code would not have been recorded.
    EXPECT_EQ(tvk_sync_return(instance_, TVK_SUCCESS), TVK_NO_SUCH_KEY);
    // A nested wait would have made this 2. The request is still outstanding when on_run returns,
    // yet the loop is not run again.
    EXPECT_EQ(io_.run_calls, 1);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(tvk_get_cookie(instance_), &app_cookie);
}

TEST_F(SyncTest, WrapperStopsTheWaitOnceNothingIsOutstanding) {
    tvk_set_get_callback(instance_, app_get);
    io_.on_run = [&] {
        finish_work();
        table().get(instance_, &command_cookie, TVK_SUCCESS, nullptr);
        EXPECT_TRUE(io_.stopped) << "the last answer ends the wait";
    };
    EXPECT_EQ(tvk_sync_return(instance_, TVK_SUCCESS), TVK_SUCCESS);
    EXPECT_EQ(io_.stop_calls, 1);
}

// Every wrapped slot: the application's callback receives exactly the
// arguments delivered, and the operation returns the slot's error argument.
TEST_F(SyncTest, EveryWrappedSlotRecordsItsErrorArgument) {
    // Just a recognisable address, compared but not followed. It is static so that the lambdas
    // below can use it without a capture, which they need to convert to plain function pointers.
    static tvk_http_request_t request = reinterpret_cast<tvk_http_request_t>(&command_cookie);
    struct Slot {
        const char *name;
        std::function<void(tvk_t)> install;  // the application's callback
        // Looks the slot up in the table at the time of the call, so during a wait it goes through
        // the wrapper.
        std::function<void(tvk_t, tvk_error_t)> deliver;
    };
    static const int resp = 0;  // stands for any response record
    const void *r = &resp;
    const std::vector<Slot> slots = {
        {"get", [](tvk_t i) { tvk_set_get_callback(i, app_get); },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.get(i, &command_cookie, e, static_cast<const tvk_get_resp_t *>(r));
         }},
        {"store",
         [](tvk_t i) {
             tvk_set_store_callback(
                 i, [](tvk_t in, const void *c, tvk_storage_t op, tvk_error_t e,
                       const tvk_store_resp_t *p) { record("store", in, c, e, p, op); });
         },
         [r](tvk_t i, tvk_error_t e) {
             // In this slot the operation stands before the error, so a wrapper that recorded the
             // wrong argument would return the operation instead.
             i->callbacks.store(i, &command_cookie, TVK_PREPEND, e,
                                static_cast<const tvk_store_resp_t *>(r));
         }},
        {"arithmetic",
         [](tvk_t i) {
             tvk_set_arithmetic_callback(
                 i, [](tvk_t in, const void *c, tvk_error_t e, const tvk_arithmetic_resp_t *p) {
                     record("arithmetic", in, c, e, p);
                 });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.arithmetic(i, &command_cookie, e,
                                     static_cast<const tvk_arithmetic_resp_t *>(r));
         }},
        {"observe",
         [](tvk_t i) {
             tvk_set_observe_callback(
                 i, [](tvk_t in, const void *c, tvk_error_t e, const tvk_observe_resp_t *p) {
                     record("observe", in, c, e, p);
                 });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.observe(i, &command_cookie, e,
                                  static_cast<const tvk_observe_resp_t *>(r));
         }},
        {"remove",
         [](tvk_t i) {
             tvk_set_remove_callback(
                 i, [](tvk_t in, const void *c, tvk_error_t e, const tvk_remove_resp_t *p) {
                     record("remove", in, c, e, p);
                 });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.remove(i, &command_cookie, e, static_cast<const tvk_remove_resp_t *>(r));
         }},
        {"stat",
         [](tvk_t i) {
             tvk_set_stat_callback(
                 i, [](tvk_t in, const void *c, tvk_error_t e, const tvk_server_stat_resp_t *p) {
                     record("stat", in, c, e, p);
                 });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.stat(i, &command_cookie, e,
                               static_cast<const tvk_server_stat_resp_t *>(r));
         }},
        {"version",
         [](tvk_t i) {
             tvk_set_version_callback(
                 i, [](tvk_t in, const void *c, tvk_error_t e, const tvk_server_version_resp_t *p) {
                     record("version", in, c, e, p);
                 });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.version(i, &command_cookie, e,
                                  static_cast<const tvk_server_version_resp_t *>(r));
         }},
        {"touch",
         [](tvk_t i) {
             tvk_set_touch_callback(
                 i, [](tvk_t in, const void *c, tvk_error_t e, const tvk_touch_resp_t *p) {
                     record("touch", in, c, e, p);
                 });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.touch(i, &command_cookie, e, static_cast<const tvk_touch_resp_t *>(r));
         }},
        {"flush",
         [](tvk_t i) {
             tvk_set_flush_callback(
                 i, [](tvk_t in, const void *c, tvk_error_t e, const tvk_flush_resp_t *p) {
                     record("flush", in, c, e, p);
                 });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.flush(i, &command_cookie, e, static_cast<const tvk_flush_resp_t *>(r));
         }},
        {"error",
         [](tvk_t i) {
             // This callback has no command cookie, so null is recorded in its place, and the
             // message pointer takes the place of the response.
             tvk_set_error_callback(i, [](tvk_t in, tvk_error_t e, const char *info) {
                 record("error", in, nullptr, e, info);
             });
         },
         [r](tvk_t i, tvk_error_t e) { i->callbacks.error(i, e, static_cast<const char *>(r)); }},
        {"http_complete",
         [](tvk_t i) {
             tvk_set_http_complete_callback(i, [](tvk_http_request_t q, tvk_t in, const void *c,
                                                  tvk_error_t e, const tvk_http_resp_t *p) {
                 // The handle comes before the instance in this signature and has no field in
                 // Seen, so it is compared here and only the outcome is kept.
                 record("http_complete", in, c, e, p, q == request ? 1 : 0);
             });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.http_complete(request, i, &command_cookie, e,
                                        static_cast<const tvk_http_resp_t *>(r));
         }},
        {"http_data",
         [](tvk_t i) {
             tvk_set_http_data_callback(i, [](tvk_http_request_t q, tvk_t in, const void *c,
                                              tvk_error_t e, const tvk_http_resp_t *p) {
                 record("http_data", in, c, e, p, q == request ? 1 : 0);
             });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.http_data(request, i, &command_cookie, e,
                                    static_cast<const tvk_http_resp_t *>(r));
         }},
        {"unlock",
         [](tvk_t i) {
             tvk_set_unlock_callback(
                 i, [](tvk_t in, const void *c, tvk_error_t e, const tvk_unlock_resp_t *p) {
                     record("unlock", in, c, e, p);
                 });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.unlock(i, &command_cookie, e, static_cast<const tvk_unlock_resp_t *>(r));
         }},
        {"verbosity",
         [](tvk_t i) {
             tvk_set_verbosity_callback(
                 i, [](tvk_t in, const void *c, tvk_error_t e, const tvk_verbosity_resp_t *p) {
                     record("verbosity", in, c, e, p);
                 });
         },
         [r](tvk_t i, tvk_error_t e) {
             i->callbacks.verbosity(i, &command_cookie, e,
                                    static_cast<const tvk_verbosity_resp_t *>(r));
         }},
    };
    // A row lost from the list would otherwise go unnoticed, as the loop would simply test fewer
    // slots.
    ASSERT_EQ(slots.size(), 14u) << "every slot but configuration";

    // Distinct codes per slot, so a wrapper that records a neighbouring
    // argument or another slot's result cannot pass.
    int code = TVK_AUTH_CONTINUE;
    // Callbacks installed in earlier passes stay in place, so a wrapper that forwards to one of
    // those slots is caught by the recorded name.
    for (const Slot &slot : slots) {
        SCOPED_TRACE(slot.name);
        seen.clear();
        slot.install(instance_);
        // Counts up by one per slot: get receives TVK_AUTH_CONTINUE, store that value plus 1, and
        // so on to verbosity with plus 13.
        const auto error = static_cast<tvk_error_t>(code++);
        // The queued request is not finished in this test, so the wrapper does not stop the loop
        // by itself and an explicit breakout is needed.
        io_.on_run = [&] {
            slot.deliver(instance_, error);
            tvk_breakout(instance_);
        };
        ASSERT_EQ(tvk_sync_return(instance_, TVK_SUCCESS), error);
        // Fatal, because seen[0] is read next.
        ASSERT_EQ(seen.size(), 1u);
        const Seen &s = seen[0];
        EXPECT_EQ(s.slot, slot.name);
        EXPECT_EQ(s.instance, instance_);
        EXPECT_EQ(s.error, error);
        EXPECT_EQ(s.resp, r);
        EXPECT_EQ(s.instance_cookie, &app_cookie);
        if (s.slot != "error") {
            EXPECT_EQ(s.cookie, &command_cookie);
        }
        if (s.slot == "store") {
            EXPECT_EQ(s.extra, TVK_PREPEND);
        }
        if (s.slot == "http_complete" || s.slot == "http_data") {
            EXPECT_EQ(s.extra, 1) << "the request handle is passed on";
        }
    }
}

void app_configuration(tvk_t instance, tvk_configuration_t config) {
    // Resp is spelled out because it cannot be deduced from nullptr. The callback has no error
    // argument, so TVK_SUCCESS only fills the field.
    record<void>("configuration", instance, nullptr, TVK_SUCCESS, nullptr, config);
}

TEST_F(SyncTest, ConfigurationSlotIsNotWrapped) {
    tvk_set_configuration_callback(instance_, app_configuration);
    tvk_set_get_callback(instance_, app_get);
    io_.on_run = [&] {
        EXPECT_EQ(table().configuration, app_configuration);
        EXPECT_NE(table().get, app_get) << "the other slots are wrapped";
        table().get(instance_, &command_cookie, TVK_NOT_STORED, nullptr);
        // Delivered after the get on purpose: if this slot did record a result, it would replace
        // TVK_NOT_STORED.
        table().configuration(instance_, TVK_CONFIGURATION_CHANGED);
        tvk_breakout(instance_);
    };
    // The configuration callback reports nothing, so the get's code stays.
    EXPECT_EQ(tvk_sync_return(instance_, TVK_SUCCESS), TVK_NOT_STORED);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].extra, TVK_CONFIGURATION_CHANGED);
}

TEST_F(SyncTest, ReportedErrorEndsTheWaitWithItsCode) {
    // The default error callback breaks out; the wrapper records the code.
    tvk_set_get_callback(instance_, app_get);
    // No error callback is installed, which leaves the default one in place. The outstanding
    // request keeps the get's answer from stopping the loop, so the stop seen at the end comes
    // from the error.
    io_.on_run = [&] {
        table().get(instance_, &command_cookie, TVK_SUCCESS, nullptr);
        ASSERT_FALSE(io_.stopped);
        tvk_raise_error(instance_, TVK_NETWORK_ERROR, "lost");
        EXPECT_TRUE(io_.stopped);
    };
    EXPECT_EQ(tvk_sync_return(instance_, TVK_SUCCESS), TVK_NETWORK_ERROR);
}

}  // namespace
