// SPDX-License-Identifier: GPL-3.0-or-later
// What a read gives through the sequences drivers use: the held result
// through a WREG, SYNC and WAKEUP; a t6 fault against the reads after it;
// the program's last look at DRDY; and one rounding for an input half-way
// between two codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ads1256_model.h"
#include "part.h"

namespace {

using parttest::idealCode;
using parttest::Part;

constexpr uint8_t kStatus = 0, kMux = 1, kAdcon = 2, kDrate = 3;
constexpr uint8_t kRdatac = 0x03;

struct HeldCase {
    const char* name;
    uint8_t reg, value;
    int32_t next; // the first result made after the restart
};
void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldResult : public testing::TestWithParam<HeldCase> {};

// The data sheet's cycling sequence: DRDY low, WREG, SYNC, t11, WAKEUP,
// RDATA of the result that had finished, made as it was made; the next
// result is the new setting's.
TEST_P(HeldResult, IsTheConversionThatFinished)
{
    const HeldCase& c = GetParam();
    Part p;
    p.in(0, 1.0);
    p.in(2, 0.5);
    // Started as drivers start it: a restart, the settled result read.
    p.syncWakeup();
    p.untilLow();
    p.rdata();
    p.untilLow();
    p.wreg(c.reg, {c.value});
    p.syncWakeup();
    EXPECT_EQ(p.rdata(), idealCode(1.0, 1));
    p.untilLow();
    EXPECT_EQ(p.rdata(), c.next);
    EXPECT_EQ(p.m.repeatReads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, HeldResult,
                         testing::Values(HeldCase{"drate_100sps", kDrate, 0x82, idealCode(1.0, 1)},
                                         HeldCase{"drate_2_5sps", kDrate, 0x03, idealCode(1.0, 1)},
                                         HeldCase{"gain_64", kAdcon, 0x26, idealCode(1.0, 64)},
                                         HeldCase{"mux_ain2", kMux, 0x23, idealCode(0.5, 1)},
                                         HeldCase{"buffer_on", kStatus, 0x02, idealCode(1.0, 1)}),
                         [](const testing::TestParamInfo<HeldCase>& i) { return i.param.name; });

// ---- t6 -------------------------------------------------------------------------

struct T6Case {
    const char* name;
    bool continuous;
};
void PrintTo(const T6Case& c, std::ostream* os)
{
    *os << c.name;
}

class T6Fault : public testing::TestWithParam<T6Case> {};

// Strict t6, chip select held low throughout: the read whose data began
// too early is garbage; the reads after it, timed right, are exact.
TEST_P(T6Fault, CorruptsOnlyTheReadThatBrokeIt)
{
    const int32_t want = idealCode(1.0, 1);
    const T6Case& c = GetParam();
    Part p;
    sim::Strict strict;
    strict.t6 = true;
    p.m.setStrict(strict);
    p.in(0, 1.0);
    p.untilLow();
    auto bytes = [&p](uint8_t cmd, int n) {
        std::vector<uint8_t> rx;
        for (int i = 0; i < n; ++i) {
            rx.push_back(p.m.transfer(cmd, p.t, p.t + Part::kByte));
            p.t += Part::kByte;
        }
        return rx;
    };
    p.m.chipSelect(false, p.t);
    p.t += 100;
    bytes(c.continuous ? kRdatac : 0x01, 1);
    std::vector<uint8_t> early = bytes(0xFF, 3); // no t6
    for (int read = 0; read < 3; ++read) {
        p.t = p.m.nextDrdyChange(p.t).value_or(p.t);
        p.untilLow();
        if (!c.continuous) {
            bytes(0x01, 1);
            p.t += 10000; // t6
        }
        std::vector<uint8_t> rx{0};
        for (uint8_t b : bytes(0xFF, 3))
            rx.push_back(b);
        EXPECT_EQ(Part::decode(rx), want) << "read " << read;
    }
    p.m.chipSelect(true, p.t);
    std::vector<uint8_t> rx{0, early[0], early[1], early[2]};
    EXPECT_NE(Part::decode(rx), want) << "the early read is garbage";
}

INSTANTIATE_TEST_SUITE_P(Reads, T6Fault, testing::Values(T6Case{"RDATAC", true}, T6Case{"RDATA", false}),
                         [](const testing::TestParamInfo<T6Case>& i) { return i.param.name; });

// ---- A continuous read cut off by the next result ------------------------------------

// RDATAC, chip select held low: a host held up within one 24-bit read while
// results replace each other gets one wrong read, however many updates its
// bytes straddle; the read after a cut, without a new frame, is wrong too;
// a new frame reads the latest result whole.
struct CutCase {
    const char* name;
    int gapsOverUpdate; // of the read's two gaps between bytes
    bool newFrame;      // chip select high and low again afterwards
    uint64_t corrupted;
};
void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}
class ContinuousCut : public testing::TestWithParam<CutCase> {};

TEST_P(ContinuousCut, CountsEachWrongReadOnce)
{
    const CutCase& c = GetParam();
    Part p;
    p.in(0, 1.0);
    p.untilLow();
    auto byte = [&p] {
        const uint8_t b = p.m.transfer(0xFF, p.t, p.t + Part::kByte);
        p.t += Part::kByte;
        return b;
    };
    p.m.chipSelect(false, p.t);
    p.t += 100;
    p.m.transfer(kRdatac, p.t, p.t + Part::kByte);
    p.t += Part::kByte + 10000; // t6
    byte();
    for (int gap = 0; gap < 2; ++gap) {
        if (gap < c.gapsOverUpdate)
            p.t += p.m.periodNs();
        byte();
    }
    if (c.newFrame) {
        p.m.chipSelect(true, p.t);
        p.m.chipSelect(false, p.t + 100);
        p.t += 200;
    }
    std::vector<uint8_t> rx{0, byte(), byte(), byte()};
    EXPECT_EQ(Part::decode(rx) == idealCode(1.0, 1), c.newFrame);
    EXPECT_EQ(p.m.corrupted().collision, c.corrupted);
    p.m.chipSelect(true, p.t);
}
INSTANTIATE_TEST_SUITE_P(Reads, ContinuousCut,
                         testing::Values(CutCase{"one_update", 1, true, 1},
                                         CutCase{"two_updates", 2, true, 1},
                                         CutCase{"one_update_read_on", 1, false, 2}),
                         [](const testing::TestParamInfo<CutCase>& i) { return i.param.name; });

// ---- DRDY as the program saw it ------------------------------------------------------

// A read clears what the program saw: a second read, of a new result, with
// no look at DRDY in between, is not one made on a high DRDY.
TEST(DrdySeen, HighIsClearedByTheRead)
{
    Part p;
    p.untilLow();
    p.m.drdySeen(true);
    p.rdata();
    EXPECT_EQ(p.m.highReads(), 1u);
    p.untilLow(); // the model's own level, not the program's look
    p.rdata();
    EXPECT_EQ(p.m.highReads(), 1u);
    p.untilLow();
    p.m.drdySeen(true);
    p.rdata();
    EXPECT_EQ(p.m.highReads(), 2u);
    EXPECT_EQ(p.m.reads(), 3u);
}

// ---- Rounding ---------------------------------------------------------------------

constexpr int kRates[] = {0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA1, 0x92, 0x82, 0x72, 0x63};
constexpr int kCycles = 200;

class Rounding : public testing::TestWithParam<int> {};

// 2.5 V single-ended at gain 1 is 4,194,303.5 codes: the data sheet's
// formula rounds it to 4,194,304, in every slot, at every data rate, with
// or without a restart after the MUX write, wherever in the conversion
// period the driver's cycle falls (one seeded draw over the rates in turn,
// a draw a cycle: the filter's sums land a few units of the last place
// either side of the half).
TEST_P(Rounding, HalfWayIsOneCodeInEverySlot)
{
    const int drate = GetParam();
    std::mt19937 draw(1);
    draw.discard(
        (unsigned long long)(std::find(std::begin(kRates), std::end(kRates), drate) - std::begin(kRates)) *
        kCycles);
    int reads = 0;
    Part p;
    for (int i = 0; i < 8; ++i)
        p.in(i, 2.5);
    p.wreg(kDrate, {(uint8_t)drate});
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        int slot = cycle % 8;
        p.untilLow();
        p.t += draw() % 50000;
        p.wreg(kMux, {(uint8_t)(slot << 4 | 0x08)});
        if (cycle % 2)
            p.syncWakeup();
        int32_t code = p.rdata(); // the result that had finished
        // The first two: the power-up input (AIN0 - AIN1) and the rate
        // change's first results.
        if (cycle < 2)
            continue;
        EXPECT_EQ(code, 4194304) << "slot " << slot << " cycle " << cycle;
        ++reads;
    }
    EXPECT_EQ(reads, 198);
    EXPECT_EQ(idealCode(2.5, 1), 4194304);
}

INSTANTIATE_TEST_SUITE_P(DataRates, Rounding, testing::ValuesIn(kRates),
                         [](const testing::TestParamInfo<int>& i) {
                             char name[16];
                             std::snprintf(name, sizeof name, "drate_0x%02X", i.param);
                             return std::string(name);
                         });

} // namespace
