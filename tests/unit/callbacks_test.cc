/*
 * Checks how an instance keeps its callbacks and how raised errors reach them. The fixture creates
 * an instance over a fake I/O table before each test and destroys it afterwards. The setter tests
 * install empty functions that differ only by address, then compare what a setter returns, or what
 * the table holds, with what was there before. The error tests raise codes directly and read them
 * back from the instance, from a recording callback that appends to a shared vector, and from a
 * counter of the fake I/O.
 */
#include <tarvik/tarvik.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/instance.h"
#include "fake_io.h"

namespace {

using tvk::test::FakeIo;

// Two distinct functions of any callback type: marker<1> and marker<2>
// convert to whatever slot type they are assigned to.
template <int N, class... Args>
void marker(Args...) {}

class CallbackTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tvk_create_options_t options{};
        options.version = 0;
        options.v.v0.host = "127.0.0.1";
        options.v.v0.io = io_.table();
        // A fatal failure here keeps the test body from running, so the tests can use instance_
        // without checking it.
        ASSERT_EQ(tvk_create(&instance_, &options), TVK_SUCCESS);
    }
    void TearDown() override { tvk_destroy(instance_); }

    // The setter of one slot: null queries, a set returns what it replaced.
    template <class Callback>
    void check_slot(const char *name, Callback (*setter)(tvk_t, Callback)) {
        SCOPED_TRACE(name);
        const Callback first = marker<1>;
        const Callback second = marker<2>;
        const Callback initial = setter(instance_, nullptr);
        // A failed ASSERT returns from check_slot only, so the remaining slots are still checked.
        ASSERT_NE(initial, nullptr) << "every slot starts with a default";
        EXPECT_EQ(setter(instance_, nullptr), initial) << "a query changes nothing";
        // The slot goes from initial to first to second: each set returns the value before it, and
        // the query after it returns the new one.
        EXPECT_EQ(setter(instance_, first), initial);
        EXPECT_EQ(setter(instance_, nullptr), first);
        EXPECT_EQ(setter(instance_, second), first);
        EXPECT_EQ(setter(instance_, nullptr), second);
        EXPECT_EQ(setter(nullptr, first), nullptr) << "a null instance has no table";
    }

    FakeIo io_;
    tvk_t instance_ = nullptr;
};

TEST_F(CallbackTableTest, EverySetterQueriesAndReplaces) {
    check_slot("get", tvk_set_get_callback);
    check_slot("store", tvk_set_store_callback);
    check_slot("arithmetic", tvk_set_arithmetic_callback);
    check_slot("observe", tvk_set_observe_callback);
    check_slot("remove", tvk_set_remove_callback);
    check_slot("stat", tvk_set_stat_callback);
    check_slot("version", tvk_set_version_callback);
    check_slot("touch", tvk_set_touch_callback);
    check_slot("flush", tvk_set_flush_callback);
    check_slot("error", tvk_set_error_callback);
    check_slot("http_complete", tvk_set_http_complete_callback);
    check_slot("http_data", tvk_set_http_data_callback);
    check_slot("unlock", tvk_set_unlock_callback);
    check_slot("configuration", tvk_set_configuration_callback);
    check_slot("verbosity", tvk_set_verbosity_callback);
}

// Two setters sharing one slot could still pass the query-and-replace test, which looks at one
// setter at a time. This test therefore reads the table itself.
TEST_F(CallbackTableTest, EachSetterReachesItsOwnSlot) {
    // Installing a slot's callback through its setter must show in that
    // field of the table and nowhere else.
    const tvk_callbacks_t before = instance_->callbacks;
    const tvk_observe_callback observe = marker<3>;
    tvk_set_observe_callback(instance_, observe);
    const tvk_verbosity_callback verbosity = marker<3>;
    tvk_set_verbosity_callback(instance_, verbosity);
    const tvk_configuration_callback configuration = marker<3>;
    tvk_set_configuration_callback(instance_, configuration);
    EXPECT_EQ(instance_->callbacks.observe, observe);
    EXPECT_EQ(instance_->callbacks.verbosity, verbosity);
    EXPECT_EQ(instance_->callbacks.configuration, configuration);
    // Three slots that were not set serve as samples, compared with the copy taken before the
    // first set.
    EXPECT_EQ(instance_->callbacks.get, before.get);
    EXPECT_EQ(instance_->callbacks.unlock, before.unlock);
    EXPECT_EQ(instance_->callbacks.error, before.error);
}

// What the error callback saw.
struct ErrorReport {
    tvk_error_t error;
    std::string errinfo;
    // Tells a null text from an empty one, since both are stored as "" in errinfo.
    bool had_errinfo;
};
// At namespace scope because record_error is a plain function without a cookie. It outlives each
// test, so a test using it clears it first.
std::vector<ErrorReport> reports;

void record_error(tvk_t, tvk_error_t error, const char *errinfo) {
    reports.push_back({error, errinfo != nullptr ? errinfo : "", errinfo != nullptr});
}

TEST_F(CallbackTableTest, RaisedErrorsReachTheErrorCallback) {
    reports.clear();
    tvk_set_error_callback(instance_, record_error);

    EXPECT_EQ(tvk_raise_error(instance_, TVK_NETWORK_ERROR, "first"), TVK_NETWORK_ERROR);
    EXPECT_EQ(tvk_raise_error(instance_, TVK_UNKNOWN_HOST, nullptr), TVK_UNKNOWN_HOST);
    EXPECT_EQ(tvk_get_last_error(instance_), TVK_UNKNOWN_HOST) << "the latest report wins";
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].error, TVK_NETWORK_ERROR);
    EXPECT_EQ(reports[0].errinfo, "first");
    EXPECT_EQ(reports[1].error, TVK_UNKNOWN_HOST);
    EXPECT_FALSE(reports[1].had_errinfo);

    // Success clears the code without telling anybody.
    EXPECT_EQ(tvk_raise_error(instance_, TVK_SUCCESS, "ignored"), TVK_SUCCESS);
    EXPECT_EQ(tvk_get_last_error(instance_), TVK_SUCCESS);
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(CallbackTableTest, DefaultErrorCallbackOutsideAWaitOnlyRecords) {
    EXPECT_EQ(tvk_raise_error(instance_, TVK_TIMED_OUT, "x"), TVK_TIMED_OUT);
    EXPECT_EQ(tvk_get_last_error(instance_), TVK_TIMED_OUT);
    EXPECT_EQ(io_.stop_calls, 0) << "no loop runs, so none is stopped";
}

}  // namespace
