// SPDX-License-Identifier: GPL-3.0-or-later
// The converter model's digital filter, driven at chosen times: a sine's
// response, settling after a change, results held across SYNC, the power-up
// result, bit order and continuous reads.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "ads1256_model.h"
#include "part.h"

namespace {

using parttest::idealCode;
using parttest::kTclk;
using parttest::Part;
using parttest::referenceFilter;

// A sine's response at the averager's nulls and in its pass band: the
// settled result after a restart is the filtered input over the t18 since
// it, so a sine at the data rate (or a multiple) reads about 0, and 50 Hz at
// 100 SPS reads 2/pi of it as the input stood at the window's centre, about
// 5 ms before DRDY.
struct SineCase {
    const char* name;
    uint8_t drate;
    unsigned n;
    double hz, factor;
};
void PrintTo(const SineCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class SineResponse : public testing::TestWithParam<SineCase> {};

TEST_P(SineResponse, AtNullsAndInTheBand)
{
    const SineCase& c = GetParam();
    const double amplitude = 1.0; // V, gain 1: 1,677,721 codes
    Part p;
    p.m.setInput(0, sim::Signal{0, amplitude, c.hz});
    p.wreg(3, {c.drate});
    p.untilLow();
    // Start the conversion so that the window's centre meets the peak.
    const double span = (64.0 * c.n + 251) * 4 * kTclk;
    const double period = 1e9 / c.hz;
    double wake = 0.25 * period - span / 2;
    while (wake < (double)p.t + 10000)
        wake += period;
    p.t = (uint64_t)wake - 4000 - 2 * 100 - Part::kByte - 100;
    uint64_t s = p.syncWakeup();
    uint64_t low = p.untilLow();
    int32_t code = p.rdata();
    double centre = (double)s + span / 2;
    double expect = amplitude * c.factor * std::sin(2 * M_PI * c.hz * centre * 1e-9);
    EXPECT_NEAR(code, idealCode(expect, 1), 1677721 * 2e-4) << "result " << code;
    double ref = referenceFilter([&](double t) { return amplitude * std::sin(2 * M_PI * c.hz * t * 1e-9); },
                                 (double)s, c.n);
    EXPECT_NEAR(code, idealCode(ref, 1), 2);
    // Ready t18 after the restart; the window's centre lies that much
    // minus the delay to DRDY before it.
    EXPECT_EQ(low - s, p.m.settleNs());
    if (c.hz == 50 && c.n == 300) {
        EXPECT_NEAR((low - centre) * 1e-6, 5.1, 0.1) << "group delay, ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Filter, SineResponse,
                         testing::Values(SineCase{"null_50Hz_at_50SPS", 0x63, 600, 50, 0},
                                         SineCase{"null_50Hz_at_10SPS", 0x23, 3000, 50, 0},
                                         SineCase{"null_60Hz_at_60SPS", 0x72, 500, 60, 0},
                                         SineCase{"null_1kHz_at_100SPS", 0x82, 300, 1000, 0},
                                         SineCase{"band_50Hz_at_100SPS", 0x82, 300, 50, 2 / M_PI},
                                         SineCase{"band_50Hz_at_30000SPS", 0xF0, 1, 50, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without SYNC/WAKEUP a new MUX or gain reaches the results through the
// filter: the results whose window straddles the write mix old and new, and
// only the first whose window lies wholly after it reads the new input alone.
struct ChangeCase {
    const char* name;
    uint8_t reg, value;
    int32_t settled;
};
void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class UnsynchronisedChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(UnsynchronisedChange, SettlesThroughTheFilter)
{
    const ChangeCase& c = GetParam();
    Part p;
    p.in(0, 1.0);
    p.in(2, 0.2);
    p.wreg(3, {0x82}); // 100 SPS
    uint64_t s = p.syncWakeup();
    p.untilLow();
    EXPECT_EQ(p.rdata(), idealCode(1.0, 1));
    // Part way into the next conversion.
    p.t += 3000000;
    uint64_t change = p.t + 100 + 3 * Part::kByte; // taken at the data byte's last clock
    p.wreg(c.reg, {c.value});
    double before = idealCode(1.0, 1) / 8388607.0 * 5;
    double after = c.settled / 8388607.0 * 5;
    std::vector<int32_t> got;
    for (int k = 1; k <= 3; ++k) {
        p.untilLow();
        got.push_back(p.rdata());
        double ref = referenceFilter([&](double t) { return t < (double)change ? before : after; },
                                     (double)s + k * 76800.0 * kTclk, 300);
        EXPECT_NEAR(got.back(), idealCode(ref, 1), 2) << "result " << k;
    }
    // The result in progress straddles the write: it lies between the old
    // and the new reading; the next one's window (10.13 ms, just over a
    // period) lies wholly after the write.
    const int32_t old = idealCode(1.0, 1);
    EXPECT_GT(std::abs(got[0] - old), 1000);
    EXPECT_GT(std::abs(got[0] - c.settled), 1000);
    EXPECT_EQ(got[0] > old, c.settled > old);
    EXPECT_EQ(got[0]<c.settled, c.settled> old);
    EXPECT_EQ(got[1], c.settled);
    EXPECT_EQ(got[2], c.settled);
}

INSTANTIATE_TEST_SUITE_P(Filter, UnsynchronisedChange,
                         testing::Values(ChangeCase{"mux_to_AIN2_AIN1", 1, 0x21, idealCode(0.2, 1)},
                                         ChangeCase{"pga_to_4", 2, 0x22, idealCode(1.0, 4)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The data sheet's cycling: DRDY low, WREG MUX, SYNC, WAKEUP, then RDATA
// reads the previous input's result (still held), no breach; the next DRDY
// brings the new input's, settled.
TEST(Filter, HeldResultStaysReadableAfterSyncWakeup)
{
    Part p;
    p.in(0, 1.0);
    p.in(2, 0.5);
    std::vector<std::string> breaches;
    p.m.setReporters([](void* to, const char* kind, const char*,
                        uint64_t) { static_cast<std::vector<std::string>*>(to)->push_back(kind); },
                     nullptr, &breaches);
    p.untilLow();
    p.wreg(1, {0x21});
    p.syncWakeup();
    EXPECT_TRUE(p.m.drdy(p.t)); // high until the settled result
    EXPECT_EQ(p.rdata(), idealCode(1.0, 1));
    p.untilLow();
    EXPECT_EQ(p.rdata(), idealCode(0.5, 1));
    EXPECT_TRUE(breaches.empty());
    EXPECT_EQ(p.rdata(), idealCode(0.5, 1)); // read again: nothing new
    EXPECT_EQ(breaches, std::vector<std::string>{"RDATA without result"});
}

// A result held across a day after SYNC keeps its value when the MUX is
// written long after it was made.
TEST(Filter, HeldResultIsUntouchedByMuchLaterWrites)
{
    Part p;
    p.in(0, 1.0);
    p.in(2, 0.5);
    p.rdata();
    p.untilLow();
    p.frame({0xFC});
    p.t += 86400ull * 1000000000ull;
    p.wreg(1, {0x21});
    EXPECT_EQ(p.rdata(), idealCode(1.0, 1));
}

// The power-up result is a conversion of AIN0-AIN1; WAKEUP restarts on its
// first clock (t18 from there, not from its end); ORDER = 1 sends each byte
// of a result least significant bit first.
TEST(Filter, PowerUpResultWakeupEdgeAndOrder)
{
    Part p;
    p.in(0, 0.75);
    EXPECT_EQ(p.rdata(), idealCode(0.75, 1));

    p.frame({0xFC});
    p.t += 4000;
    uint64_t first = p.t + 100;
    p.m.chipSelect(false, p.t);
    p.m.transfer(0x00, first, first + 40000); // a slow byte: 40 us
    p.m.chipSelect(true, first + 40100);
    p.t = first + 40100;
    EXPECT_EQ(p.untilLow() - first, p.m.settleNs());

    p.wreg(0, {0x08}); // ORDER
    int32_t code = idealCode(0.75, 1);
    auto rx = p.frame({0x01, 0xFF, 0xFF, 0xFF}, 10);
    auto rev = [](uint8_t v) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            r |= (uint8_t)(((v >> i) & 1) << (7 - i));
        return r;
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rx[1 + i], rev((uint8_t)((uint32_t)code >> (8 * (2 - i))))) << i;
    EXPECT_EQ(p.frame({0x10, 0x00, 0xFF}, 10)[2] >> 4, 3); // registers keep their order
}

// RDATAC with chip select held low all the time: each new result is shifted
// out by the 24 clocks after DRDY falls.
TEST(Filter, ContinuousReadWithChipSelectHeldLow)
{
    Part p;
    p.in(0, 0.1);
    p.untilLow();
    p.m.chipSelect(false, p.t);
    p.t += 100;
    p.m.transfer(0x03, p.t, p.t + Part::kByte);
    p.t += Part::kByte + 7000;
    std::vector<int32_t> got;
    for (int k = 0; k < 4; ++k) {
        if (k)
            p.untilLow();
        std::vector<uint8_t> rx{0};
        for (int i = 0; i < 3; ++i) {
            rx.push_back(p.m.transfer(0xFF, p.t, p.t + Part::kByte));
            p.t += Part::kByte;
        }
        got.push_back(Part::decode(rx));
        EXPECT_TRUE(p.m.drdy(p.t)); // read: high until the next
        p.in(0, 0.1 * (k + 2));
    }
    // The input changes between results at 30,000 SPS; the filter's window
    // (5 periods) lags them, so the codes rise but not at once.
    EXPECT_EQ(got[0], idealCode(0.1, 1));
    EXPECT_GT(got[1], got[0]);
    EXPECT_GT(got[3], got[2]);
    EXPECT_EQ(p.m.resultsRead(), 4u);
    EXPECT_EQ(p.m.collisions(), 0u);
}

} // namespace
