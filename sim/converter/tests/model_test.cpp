// SPDX-License-Identifier: GPL-3.0-or-later
// The converter model alone: DRDY between results, the result code, the
// calibration words and commands, and a read that meets a data update.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "ads1256_model.h"
#include "part.h"

namespace {

using parttest::idealCode;
using parttest::kTclk;
using parttest::Part;

TEST(Model, UnreadResultIsReplacedAfterAShortHighPulse)
{
    sim::Ads1256Model m(0); // powered up, a result waiting, next one period on
    const uint64_t period = m.periodNs();
    const uint64_t pulse = (uint64_t)std::llround(16 * kTclk);
    EXPECT_FALSE(m.drdy(0));
    EXPECT_FALSE(m.drdy(period - pulse - 50));
    EXPECT_TRUE(m.drdy(period - pulse + 50));
    EXPECT_TRUE(m.drdy(period - 10));
    EXPECT_FALSE(m.drdy(period + 10));
    // The pulse is the change the next high read waits for.
    EXPECT_EQ(*m.nextDrdyChange(period + 10), 2 * period - pulse);
}

// ---- Result code -----------------------------------------------------------------

struct CodeCase {
    const char* name;
    double volts;
    int pga;
    int32_t code;
};
void PrintTo(const CodeCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class Code : public testing::TestWithParam<CodeCase> {};

TEST_P(Code, FormulaAtTheClipValues)
{
    const CodeCase& c = GetParam();
    EXPECT_EQ(sim::Ads1256Model::code(c.volts, c.pga), c.code) << c.volts << " V at gain " << c.pga;
    EXPECT_EQ(idealCode(c.volts, c.pga), c.code) << "the tests' own formula";
}

INSTANTIATE_TEST_SUITE_P(
    Values, Code,
    testing::Values(CodeCase{"zero", 0, 1, 0}, CodeCase{"plus_5V_full_scale", 5.0, 1, 8388607},
                    CodeCase{"plus_6V_clips", 6.0, 1, 8388607}, CodeCase{"minus_5V", -5.0, 1, -8388607},
                    CodeCase{"minus_6V_clips", -6.0, 1, -8388608},
                    CodeCase{"gain64_full_scale", 0.078125, 64, 8388607},
                    CodeCase{"gain64_clips_low", -1.0, 64, -8388608},
                    CodeCase{"plus_12mV5", 0.0125, 1, 20972}, CodeCase{"minus_12mV5", -0.0125, 1, -20972},
                    CodeCase{"gain64_12mV5", 0.0125, 64, 1342177}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Code, GainOfThePgaCodes)
{
    EXPECT_EQ(sim::Ads1256Model::gain(6), 64);
    EXPECT_EQ(sim::Ads1256Model::gain(7), 64);
    EXPECT_EQ(sim::Ads1256Model::gain(3), 8);
}

// ---- Calibration -----------------------------------------------------------------

// code = (PGA x Vin / (2 VREF) - OFC / 0x400000) x FSC x beta, with
// FSC x beta = 2^23 - 1 at the ideal FSC and the part's own offset 0x12.
struct WordsCase {
    const char* name;
    int32_t ofc;
    uint32_t fsc;
    double volts;
    int32_t code;
};
void PrintTo(const WordsCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class CalibrationWords : public testing::TestWithParam<WordsCase> {};

TEST_P(CalibrationWords, OffsetAndFullScaleWordsApplyToEveryResult)
{
    const WordsCase& c = GetParam();
    Part p;
    p.in(0, c.volts);
    uint32_t o = (uint32_t)c.ofc & 0xFFFFFF;
    p.wreg(5, {(uint8_t)o, (uint8_t)(o >> 8), (uint8_t)(o >> 16), (uint8_t)c.fsc, (uint8_t)(c.fsc >> 8),
               (uint8_t)(c.fsc >> 16)});
    p.syncWakeup();
    p.untilLow();
    EXPECT_EQ(p.rdata(), c.code) << std::hex << "OFC 0x" << c.ofc << " FSC 0x" << c.fsc;
}

INSTANTIATE_TEST_SUITE_P(
    Words, CalibrationWords,
    testing::Values(WordsCase{"ideal_words", 0x12, 0x44AC08, 0.5, 838861}, // the plain code
                    WordsCase{"offset_up", 0x12 + 0x1000, 0x44AC08, 0.5,
                              838861 - 8192}, // 1 OFC step is 2 codes
                    WordsCase{"offset_down", 0x12 - 0x1000, 0x44AC08, 0.5, 838861 + 8192},
                    WordsCase{"full_scale_doubled", 0x12, 0x44AC08 * 2, 0.5, 1677721}, // the code too
                    WordsCase{"full_scale_halved", 0x12, 0x44AC08 / 2, -1.0, -838861},
                    WordsCase{"doubled_clips", 0x12, 0x44AC08 * 2, 3.0, 8388607},
                    WordsCase{"offset_and_full_scale", 0x12 + 0x100000, 0x44AC08 * 3, 0.0, -6291455}),
    [](const auto& info) { return std::string(info.param.name); });

// Self calibrations measure the part (inputs tied inside): whatever the
// input, the words come out as the part's own. System calibrations measure
// the selected input: an offset calibration makes it read 0, a gain
// calibration makes it read full scale.
struct CommandCase {
    const char* name;
    uint8_t command;
    double volts;
    int32_t ofc; // the words afterwards
    uint32_t fsc;
    int32_t after; // the input's code afterwards
};
void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

// OFC and FSC start off their values: 0x400 steps of offset (2048 codes) and
// FSC 0x400000.
constexpr int32_t kOfc0 = 0x12 + 0x400;
constexpr uint32_t kFsc0 = 0x400000;

std::vector<CommandCase> commandCases()
{
    auto plain = [](double v) { return idealCode(v, 1); };
    const double scale0 = (double)kFsc0 / 0x44AC08;
    return {
        {"SELFCAL", 0xF0, 0.3, 0x12, 0x44AC08, plain(0.3)},
        {"SELFOCAL", 0xF1, 0.3, 0x12, kFsc0, (int32_t)std::lround(plain(0.3) * scale0)},
        {"SELFGCAL", 0xF2, 0.3, kOfc0, 0x44AC08, plain(0.3) - 2048},
        // 0.3 V is 0.06 of +-2 VREF: 0.06 x 0x400000 = 251658 OFC steps.
        {"SYSOCAL", 0xF3, 0.3, 0x12 + 251658, kFsc0, 0},
        // 4 V, less the offset, becomes full scale.
        {"SYSGCAL", 0xF4, 4.0, kOfc0, (uint32_t)std::lround(0x44AC08 * 8388607.0 / (plain(4.0) - 2048)),
         8388607},
    };
}

class CalibrationCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(CalibrationCommand, MeasuresWhatItShould)
{
    const CommandCase& c = GetParam();
    Part p;
    p.in(0, c.volts);
    uint32_t o = (uint32_t)kOfc0;
    p.wreg(5, {(uint8_t)o, (uint8_t)(o >> 8), (uint8_t)(o >> 16), (uint8_t)kFsc0, (uint8_t)(kFsc0 >> 8),
               (uint8_t)(kFsc0 >> 16)});
    p.untilLow();
    p.frame({c.command});
    p.untilLow();
    EXPECT_EQ((int32_t)(p.word(5) << 8) >> 8, c.ofc);
    EXPECT_EQ(p.word(8), c.fsc);
    EXPECT_NEAR(p.rdata(), c.after, 1);
}

INSTANTIATE_TEST_SUITE_P(Commands, CalibrationCommand, testing::ValuesIn(commandCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A read meeting a data update ------------------------------------------------

// A read whose last RDATA clock falls into the DRDY pulse before a new result
// meets the update: counted in both modes; strict, the bytes already
// rewritten (most significant first, over the pulse) are the new result's.
struct CollisionCase {
    const char* name;
    bool strict;
    double intoPulse; // fraction of the pulse at the latch
    int newBytes;
};
void PrintTo(const CollisionCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class Collision : public testing::TestWithParam<CollisionCase> {};

TEST_P(Collision, ReadMixesOldAndNewBytesWhenStrict)
{
    const CollisionCase& c = GetParam();
    const double pulse = 16 * kTclk, period = 256 * kTclk;
    // A 1 kHz sine moves about 0.2 V between two results at 30,000 SPS.
    auto fresh = [] {
        Part p;
        p.m.setInput(0, sim::Signal{0, 1.0, 1000});
        p.rdata();    // the power-up result
        p.untilLow(); // now exactly at a result
        return p;
    };
    Part oldP = fresh(), newP = fresh(), p = fresh();
    const uint64_t r0 = p.t;
    int32_t old = oldP.rdata();
    newP.t = r0 + (uint64_t)period + 10;
    int32_t next = newP.rdata();
    ASSERT_NE(old >> 16, next >> 16);
    sim::Strict strict;
    strict.collision = c.strict;
    p.m.setStrict(strict);
    uint64_t latch = r0 + (uint64_t)(period - pulse + c.intoPulse * pulse);
    p.t = latch - Part::kByte - 100;
    int32_t got = p.rdata();
    EXPECT_EQ(p.m.collisions(), 1u);
    EXPECT_EQ(p.m.reads(), 2u); // with the power-up result
    uint32_t mask = (0xFFFFFFu << (8 * (3 - c.newBytes))) & 0xFFFFFF;
    uint32_t want = ((uint32_t)next & mask) | ((uint32_t)old & ~mask & 0xFFFFFF);
    EXPECT_EQ((uint32_t)got & 0xFFFFFF, want) << std::hex << old << " " << next << " " << got;
}

INSTANTIATE_TEST_SUITE_P(Strict, Collision,
                         testing::Values(CollisionCase{"counted_only", false, 0.1, 0},
                                         CollisionCase{"strict_early_in_pulse", true, 0.1, 1},
                                         CollisionCase{"strict_mid_pulse", true, 0.5, 2},
                                         CollisionCase{"strict_late_in_pulse", true, 0.9, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
