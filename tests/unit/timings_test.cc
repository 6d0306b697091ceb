/*
 * Tests the histogram of command delays at three levels: counting into a bare tvk_histogram_t, the
 * enable, record, report and disable calls on an instance, and the delays that the data path
 * records while it talks to scripted nodes. Results come back through a callback that receives one
 * bucket per call; a collector passed as the cookie gathers them into a list that the tests
 * compare. An instance reports only while timings are enabled, so the tests enable them before
 * reading. The data path tests cannot know exact delays, so they check how many were recorded and
 * the bounds they must lie within.
 */
#include <tarvik/instance.h>
#include <tarvik/timings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/instance.h"
#include "core/record_timing.h"
#include "datapath_fixture.h"
#include "fake_node.h"
#include "proto/protocol.h"
#include "util/alloc.h"

namespace {

// One bucket as the callback receives it. `total` is the count of this bucket, while `maxtotal` is
// the largest count in the whole report and so repeats in each entry. The defaulted comparison
// covers all five fields, which lets a test compare a whole list at once.
struct Report {
    tvk_timeunit_t unit;
    std::uint32_t min;
    std::uint32_t max;
    std::uint32_t total;
    std::uint32_t maxtotal;
    bool operator==(const Report &) const = default;
};

// Doubles as the cookie of a report. `instance` must be set to the instance that is asked before
// the call, because the callback compares the two; the null default suits a bare histogram, which
// is reported with a null instance.
struct Collector {
    tvk_t instance = nullptr;
    std::vector<Report> reports;
    static void collect(tvk_t instance, const void *cookie, tvk_timeunit_t unit, std::uint32_t min,
                        std::uint32_t max, std::uint32_t total, std::uint32_t maxtotal) {
        // The cookie travels as a pointer to const, but each collector passed here is a non-const
        // local, so writing through the cast pointer is well defined.
        auto *self = static_cast<Collector *>(const_cast<void *>(cookie));
        EXPECT_EQ(instance, self->instance);
        self->reports.push_back({unit, min, max, total, maxtotal});
    }
};

std::vector<Report> report_of(const tvk_histogram_t &histogram) {
    Collector collector;
    tvk_histogram_report(&histogram, nullptr, &collector, Collector::collect);
    return collector.reports;
}

// The delay in whole units of `unit`.
std::uint64_t in_unit(std::uint64_t nanoseconds, tvk_timeunit_t unit) {
    // Indexed by the enum value, so the table relies on the units being numbered from nanoseconds
    // as 0 up to seconds as 3.
    static const std::uint64_t divisors[] = {1, 1000, 1000000, 1000000000};
    // The division drops the remainder, as the buckets do: 19999 ns is 19 us and belongs to the
    // bucket from 10 to 19.
    return nanoseconds / divisors[unit];
}

TEST(TimingsHistogram, EachDelayLandsInTheBucketThatReportsItsRange) {
    struct Case {
        std::uint64_t nanoseconds;
        Report bucket;
    };
    // The cases sit on both sides of each change of unit. Within a unit the buckets are tens,
    // apart from the first one: 15000 ns is 15 us and falls in 10 to 19, 999999 ns is 999 us and
    // falls in 990 to 999. Seconds have a bucket each up to 9. From 10 s on everything shares one
    // last bucket, whose reported lower end is 9 and not 10.
    const Case cases[] = {
        {0, {TVK_TIMEUNIT_NSEC, 0, 999, 1, 1}},
        {999, {TVK_TIMEUNIT_NSEC, 0, 999, 1, 1}},
        // 1000 ns is 1 us: the nanosecond bucket reports 0 to 999.
        {1000, {TVK_TIMEUNIT_USEC, 1, 9, 1, 1}},
        {1001, {TVK_TIMEUNIT_USEC, 1, 9, 1, 1}},
        {15000, {TVK_TIMEUNIT_USEC, 10, 19, 1, 1}},
        {999999, {TVK_TIMEUNIT_USEC, 990, 999, 1, 1}},
        {1000000, {TVK_TIMEUNIT_MSEC, 1, 9, 1, 1}},
        {1000500, {TVK_TIMEUNIT_MSEC, 1, 9, 1, 1}},
        {999999999, {TVK_TIMEUNIT_MSEC, 990, 999, 1, 1}},
        {1000000000, {TVK_TIMEUNIT_SEC, 1, 1, 1, 1}},
        // Counting the scaled seconds s in sec[s] would report these one
        // second too high.
        {1500000000, {TVK_TIMEUNIT_SEC, 1, 1, 1, 1}},
        {2000000000, {TVK_TIMEUNIT_SEC, 2, 2, 1, 1}},
        {9999999999, {TVK_TIMEUNIT_SEC, 9, 9, 1, 1}},
        {10000000000, {TVK_TIMEUNIT_SEC, 9, 99999, 1, 1}},
        {2000000000000, {TVK_TIMEUNIT_SEC, 9, 99999, 1, 1}},
    };
    for (const auto &c : cases) {
        // A new histogram for each case keeps both counts at 1 and leaves a single bucket to
        // report.
        tvk_histogram_t histogram{};
        tvk_histogram_count(&histogram, c.nanoseconds);
        const std::vector<Report> reports = report_of(histogram);
        // Must stop the test on failure, since the next line reads the first element.
        ASSERT_EQ(reports.size(), 1u) << c.nanoseconds << " ns";
        EXPECT_EQ(reports[0], c.bucket) << c.nanoseconds << " ns";
    }
}

TEST(TimingsHistogram, ReportedRangesContainEveryDelayCounted) {
    // Boundaries of every decade and random delays spread over the whole
    // range up to 99999 seconds.
    std::vector<std::uint64_t> delays;
    // The first round gives 0, 1, 2, 9 and 10 ns. The last power is 10^13, so the longest delay is
    // 9 * 10^13 + 1 ns, just over 90000 s and still below the 99999 s that the last bucket reports
    // as its end.
    for (std::uint64_t power = 1; power <= 10000000000000ull; power *= 10) {
        for (std::uint64_t delay : {power - 1, power, power + 1, 9 * power, 9 * power + 1}) {
            delays.push_back(delay);
        }
    }
    // The constant seed repeats the same sequence on each run, so a failing delay can be
    // reproduced.
    std::mt19937_64 random(20240611);
    // Drawing the exponent instead of the delay gives each decade about the same share; uniform
    // delays would nearly all fall in the longest one. The top, 10^13.9 ns, is about 79000 s and
    // stays within the reported range.
    std::uniform_real_distribution<double> exponent(0.0, 13.9);
    for (int i = 0; i < 5000; ++i) {
        delays.push_back(static_cast<std::uint64_t>(std::pow(10.0, exponent(random))));
    }
    for (std::uint64_t delay : delays) {
        tvk_histogram_t histogram{};
        tvk_histogram_count(&histogram, delay);
        const std::vector<Report> reports = report_of(histogram);
        ASSERT_EQ(reports.size(), 1u) << delay;
        const Report &r = reports[0];
        // The delay is cut to the unit the bucket reports, because its ends are whole units: 1001
        // ns becomes 1 us, inside 1 to 9.
        const std::uint64_t value = in_unit(delay, r.unit);
        EXPECT_LE(r.min, value) << delay << " ns";
        EXPECT_GE(r.max, value) << delay << " ns";
    }
}

TEST(TimingsHistogram, ReportsInOrderWithTheLargestCountEverywhere) {
    tvk_histogram_t histogram{};
    // Counted out of order on purpose, since the report must sort by bucket and not by arrival.
    // 15000, 12000 and 19999 ns all fall in 10 to 19 us, which makes 3 the largest count and thus
    // the last field of each entry.
    for (std::uint64_t delay : {2500000000ull, 15000ull, 12000ull, 19999ull, 500ull}) {
        tvk_histogram_count(&histogram, delay);
    }
    const std::vector<Report> expected = {
        {TVK_TIMEUNIT_NSEC, 0, 999, 1, 3},
        {TVK_TIMEUNIT_USEC, 10, 19, 3, 3},
        {TVK_TIMEUNIT_SEC, 2, 2, 1, 3},
    };
    EXPECT_EQ(report_of(histogram), expected);
}

TEST(TimingsHistogram, EmptyHistogramReportsNothing) {
    tvk_histogram_t histogram{};
    EXPECT_TRUE(report_of(histogram).empty());
}

// Gives each test its own instance with timings still off, so no counts carry over from one test
// to the next.
class Timings : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(tvk_create(&instance_, nullptr), TVK_SUCCESS); }
    void TearDown() override { tvk_destroy(instance_); }

    // Usable only while timings are enabled, as it expects the report to succeed. An empty list
    // therefore means an enabled histogram without counts, not a refused call.
    std::vector<Report> reports() {
        Collector collector;
        collector.instance = instance_;
        EXPECT_EQ(tvk_get_timings(instance_, &collector, Collector::collect), TVK_SUCCESS);
        return collector.reports;
    }

    tvk_t instance_ = nullptr;
};

