// SPDX-License-Identifier: GPL-3.0-or-later
// Which conversion a result is, from when DRDY was seen: the count of
// conversions replaced unread between two reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "record_timeline.h"

namespace {

constexpr double kPeriod = 1000; // ns, so that the cases read as periods

struct Sighting {
    const char* name;
    int64_t at;
    std::optional<int64_t> highAt;
    uint64_t periods; // 1: none replaced unread
};

class TimelineAfterATightRead : public ::testing::TestWithParam<Sighting> {};

// The last result completed between 0 and 10 ns; the next ones follow every
// 1000 ns.
TEST_P(TimelineAfterATightRead, CountsThePeriodsToTheResultSeen)
{
    rec::Timeline t(kPeriod);
    t.anchor(0, 10);
    const Sighting& s = GetParam();
    EXPECT_EQ(t.advance(s.at, s.highAt, false), s.periods);
    // The result read is placed within a period before it was seen.
    EXPECT_LE(t.hi(), s.at);
    EXPECT_GE(t.lo(), s.at - (int64_t)kPeriod);
}

INSTANTIATE_TEST_SUITE_P(Table, TimelineAfterATightRead,
                         ::testing::Values(Sighting{"NextOnTime", 1005, 995, 1},
                                           // Seen late in the period: still the next one (a rounded time
                                           // difference says 2).
                                           Sighting{"NextSeenLate", 1990, std::nullopt, 1},
                                           Sighting{"OneReplaced", 2300, std::nullopt, 2},
                                           Sighting{"OneReplacedSeenLate", 2995, std::nullopt, 2},
                                           // DRDY caught high in the pulse before the third result: the first
                                           // two were replaced unread.
                                           Sighting{"HighInThePulse", 3001, 2998, 3},
                                           Sighting{"LongStall", 45000500, std::nullopt, 45000}),
                         [](const ::testing::TestParamInfo<Sighting>& i) { return i.param.name; });

// DRDY high all along past the next result's time: the converter made none,
// and however long it stayed quiet, nothing was lost.
TEST(Timeline, QuietConverterLosesNothing)
{
    rec::Timeline t(kPeriod);
    t.anchor(0, 10);
    EXPECT_FALSE(t.quiet(900, 1400));
    EXPECT_TRUE(t.quiet(900, 1600));
    EXPECT_EQ(t.advance(1500000, 1499990, true), 1u);
    EXPECT_EQ(t.advance(1501002, 1500995, false), 1u);
}

// A converter whose crystal runs 100 ppm slow: its own period, learnt from
// the results seen, keeps the count exact across a long gap.
TEST(Timeline, LearnsTheConvertersPeriod)
{
    const double real = kPeriod * 1.0001;
    rec::Timeline t(kPeriod);
    t.anchor(0, 5);
    int64_t k = 0;
    for (; k < 5000; ++k) {
        const int64_t due = (int64_t)((double)(k + 1) * real);
        ASSERT_EQ(t.advance(due + 3, due - 2, false), 1u) << k;
    }
    EXPECT_NEAR(t.periodNs(), real, 0.01);
    const int64_t after = (int64_t)((double)(k + 100000) * real) + 400;
    EXPECT_EQ(t.advance(after, std::nullopt, false), 100000u);
    const int64_t next = (int64_t)((double)(k + 100001) * real);
    EXPECT_EQ(t.advance(next + 3, next - 2, false), 1u);
}

} // namespace
