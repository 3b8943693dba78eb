// SPDX-License-Identifier: GPL-3.0-or-later
// The scanner form of the driver on the simulated board in virtual time,
// with and without timing jitter: how often its reads meet the converter
// replacing a result.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ADS1256.h"
#include "DEV_Config.h"
#include "backdoor.h"

namespace {

struct Scan {
    std::vector<ADS1256_SAMPLE> values;
    uint64_t reads = 0, collisions = 0, endNs = 0;
    double rate() const { return reads ? (double)collisions / (double)reads : 0; }
};

Scan scan(std::optional<uint64_t> jitter, int sweeps, sim::Config c = sim::benchConfig())
{
    c.jitter = jitter;
    c.recordTrace = false;
    sim::start(c);
    Scan s;
    testing::internal::CaptureStdout();
    bool up = DEV_ModuleInit() == 0 && ADS1256_init() == 0;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(up);
    ADS1256_SAMPLE adc[8];
    for (int i = 0; i < sweeps && up; ++i) {
        ADS1256_GetAll(adc);
        s.values.insert(s.values.end(), adc, adc + 8);
    }
    s.reads = sim::reads();
    s.collisions = sim::collisions();
    s.endNs = sim::nowNs();
    EXPECT_TRUE(sim::breaches().empty()) << sim::reportText();
    DEV_ModuleExit();
    return s;
}

TEST(Jitter, ReproducibleFromItsSeed)
{
    Scan a = scan(7, 40), b = scan(7, 40), other = scan(8, 40), none = scan(std::nullopt, 40);
    EXPECT_EQ(a.endNs, b.endNs);
    EXPECT_EQ(a.collisions, b.collisions);
    EXPECT_EQ(a.values, b.values);
    EXPECT_NE(a.endNs, other.endNs);
    // Jitter only ever adds time: each of the 2 x 320 one-millisecond sleeps
    // oversleeps by at least the timer slack (50 us).
    EXPECT_GT(a.endNs, none.endNs + 640 * 50000);
}

// The scanner waits 1 ms after DRDY before RDATA, at 30,000 SPS: without
// jitter that is almost exactly 30 conversion periods, so the read always
// lands just after a result and never meets an update. With jitter it lands
// anywhere in the period, and it meets the update when its last clock falls
// into the 16-tCLK DRDY pulse before a new result: 16/256 = 6.25 % of the
// time. In real time (ad_scan with ADS1256_SIM_REPORT, two runs of 30 s on
// the development machine) the board counted 827 of 10,631 and 969 of
// 9,883 reads, 1,796 of 20,514 together (8.8 %); the virtual rate must lie
// within a factor of two of that.
TEST(Jitter, ScannerCollisionRateMatchesRealTime)
{
    Scan steady = scan(std::nullopt, 300);
    EXPECT_EQ(steady.reads, 300u * 8);
    EXPECT_EQ(steady.collisions, 0u);

    const double realRate = 1796.0 / 20514.0;
    for (uint64_t seed : {1, 2, 3}) {
        Scan s = scan(seed, 300);
        EXPECT_GT(s.rate(), realRate / 2) << "seed " << seed << ": " << s.collisions << " of " << s.reads;
        EXPECT_LT(s.rate(), realRate * 2) << "seed " << seed << ": " << s.collisions << " of " << s.reads;
    }
}

// With the strict setting a collided read mixes the old result's bytes with
// the new one's. The scanner's inputs change between two results only when
// they move, so the damage shows on the sine (AIN6 here, 100 Hz), never on a
// steady input.
TEST(Jitter, StrictCollisionsSpoilOnlyMovingInputs)
{
    sim::Config c = sim::benchConfig();
    c.inputs[6] = sim::Signal{2.5, 2.0, 100};
    Scan clean = scan(3, 300, c);
    c.strict.collision = true;
    Scan s = scan(3, 300, c);
    ASSERT_GT(s.collisions, 0u);
    ASSERT_EQ(s.values.size(), clean.values.size());
    size_t spoiled = 0;
    for (size_t i = 0; i < s.values.size(); ++i) {
        if (i % 8 != 6)
            ASSERT_EQ(s.values[i], (ADS1256_SAMPLE)sim::expectedCode(c.inputs[i % 8].offset, 1)) << i;
        else if (s.values[i] != clean.values[i])
            ++spoiled;
    }
    // Every collision on the sine spoils it (about an eighth of them).
    EXPECT_GT(spoiled, 0u);
    EXPECT_LE(spoiled, s.collisions);
}

} // namespace