TEST_F(Timings, OffUntilEnabledAndRecordsNothingWhileOff) {
    Collector collector;
    EXPECT_EQ(tvk_get_timings(instance_, &collector, Collector::collect), TVK_NO_SUCH_KEY);
    EXPECT_EQ(tvk_disable_timings(instance_), TVK_NO_SUCH_KEY);
    // Recorded before enabling, so it must be lost; the empty report right after enabling shows
    // that it was not kept for later.
    tvk_record_timing(instance_, nullptr, 15000, 0);

    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    EXPECT_TRUE(reports().empty());
    tvk_record_timing(instance_, nullptr, 15000, 0);
    EXPECT_EQ(reports(), (std::vector<Report>{{TVK_TIMEUNIT_USEC, 10, 19, 1, 1}}));

    ASSERT_EQ(tvk_disable_timings(instance_), TVK_SUCCESS);
    tvk_record_timing(instance_, nullptr, 15000, 0);
    EXPECT_EQ(tvk_get_timings(instance_, &collector, Collector::collect), TVK_NO_SUCH_KEY);
    // The same collector went to both refused calls, so its empty list shows that neither of them
    // ran the callback.
    EXPECT_TRUE(collector.reports.empty());
}

TEST_F(Timings, EnablingTwiceKeepsTheCounts) {
    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    // 1.5 ms and 1.6 ms both fall in the bucket from 1 to 9 ms. The differing last arguments do
    // not split the count: one bucket holds both.
    tvk_record_timing(instance_, nullptr, 1500000, 0x00);
    tvk_record_timing(instance_, nullptr, 1600000, 0x01);
    // The second enabling is answered with an error code, yet the histogram in use stays in place
    // with its two counts.
    EXPECT_EQ(tvk_enable_timings(instance_), TVK_KEY_EXISTS);
    EXPECT_EQ(reports(), (std::vector<Report>{{TVK_TIMEUNIT_MSEC, 1, 9, 2, 2}}));
}

