// SPDX-License-Identifier: GPL-3.0-or-later
// Which conversion a result is, from when DRDY was seen: the count of
// conversions replaced unread between two reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "record_timeline.h"

namespace {

constexpr double kPeriod = 100000; // ns: 10,000 SPS, so that the cases read as periods

struct Sighting {
    const char* name;
    int64_t at;
    std::optional<int64_t> highAt;
    uint64_t periods; // 1: none replaced unread
    // Whether the result seen is certain: then it came before it was seen;
    // otherwise a read waits for it.
    bool certain = true;
};

class TimelineAfterATightRead : public ::testing::TestWithParam<Sighting> {};

// The last result completed between 0 and 1 us; the next ones follow every
// 100 us.
TEST_P(TimelineAfterATightRead, CountsThePeriodsToTheResultSeen)
{
    rec::Timeline t(kPeriod);
    t.anchor(0, 1000);
    const Sighting& s = GetParam();
    EXPECT_EQ(t.advance(s.at, s.highAt, false), s.periods);
    // The result read is placed within a period before it was seen.
    if (s.certain) {
        EXPECT_LE(t.hi(), s.at);
    }
    EXPECT_GE(t.lo(), s.at - (int64_t)kPeriod);
}

INSTANTIATE_TEST_SUITE_P(Table, TimelineAfterATightRead,
                         ::testing::Values(Sighting{"NextOnTime", 100500, 99500, 1},
                                           // Seen late in the period: still the next one (a rounded time
                                           // difference says 2).
                                           Sighting{"NextSeenLate", 199000, std::nullopt, 1},
                                           Sighting{"OneReplaced", 230000, std::nullopt, 2},
                                           Sighting{"OneReplacedSeenLate", 299500, std::nullopt, 2},
                                           // DRDY caught high in the pulse before the third result: the first
                                           // two were replaced unread.
                                           Sighting{"HighInThePulse", 300100, 299800, 3},
                                           // Too long unseen for the crystal's tolerance to tell: the
                                           // nearest.
                                           Sighting{"LongStall", 4500050000, std::nullopt, 45000, false}),
                         [](const ::testing::TestParamInfo<Sighting>& i) { return i.param.name; });

// Seen within the span where the next completion may lie: whether it had
// come cannot be told, and a read begun at once may get the result before
// it and meet the completion. It is taken as come, and placed so that a
// read waits until it surely has.
TEST(Timeline, SeenAtACompletionWaitsForIt)
{
    for (const int64_t at : {200100, 200500, 200900}) {
        rec::Timeline t(kPeriod);
        t.anchor(0, 1000);
        EXPECT_EQ(t.advance(at, std::nullopt, false), 2u) << at;
        EXPECT_GE(t.hi(), 201000) << at;
        EXPECT_LE(t.lo(), 200000) << at;
        // The next sighting, tight, finds the one after it.
        EXPECT_EQ(t.advance(300600, 300100, false), 1u) << at;
    }
}

// DRDY high all along past the next result's time: the converter made none,
// and however long it stayed quiet, nothing was lost.
TEST(Timeline, QuietConverterLosesNothing)
{
    rec::Timeline t(kPeriod);
    t.anchor(0, 1000);
    // High in the pulse before the next result, or just before it: running.
    EXPECT_FALSE(t.quiet(97000, 99500));
    EXPECT_FALSE(t.quiet(90000, 120000));
    EXPECT_TRUE(t.quiet(90000, 140000));
    EXPECT_EQ(t.advance(150000000, 149999000, true), 1u);
    EXPECT_EQ(t.advance(150100200, 150099500, false), 1u);
}

// A converter whose crystal runs 100 ppm slow: its own period, learnt from
// the results seen, keeps the count exact across a long gap.
TEST(Timeline, LearnsTheConvertersPeriod)
{
    const double real = kPeriod * 1.0001;
    rec::Timeline t(kPeriod);
    t.anchor(0, 500);
    int64_t k = 0;
    for (; k < 5000; ++k) {
        const int64_t due = (int64_t)((double)(k + 1) * real);
        ASSERT_EQ(t.advance(due + 300, due - 200, false), 1u) << k;
    }
    EXPECT_NEAR(t.periodNs(), real, 1.0);
    const int64_t after = (int64_t)((double)(k + 100000) * real) + 40000;
    EXPECT_EQ(t.advance(after, std::nullopt, false), 100000u);
    const int64_t next = (int64_t)((double)(k + 100001) * real);
    EXPECT_EQ(t.advance(next + 300, next - 200, false), 1u);
}

} // namespace
