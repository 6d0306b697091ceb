#include <tarvik/instance.h>
#include <tarvik/timings.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "alloc.h"
#include "instance.h"
#include "timings.h"

namespace {

struct Report {
    tvk_timeunit_t unit;
    std::uint32_t min;
    std::uint32_t max;
    std::uint32_t total;
    std::uint32_t maxtotal;
    bool operator==(const Report &) const = default;
};

struct Collector {
    tvk_t instance = nullptr;
    std::vector<Report> reports;
    static void collect(tvk_t instance, const void *cookie, tvk_timeunit_t unit, std::uint32_t min,
                        std::uint32_t max, std::uint32_t total, std::uint32_t maxtotal) {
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
    static const std::uint64_t divisors[] = {1, 1000, 1000000, 1000000000};
    return nanoseconds / divisors[unit];
}

TEST(TimingsHistogram, EachDelayLandsInTheBucketThatReportsItsRange) {
    struct Case {
        std::uint64_t nanoseconds;
        Report bucket;
    };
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
        tvk_histogram_t histogram{};
        tvk_histogram_count(&histogram, c.nanoseconds);
        const std::vector<Report> reports = report_of(histogram);
        ASSERT_EQ(reports.size(), 1u) << c.nanoseconds << " ns";
        EXPECT_EQ(reports[0], c.bucket) << c.nanoseconds << " ns";
    }
}

TEST(TimingsHistogram, ReportedRangesContainEveryDelayCounted) {
    // Boundaries of every decade and random delays spread over the whole
    // range up to 99999 seconds.
    std::vector<std::uint64_t> delays;
    for (std::uint64_t power = 1; power <= 10000000000000ull; power *= 10) {
        for (std::uint64_t delay : {power - 1, power, power + 1, 9 * power, 9 * power + 1}) {
            delays.push_back(delay);
        }
    }
    std::mt19937_64 random(20240611);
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
        const std::uint64_t value = in_unit(delay, r.unit);
        EXPECT_LE(r.min, value) << delay << " ns";
        EXPECT_GE(r.max, value) << delay << " ns";
    }
}

TEST(TimingsHistogram, ReportsInOrderWithTheLargestCountEverywhere) {
    tvk_histogram_t histogram{};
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

class Timings : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(tvk_create(&instance_, nullptr), TVK_SUCCESS); }
    void TearDown() override { tvk_destroy(instance_); }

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
    tvk_record_timing(instance_, 15000, 0);

    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    EXPECT_TRUE(reports().empty());
    tvk_record_timing(instance_, 15000, 0);
    EXPECT_EQ(reports(), (std::vector<Report>{{TVK_TIMEUNIT_USEC, 10, 19, 1, 1}}));

    ASSERT_EQ(tvk_disable_timings(instance_), TVK_SUCCESS);
    tvk_record_timing(instance_, 15000, 0);
    EXPECT_EQ(tvk_get_timings(instance_, &collector, Collector::collect), TVK_NO_SUCH_KEY);
    EXPECT_TRUE(collector.reports.empty());
}

TEST_F(Timings, EnablingTwiceKeepsTheCounts) {
    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    tvk_record_timing(instance_, 1500000, 0x00);
    tvk_record_timing(instance_, 1600000, 0x01);
    EXPECT_EQ(tvk_enable_timings(instance_), TVK_KEY_EXISTS);
    EXPECT_EQ(reports(), (std::vector<Report>{{TVK_TIMEUNIT_MSEC, 1, 9, 2, 2}}));
}

TEST_F(Timings, EnablingAfterDisablingStartsEmpty) {
    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    tvk_record_timing(instance_, 42, 0);
    ASSERT_EQ(tvk_disable_timings(instance_), TVK_SUCCESS);
    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    EXPECT_TRUE(reports().empty());
}

TEST_F(Timings, BadArgumentsAndAllocationFailure) {
    EXPECT_EQ(tvk_enable_timings(nullptr), TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(tvk_disable_timings(nullptr), TVK_INVALID_ARGUMENTS);
    EXPECT_EQ(tvk_get_timings(nullptr, nullptr, Collector::collect), TVK_INVALID_ARGUMENTS);

    tvk::mem_fail_after(1);
    EXPECT_EQ(tvk_enable_timings(instance_), TVK_CLIENT_OUT_OF_MEMORY);
    tvk::mem_fail_after(0);
    EXPECT_EQ(tvk_disable_timings(instance_), TVK_NO_SUCH_KEY);

    ASSERT_EQ(tvk_enable_timings(instance_), TVK_SUCCESS);
    EXPECT_EQ(tvk_get_timings(instance_, nullptr, nullptr), TVK_INVALID_ARGUMENTS);
}

}  // namespace