TEST_F(Timings, EnablingAfterDisablingStartsEmpty) {
    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    tvk_record_timing(instance_, nullptr, 42, 0);
    ASSERT_EQ(tvk_disable_timings(instance_), TVK_SUCCESS);
    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    EXPECT_TRUE(reports().empty());
}

TEST_F(Timings, CallbackMayDisableTimingsWhileTheReportRuns) {
    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    for (std::uint64_t delay : {500ull, 15000ull, 15000ull, 2000000ull}) {
        tvk_record_timing(instance_, nullptr, delay, 0);
    }
    // Has its own callback because it must act on the instance in the middle of a report, where
    // Collector only gathers.
    struct Disabler {
        tvk_t instance;
        std::vector<Report> reports;
        static void collect(tvk_t instance, const void *cookie, tvk_timeunit_t unit,
                            std::uint32_t min, std::uint32_t max, std::uint32_t total,
                            std::uint32_t maxtotal) {
            auto *self = static_cast<Disabler *>(const_cast<void *>(cookie));
            // The empty list marks the first call, so the bucket is appended only after this
            // check. Disabling again on a later call would return TVK_NO_SUCH_KEY and fail the
            // expectation.
            if (self->reports.empty()) {
                // Releases the histogram that the report is walking.
                EXPECT_EQ(tvk_disable_timings(instance), TVK_SUCCESS);
            }
            self->reports.push_back({unit, min, max, total, maxtotal});
        }
    } disabler{instance_, {}};
    // The report succeeds and delivers all three buckets although timings go off during the first
    // callback. The totals also keep their values from before the disabling.
    EXPECT_EQ(tvk_get_timings(instance_, &disabler, Disabler::collect), TVK_SUCCESS);
    const std::vector<Report> expected = {
        {TVK_TIMEUNIT_NSEC, 0, 999, 1, 2},
        {TVK_TIMEUNIT_USEC, 10, 19, 2, 2},
        {TVK_TIMEUNIT_MSEC, 1, 9, 1, 2},
    };
    EXPECT_EQ(disabler.reports, expected);
    EXPECT_EQ(tvk_get_timings(instance_, &disabler, Disabler::collect), TVK_NO_SUCH_KEY);
}

