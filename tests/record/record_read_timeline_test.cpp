// SPDX-License-Identifier: GPL-3.0-or-later
// Which conversion a result is, from two bracketed updates: the count of
// periods between them, exact only where a single number fits.
#include <gtest/gtest.h>

#include <cstdint>

#include "record_timeline.h"

namespace {

constexpr double kPeriod = 100000; // ns: 10,000 SPS, so that the cases read as periods

struct Case {
    const char* name;
    rec::Timeline::Bracket next; // the update after `after`, by `by`
    uint64_t least, most, nearest;
};

class TimelineFromATightBracket : public ::testing::TestWithParam<Case> {};

// The update counted last came within (0, 1 us]; the next ones follow every
// 100 us on the converter's clock, which may be 100 ppm off the host's.
TEST_P(TimelineFromATightBracket, CountsEveryNumberOfPeriodsThatFits)
{
    rec::Timeline t(kPeriod);
    t.restart({0, 1000});
    const Case& c = GetParam();
    const rec::Timeline::Periods p = t.periods(c.next);
    EXPECT_EQ(p.least, c.least);
    EXPECT_EQ(p.most, c.most);
    EXPECT_EQ(p.nearest, c.nearest);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimelineFromATightBracket,
    ::testing::Values(Case{"NextOnTime", {99500, 100500}, 1, 1, 1},
                      // Seen late in the period, but the high look just before it: still the next one.
                      Case{"NextSeenLate", {100400, 100900}, 1, 1, 1},
                      Case{"OneReplaced", {199800, 200600}, 2, 2, 2},
                      // A wide bracket that holds one update only is still exact.
                      Case{"WideButOne", {150000, 260000}, 2, 2, 2},
                      // One that holds two is not.
                      Case{"WideTwo", {150000, 310000}, 2, 3, 2},
                      // Too long a gap for the crystal's tolerance: 45,000 +- 4.5 periods.
                      Case{"LongGap", {4500000000 - 200, 4500000000 + 300}, 44996, 45004, 45000},
                      // No update can lie there: the converter was restarted by something else.
                      Case{"NoneFits", {30000, 31000}, 1, 0, 1}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// A converter whose crystal runs 100 ppm slow: its own period, learnt from
// the brackets counted, makes a long gap exact that the nominal one cannot.
TEST(Timeline, LearnsTheConvertersPeriod)
{
    const double real = kPeriod * 1.0001;
    rec::Timeline t(kPeriod);
    t.restart({0, 500});
    int64_t k = 0;
    for (; k < 5000; ++k) {
        const int64_t due = (int64_t)((double)(k + 1) * real);
        const rec::Timeline::Periods p = t.periods({due - 200, due + 300});
        ASSERT_TRUE(p.exact()) << k;
        ASSERT_EQ(p.least, 1u) << k;
        t.count({due - 200, due + 300}, 1, true);
    }
    EXPECT_NEAR(t.periodNs(), real, 1.0);
    const int64_t after = (int64_t)((double)(k + 100000) * real);
    const rec::Timeline::Periods p = t.periods({after - 300, after + 200});
    EXPECT_TRUE(p.exact());
    EXPECT_EQ(p.least, 100000u);
    // With the nominal period the same gap is 10 periods off and not exact.
    rec::Timeline nominal(kPeriod);
    nominal.restart({(int64_t)((double)k * real) - 200, (int64_t)((double)k * real) + 300});
    const rec::Timeline::Periods n = nominal.periods({after - 300, after + 200});
    EXPECT_FALSE(n.exact());
    EXPECT_LE(n.least, 100000u);
    EXPECT_GE(n.most, 100000u);
}

// A count that was not proven is no ground for the period: what was learnt
// before stays, nothing is learnt across it.
TEST(Timeline, LearnsNothingAcrossAnUnprovenCount)
{
    rec::Timeline t(kPeriod);
    t.restart({0, 500});
    int64_t k = 1;
    for (; k <= 1200; ++k)
        t.count({k * 100000, k * 100000 + 500}, 1, true);
    ASSERT_NEAR(t.periodNs(), kPeriod, 1.0);
    // Taken for 2 periods on where it was 1: learnt across, the period would
    // be 0.07 % short, closer in its own measure than the one before.
    t.count({k * 100000, k * 100000 + 500}, 2, false);
    for (++k; k <= 1400; ++k)
        t.count({k * 100000, k * 100000 + 500}, 1, true);
    EXPECT_NEAR(t.periodNs(), kPeriod, 1.0);
    // The earliest next update: a shortest period after the last bracket's
    // start.
    EXPECT_EQ(t.nextFrom(), 1400 * 100000 + (int64_t)t.shortest());
}

} // namespace
