// SPDX-License-Identifier: GPL-3.0-or-later
// The shared board on its own: the settings of a program run, SPI0's
// divider, the back door's expected code, and the one pin read behind every
// front end.
#include <gtest/gtest.h>

#include <bcm2835.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "backdoor.h"
#include "board.h"
#include "pi_constants.h"

namespace {

// ---- Settings --------------------------------------------------------------------------

using Env = std::map<std::string, std::string>;

bool parse(const Env& env, sim::Config& out, std::string& error)
{
    return sim::parseSettings(
        [&](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        out, error);
}

TEST(Settings, DefaultsAndGoodValues)
{
    sim::Config c;
    std::string err;
    ASSERT_TRUE(parse({}, c, err));
    EXPECT_EQ(c.time, sim::TimeMode::Real);
    EXPECT_EQ(c.fault, sim::Fault::None);
    EXPECT_DOUBLE_EQ(c.inputs[0].offset, 0.0125);
    EXPECT_DOUBLE_EQ(c.inputs[6].amplitude, 0.04);
    EXPECT_DOUBLE_EQ(c.inputs[6].hz, 0.5);
    EXPECT_DOUBLE_EQ(c.inputs[7].offset, 2.5);

    ASSERT_TRUE(parse({{"ADS1256_SIM_INPUTS", "AIN3=-0.3,AINCOM=sine:1:0.5:50"},
                       {"ADS1256_SIM_TIME", "virtual:2240524800"},
                       {"ADS1256_SIM_FAULT", "drdy-stuck-after=7"},
                       {"ADS1256_SIM_NOISE", "2.5"},
                       {"ADS1256_SIM_TRACE", "/tmp/t"},
                       {"ADS1256_SIM_REPORT", "/tmp/r"},
                       {"ADS1256_SIM_JITTER", "18446744073709551615"},
                       {"ADS1256_SIM_STRICT", "sclk,range,seed=9"},
                       {"ADS1256_SIM_CORE_CLOCK", "400"}},
                      c, err))
        << err;
    EXPECT_DOUBLE_EQ(c.inputs[3].offset, -0.3);
    EXPECT_DOUBLE_EQ(c.inputs[0].offset, 0); // not listed: 0 V
    EXPECT_DOUBLE_EQ(c.inputs[8].hz, 50);
    EXPECT_EQ(c.time, sim::TimeMode::Virtual);
    EXPECT_EQ(c.wallStartSec, 2240524800);
    EXPECT_EQ(c.fault, sim::Fault::DrdyStuckAfter);
    EXPECT_EQ(c.faultArg, 7u);
    EXPECT_EQ(c.faultForMs, 0u);
    EXPECT_DOUBLE_EQ(c.noiseUv, 2.5);
    EXPECT_EQ(c.tracePath, "/tmp/t");
    EXPECT_EQ(c.reportPath, "/tmp/r");
    EXPECT_EQ(c.jitter, std::optional<uint64_t>(18446744073709551615ull));
    EXPECT_TRUE(c.strict.sclk && c.strict.range);
    EXPECT_FALSE(c.strict.t6 || c.strict.collision);
    EXPECT_EQ(c.strict.seed, 9u);
    EXPECT_DOUBLE_EQ(c.coreClockMhz, 400);
    ASSERT_TRUE(parse({{"ADS1256_SIM_STRICT", "all"}}, c, err));
    EXPECT_TRUE(c.strict.sclk && c.strict.t6 && c.strict.collision && c.strict.range);
    EXPECT_FALSE(c.jitter);
    EXPECT_DOUBLE_EQ(c.coreClockMhz, 250);
    ASSERT_TRUE(parse({{"ADS1256_SIM_FAULT", "drdy-stuck-after=3500:2000"}}, c, err)) << err;
    EXPECT_EQ(c.faultArg, 3500u);
    EXPECT_EQ(c.faultForMs, 2000u);

    ASSERT_TRUE(parse({{"ADS1256_SIM_TIME", "virtual"}}, c, err));
    EXPECT_EQ(c.wallStartSec, 0); // the real time at start
}

struct FaultCase {
    const char* name;
    const char* value;
    sim::Fault fault;
};
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class FaultSetting : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultSetting, NamesTheFault)
{
    sim::Config c;
    std::string err;
    ASSERT_TRUE(parse({{"ADS1256_SIM_FAULT", GetParam().value}}, c, err)) << err;
    EXPECT_EQ(c.fault, GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Settings, FaultSetting,
                         testing::Values(FaultCase{"absent", "absent", sim::Fault::Absent},
                                         FaultCase{"dead", "dead", sim::Fault::Dead},
                                         FaultCase{"id", "id=15", sim::Fault::Id},
                                         FaultCase{"drdy_stuck", "drdy-stuck", sim::Fault::DrdyStuck},
                                         FaultCase{"no_mem", "no-mem", sim::Fault::NoMem},
                                         FaultCase{"no_root", "no-root", sim::Fault::NoRoot}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    const char* setting;
    const char* value;
    const char* error;
};
void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class MalformedSetting : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedSetting, NamesTheSetting)
{
    const MalformedCase& c = GetParam();
    sim::Config out;
    std::string err;
    EXPECT_FALSE(parse({{c.setting, c.value}}, out, err)) << c.error;
    EXPECT_EQ(err, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MalformedSetting,
    testing::Values(
        MalformedCase{"INPUTS_AIN9_1", "ADS1256_SIM_INPUTS", "AIN9=1",
                      "ADS1256_SIM_INPUTS: bad value 'AIN9=1'"},
        MalformedCase{"INPUTS_AIN0_1_AIN1", "ADS1256_SIM_INPUTS", "AIN0=1,AIN1",
                      "ADS1256_SIM_INPUTS: bad value 'AIN1'"},
        MalformedCase{"INPUTS_AIN0_1V", "ADS1256_SIM_INPUTS", "AIN0=1V",
                      "ADS1256_SIM_INPUTS: bad value 'AIN0=1V'"},
        MalformedCase{"INPUTS_AIN0_sine_1_2", "ADS1256_SIM_INPUTS", "AIN0=sine:1:2",
                      "ADS1256_SIM_INPUTS: bad value 'AIN0=sine:1:2'"},
        MalformedCase{"INPUTS_empty", "ADS1256_SIM_INPUTS", "", "ADS1256_SIM_INPUTS: bad value ''"},
        MalformedCase{"TIME_fast", "ADS1256_SIM_TIME", "fast", "ADS1256_SIM_TIME: bad value 'fast'"},
        MalformedCase{"TIME_virtual_soon", "ADS1256_SIM_TIME", "virtual:soon",
                      "ADS1256_SIM_TIME: bad value 'virtual:soon'"},
        MalformedCase{"FAULT_id_16", "ADS1256_SIM_FAULT", "id=16", "ADS1256_SIM_FAULT: bad value 'id=16'"},
        MalformedCase{"FAULT_drdy_stuck_after_no_count", "ADS1256_SIM_FAULT",
                      "drdy-stuck-after=", "ADS1256_SIM_FAULT: bad value 'drdy-stuck-after='"},
        MalformedCase{"FAULT_drdy_stuck_after_5_for_0", "ADS1256_SIM_FAULT", "drdy-stuck-after=5:0",
                      "ADS1256_SIM_FAULT: bad value 'drdy-stuck-after=5:0'"},
        MalformedCase{"FAULT_drdy_stuck_after_5_no_time", "ADS1256_SIM_FAULT",
                      "drdy-stuck-after=5:", "ADS1256_SIM_FAULT: bad value 'drdy-stuck-after=5:'"},
        MalformedCase{"FAULT_broken", "ADS1256_SIM_FAULT", "broken", "ADS1256_SIM_FAULT: bad value 'broken'"},
        MalformedCase{"NOISE_negative", "ADS1256_SIM_NOISE", "-1", "ADS1256_SIM_NOISE: bad value '-1'"},
        MalformedCase{"NOISE_lots", "ADS1256_SIM_NOISE", "lots", "ADS1256_SIM_NOISE: bad value 'lots'"},
        MalformedCase{"JITTER_negative", "ADS1256_SIM_JITTER", "-1", "ADS1256_SIM_JITTER: bad value '-1'"},
        MalformedCase{"JITTER_empty", "ADS1256_SIM_JITTER", "", "ADS1256_SIM_JITTER: bad value ''"},
        MalformedCase{"STRICT_sclk_fast", "ADS1256_SIM_STRICT", "sclk,fast",
                      "ADS1256_SIM_STRICT: bad value 'fast'"},
        MalformedCase{"STRICT_seed_x", "ADS1256_SIM_STRICT", "seed=x",
                      "ADS1256_SIM_STRICT: bad value 'seed=x'"},
        MalformedCase{"STRICT_empty", "ADS1256_SIM_STRICT", "", "ADS1256_SIM_STRICT: bad value ''"},
        MalformedCase{"CORE_CLOCK_300", "ADS1256_SIM_CORE_CLOCK", "300",
                      "ADS1256_SIM_CORE_CLOCK: bad value '300'"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SPI0's divider ----------------------------------------------------------------

// 0 and 1 divide by 65536; odd dividers are rounded down to even.
struct DividerCase {
    const char* name;
    uint16_t divider;
    unsigned effective;
};
void PrintTo(const DividerCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class Divider : public testing::TestWithParam<DividerCase> {};

TEST_P(Divider, AsTheLibraryHeaderDocumentsAtEachCoreClock)
{
    const DividerCase& d = GetParam();
    for (double core : {250.0, 400.0, 500.0}) {
        sim::Config c;
        c.coreClockMhz = core;
        sim::start(c);
        EXPECT_EQ(sim::effectiveDivider(d.divider), d.effective) << core;
        EXPECT_DOUBLE_EQ(sim::spiClockHz(d.divider), core * 1e6 / d.effective) << core;
    }
}

INSTANTIATE_TEST_SUITE_P(Board, Divider,
                         testing::Values(DividerCase{"d0", 0, 65536}, DividerCase{"d1", 1, 65536},
                                         DividerCase{"d2", 2, 2}, DividerCase{"d3", 3, 2},
                                         DividerCase{"d64", 64, 64}, DividerCase{"d65", 65, 64},
                                         DividerCase{"d255", 255, 254}, DividerCase{"d256", 256, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The back door's expected code ---------------------------------------------------

// The tests' expected code is the data sheet's transfer function,
// round(V x PGA x (2^23 - 1) / (2 VREF)) clipped to 24 bits, with VREF =
// 2.5 V: codes worked out by hand at gain 1 and gain 64.
TEST(Board, ExpectedCodeIsTheDataSheetsTransferFunction)
{
    struct Point {
        double volts;
        int pga;
        int32_t code;
    };
    const Point points[] = {
        {0.0, 1, 0},                // zero
        {5.0, 1, 0x7FFFFF},         // full scale
        {-5.0, 1, -0x7FFFFF},       // negative full scale: one code above the clip value
        {6.0, 1, 0x7FFFFF},         // past full scale: clipped
        {-6.0, 1, -0x800000},       // the negative clip value
        {5.0 / 8388607, 1, 1},      // one step
        {0.0125, 1, 20972},         // 20971.52 rounds up
        {-0.0125, 1, -20972},       // -20971.52: away from zero
        {0.0, 64, 0},               // zero
        {0.078125, 64, 0x7FFFFF},   // full scale, 2 VREF / 64
        {-0.078125, 64, -0x7FFFFF}, // negative full scale
        {0.1, 64, 0x7FFFFF},        // clipped at gain 64, within range at gain 1
        {-0.1, 64, -0x800000},      // the negative clip value
        {0.0125, 64, 1342177},      // 1342177.12
    };
    for (const Point& p : points)
        EXPECT_EQ(sim::expectedCode(p.volts, p.pga), p.code) << p.volts << " V at gain " << p.pga;
}

// ---- The pin read ----------------------------------------------------------------------

// A front end's pulls for the test: odd pins up, even pins down.
uint8_t oddPinsUp(uint8_t pin)
{
    return pin & 1u;
}

// Every front end reads its pins through one function: outputs read their
// latch whatever the pulls, DRDY reads the converter (and the levels the
// back door forces), other inputs the front end's pulls; a bank read that
// takes in DRDY is one read of it and one GPIO access of time.
TEST(Board, OnePinReadForEveryFrontEnd)
{
    sim::start(sim::Config{});
    sim::Board& b = sim::board();
    b.fsel[4] = BCM2835_GPIO_FSEL_OUTP; // latch 1 over a pull-down
    b.latch[4] = 1;
    b.fsel[7] = BCM2835_GPIO_FSEL_OUTP; // latch 0 over a pull-up
    b.latch[7] = 0;
    const uint32_t drdyBit = 1u << sim::kPinDrdy;
    ASSERT_EQ(sim::pinLevel(sim::kPinDrdy), 0); // a result waiting since power-up

    uint64_t reads = sim::drdyReads(), t0 = sim::nowNs();
    EXPECT_EQ(sim::readPins(0, ~0u, oddPinsUp), ((0xAAAAAAAAu | 1u << 4) & ~(1u << 7)) & ~drdyBit);
    EXPECT_EQ(sim::drdyReads() - reads, 1u);
    EXPECT_EQ(sim::nowNs() - t0, sim::k::kPinAccessNs);
    EXPECT_EQ(sim::readPins(0, ~0u), 1u << 4); // no pulls: undriven inputs read 0
    EXPECT_EQ(sim::drdyReads() - reads, 2u);
    // A mask without DRDY reads no DRDY; bank 1 ends at GPIO 53.
    EXPECT_EQ(sim::readPins(0, ~drdyBit, oddPinsUp) & drdyBit, 0u);
    EXPECT_EQ(sim::readPins(1, ~0u, oddPinsUp), 0x002AAAAAu);
    EXPECT_EQ(sim::drdyReads() - reads, 2u);

    // One pin of it.
    EXPECT_EQ(sim::readPin(4, oddPinsUp), 1);
    EXPECT_EQ(sim::readPin(7, oddPinsUp), 0);
    EXPECT_EQ(sim::readPin(3, oddPinsUp), 1);
    EXPECT_EQ(sim::readPin(3), 0);
    EXPECT_EQ(sim::readPin(sim::kGpioCount, oddPinsUp), 0);

    // Forced DRDY levels reach a bank read as they reach a pin read.
    sim::drdyLowOnRead(3);
    EXPECT_EQ(sim::readPins(0, ~0u, oddPinsUp) & drdyBit, drdyBit);
    EXPECT_EQ(sim::readPin(sim::kPinDrdy), 1);
    EXPECT_EQ(sim::readPins(0, ~0u, oddPinsUp) & drdyBit, 0u);

    // No converter: on an empty header DRDY floats to its pull, a dead
    // board's pulls it up.
    sim::Config absent;
    absent.fault = sim::Fault::Absent;
    sim::start(absent);
    EXPECT_EQ(sim::readPin(sim::kPinDrdy, oddPinsUp), 1);
    EXPECT_EQ(sim::readPin(sim::kPinDrdy), 0);
    sim::Config dead;
    dead.fault = sim::Fault::Dead;
    sim::start(dead);
    EXPECT_EQ(sim::readPin(sim::kPinDrdy), 1);
}

} // namespace