TEST_F(Timings, BadArgumentsAndAllocationFailure) {
    EXPECT_EQ(tvk_enable_timings(nullptr), TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(tvk_disable_timings(nullptr), TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(tvk_get_timings(nullptr, nullptr, Collector::collect), TVK_INVALID_ARGUMENTS);

    // Injects an allocation failure into the enabling; the call with 0 below ends the injection
    // before the enabling that has to succeed.
    tvk::mem_fail_after(1);
    EXPECT_EQ(tvk_enable_timings(instance_), TVK_CLIENT_OUT_OF_MEMORY);
    tvk::mem_fail_after(0);
    // The failed enabling must leave timings off, not half on.
    EXPECT_EQ(tvk_disable_timings(instance_), TVK_NO_SUCH_KEY);

    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    // Timings are on here, so the refusal can only come from the arguments and not from the lack
    // of a histogram.
    EXPECT_EQ(tvk_get_timings(instance_, nullptr, nullptr), TVK_INVALID_ARGUMENTS);
}

// ---------------------------------------------------------------------------
// Delays recorded by the data path, against a scripted node.

using namespace std::chrono_literals;
using tvk::test::DatapathInstance;
using tvk::test::FakeNode;
using tvk::test::NodePacket;
using tvk::test::NodeReply;
using tvk::test::Request;
using tvk::test::vbucket_map_json;

// The delays, in nanoseconds, that one reported bucket stands for.
struct Range {
    // Both ends belong to the range.
    std::uint64_t low;
    std::uint64_t high;
};

// One range per recorded delay, shortest first (the report's own order).
std::vector<Range> recorded(tvk_t instance) {
    static const std::uint64_t unit_ns[] = {1, 1000, 1000000, 1000000000};
    Collector collector;
    collector.instance = instance;
    EXPECT_EQ(tvk_get_timings(instance, &collector, Collector::collect), TVK_SUCCESS);
    std::vector<Range> ranges;
    for (const Report &r : collector.reports) {
        const std::uint64_t unit = unit_ns[r.unit];
        // A bucket knows only how many delays it holds, so its range is repeated that many times;
        // the size of the result is then the number of delays recorded.
        for (std::uint32_t i = 0; i < r.total; ++i) {
            // The upper end runs to the last nanosecond before the next unit: 10 to 19 us becomes
            // 10000 to 19999 ns, where 19 * 1000 would cut off delays such as 19500 ns. The 1ull
            // makes the addition 64 bits wide.
            ranges.push_back({r.min * unit, (r.max + 1ull) * unit - 1});
        }
    }
    return ranges;
}

// Milliseconds and seconds convert to the parameter's type implicitly and without loss, so callers
// pass any of them.
constexpr std::uint64_t ns(std::chrono::nanoseconds delay) {
    return static_cast<std::uint64_t>(delay.count());
}

// Builds a successful get answer, whose four extra bytes are the item's flags, here zero.
NodeReply found(const NodePacket &request) {
    return {{FakeNode::answer(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, FakeNode::be32(0), {},
                              "value")}};
}

TEST(TimingsOfCommands, EachAnswerCountsItsDelayFromTheQueueing) {
    // The node holds every answer back for 30 ms, one after the other, so the
    // k-th answer cannot be read before k * 30 ms have passed since the
    // commands were queued.
    constexpr auto kStall = 30ms;
    FakeNode node;
    node.set_script([&](const NodePacket &request, std::size_t) {
        std::this_thread::sleep_for(kStall);
        return found(request);
    });
    DatapathInstance dp(vbucket_map_json({node.authority()}));
    ASSERT_EQ(tvk_enable_timings(dp.get()), TVK_SUCCESS);
    int cookies[3];
    // All three are queued before the wait, so their delays start at nearly the same moment and
    // grow with the place in the line.
    for (int i = 0; i < 3; ++i) {
        dp.get("key" + std::to_string(i), &cookies[i]);
    }
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    for (const int &cookie : cookies) {
        const auto calls = dp.calls_for(&cookie);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].error, TVK_SUCCESS);
    }
    const std::vector<Range> ranges = recorded(dp.get());
    ASSERT_EQ(ranges.size(), 3u);
    // Ranges come shortest first, so index i belongs to answer i + 1. Only the bucket is known,
    // hence the upper end is held against the lower bound: 61 ms is reported as 60 to 69 ms and
    // its upper end passes 60 ms. The limit of 9 s matches the start of the last bucket, so any
    // delay of 10 s or more fails.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_GE(ranges[i].high, ns(kStall * (i + 1))) << "delay " << i;
        // A start time taken from the wrong place shows as a delay of hours.
        EXPECT_LT(ranges[i].low, ns(9s)) << "delay " << i;
    }
}

TEST(TimingsOfCommands, OneDelayPerCommandWhateverEndsIt) {
    // Quiet gets that the node passes over, a statistics request answered by
    // several packets, a get that the first node sends on to the second
    // (NOT_MY_VBUCKET) and gets that time out: each counts exactly once.
    FakeNode first;
    FakeNode second;
    first.set_script([](const NodePacket &request, std::size_t) -> NodeReply {
        switch (request.opcode) {
            case PROTOCOL_BINARY_CMD_GETQ:
                return {};  // a miss: no answer
            case PROTOCOL_BINARY_CMD_STAT: {
                NodeReply reply;
                for (const char *name : {"pid", "uptime", "version"}) {
                    reply.pieces.push_back(
                        FakeNode::answer(request, PROTOCOL_BINARY_RESPONSE_SUCCESS, {}, name, "1"));
                }
                // A statistics answer without key and value closes the sequence.
                reply.pieces.push_back(FakeNode::answer(request, PROTOCOL_BINARY_RESPONSE_SUCCESS));
                return reply;
            }
            default:
                if (request.key == "elsewhere") {
                    return {{FakeNode::answer(request, PROTOCOL_BINARY_RESPONSE_NOT_MY_VBUCKET)}};
                }
                return found(request);
        }
    });
    second.set_script([](const NodePacket &request, std::size_t) { return found(request); });
    DatapathInstance dp(vbucket_map_json({first.authority(), second.authority()}));
    ASSERT_EQ(tvk_enable_timings(dp.get()), TVK_SUCCESS);

    // Every key below must belong to the first node.
    const std::vector<std::string> keys = [&] {
        std::vector<std::string> found_keys;
        for (int i = 0; found_keys.size() < 4; ++i) {
            std::string key = "k" + std::to_string(i);
            if (dp.master_of(key) == 0) {
                found_keys.push_back(key);
            }
        }
        return found_keys;
    }();
    int quiet[3];
    for (int i = 0; i < 3; ++i) {
        Request request;
        request.opcode = PROTOCOL_BINARY_CMD_GETQ;
        request.key = keys[static_cast<std::size_t>(i)];
        dp.queue(request, &quiet[i]);
    }
    int plain = 0;
    // A quiet miss brings no packet, so only a later answer on the same connection can show that
    // the node passed it over. This get, queued behind the quiet ones, supplies that answer.
    dp.get(keys[3], &plain);
    int stats = 0;
    Request stat;
    stat.opcode = PROTOCOL_BINARY_CMD_STAT;
    stat.server = 0;
    stat.vbucket = 0;
    dp.queue(stat, &stats, 4);  // three statistics and the closing call
    // Sent to the first node whatever its key maps to; that node refuses it.
    int moved = 0;
    Request elsewhere;
    elsewhere.opcode = PROTOCOL_BINARY_CMD_GET;
    elsewhere.key = "elsewhere";
    elsewhere.server = 0;
    dp.queue(elsewhere, &moved);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);

    for (const int &cookie : quiet) {
        ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
        EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_NO_SUCH_KEY);
    }
    ASSERT_EQ(dp.calls_for(&moved).size(), 1u);
    EXPECT_EQ(dp.calls_for(&moved)[0].error, TVK_SUCCESS);
    // The moved get is the only request meant for the second node, so one request there shows that
    // it was sent on exactly once.
    EXPECT_EQ(second.received().size(), 1u);
    // 3 quiet gets, the plain get, the statistics and the moved get.
    EXPECT_EQ(recorded(dp.get()).size(), 6u);
}

TEST(TimingsOfCommands, CommandsFailedByTheOperationTimeoutCountTheirWait) {
    FakeNode node;  // answers nothing
    DatapathInstance dp(vbucket_map_json({node.authority()}));
    constexpr auto kTimeout = 30ms;
    // The timeout is given in microseconds; dividing the durations yields the plain number 30000.
    tvk_set_timeout(dp.get(), static_cast<std::uint32_t>(kTimeout / 1us));
    ASSERT_EQ(tvk_enable_timings(dp.get()), TVK_SUCCESS);
    int cookies[2];
    dp.get("a", &cookies[0]);
    dp.get("b", &cookies[1]);
    dp.wait();
    for (const int &cookie : cookies) {
        ASSERT_EQ(dp.calls_for(&cookie).size(), 1u);
        EXPECT_EQ(dp.calls_for(&cookie)[0].error, TVK_TIMED_OUT);
    }
    const std::vector<Range> ranges = recorded(dp.get());
    ASSERT_EQ(ranges.size(), 2u);
    for (const Range &range : ranges) {
        // The wait lasts at least the timeout, so a delay counted from the queueing lies in the
        // bucket from 30 to 39 ms or a later one.
        EXPECT_GE(range.high, ns(kTimeout));
        EXPECT_LT(range.low, ns(9s));
    }
}

TEST(TimingsOfCommands, DisabledTimingsRecordNothing) {
    // Answers and a failed connection while timings are off leave no trace in
    // the histogram of a later enabling.
    FakeNode node;
    node.set_script([](const NodePacket &request, std::size_t) {
        // The reply has no pieces and closes the connection, so this command fails instead of
        // being answered.
        if (request.key == "hang up") {
            NodeReply reply;
            reply.close_after = true;
            return reply;
        }
        return found(request);
    });
    DatapathInstance dp(vbucket_map_json({node.authority()}));
    ASSERT_EQ(tvk_enable_timings(dp.get()), TVK_SUCCESS);
    int before = 0;
    dp.get("before", &before);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    // Shows that recording worked before the disabling, so the empty histogram further down is not
    // empty for lack of recording.
    EXPECT_EQ(recorded(dp.get()).size(), 1u);

    ASSERT_EQ(tvk_disable_timings(dp.get()), TVK_SUCCESS);
    int off[3];
    dp.get("off", &off[0]);
    dp.get("also off", &off[1]);
    dp.get("hang up", &off[2]);
    dp.wait();
    ASSERT_EQ(dp.calls_for(&off[2]).size(), 1u);
    EXPECT_EQ(dp.calls_for(&off[2])[0].error, TVK_NETWORK_ERROR);
    Collector collector;
    EXPECT_EQ(tvk_get_timings(dp.get(), &collector, Collector::collect), TVK_NO_SUCH_KEY);

    ASSERT_EQ(tvk_enable_timings(dp.get()), TVK_SUCCESS);
    // Empty means that neither the delay of the first enabling nor the three commands run while
    // off have survived.
    EXPECT_TRUE(recorded(dp.get()).empty());
    int after = 0;
    dp.get("after", &after);
    EXPECT_EQ(dp.wait(), TVK_SUCCESS);
    // A count of one proves that recording has resumed and that only the newest command is in the
    // histogram.
    EXPECT_EQ(recorded(dp.get()).size(), 1u);
}

}  // namespace
