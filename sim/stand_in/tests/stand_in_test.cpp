// SPDX-License-Identifier: GPL-3.0-or-later
// The converter behind the bcm2835 library stand-in, driven frame by frame
// through the library's own calls: registers, DRDY timing, calibration
// times, results, the notes and the strict settings, the protocol checks,
// the trace, the faults and the virtual clock.
#include <gtest/gtest.h>

#include <bcm2835.h>
#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "ads1256_constants.h"
#include "backdoor.h"
#include "board.h" // the pins the converter is wired to
#include "pi_constants.h"

namespace {

// Nanoseconds per cycle of a 7.68 MHz clock, about 130.2. 256 cycles take 33.3 us, which is one
// data period at 30000 SPS.
constexpr double kTclk = 1e9 / 7.68e6;

// A board with the library started and SPI0 set up as the board access
// layer does it; frames are clocked by hand.
class Bus : public ::testing::Test {
public:
    // Every Bus test starts from a default board. A test that needs another configuration calls
    // begin() again, which starts the simulation anew.
    void SetUp() override { begin(sim::Config{}); }

    // Starts the simulated board and brings the library up on it in the order the protocol checks
    // expect: init, pin functions, then SPI. The ASSERTs leave only begin(), not the test that
    // called it. With Fault::NoRoot it stops before SPI, because bcm2835_spi_begin() returns 0
    // there.
    void begin(const sim::Config& c)
    {
        sim::start(c);
        ASSERT_EQ(bcm2835_init(), 1);
        bcm2835_gpio_fsel(sim::kPinReset, BCM2835_GPIO_FSEL_OUTP);
        bcm2835_gpio_fsel(sim::kPinCs, BCM2835_GPIO_FSEL_OUTP);
        bcm2835_gpio_fsel(sim::kPinDrdy, BCM2835_GPIO_FSEL_INPT);
        if (c.fault == sim::Fault::NoRoot)
            return;
        ASSERT_EQ(bcm2835_spi_begin(), 1);
        bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_MSBFIRST);
        bcm2835_spi_setDataMode(BCM2835_SPI_MODE1);
        bcm2835_spi_setClockDivider(BCM2835_SPI_CLOCK_DIVIDER_64);
        // RESET is active low, so it is driven high last, once the pins and the bus are set up.
        bcm2835_gpio_write(sim::kPinReset, 1);
    }

    // One frame: the bytes in order; waitAfter[i] = microseconds after byte i.
    std::vector<uint8_t> frame(const std::vector<uint8_t>& tx, std::map<size_t, uint64_t> waitAfter = {})
    {
        std::vector<uint8_t> rx;
        bcm2835_gpio_write(sim::kPinCs, 0);
        for (size_t i = 0; i < tx.size(); ++i) {
            rx.push_back(bcm2835_spi_transfer(tx[i]));
            // The wait falls inside the frame, with CS still low, as the pause between a command
            // and its data must. count() looks the index up without adding an entry to the map.
            if (waitAfter.count(i))
                bcm2835_delayMicroseconds(waitAfter[i]);
        }
        bcm2835_gpio_write(sim::kPinCs, 1);
        return rx;
    }

    // Reads count registers starting at addr. The second byte carries count - 1, so count must be
    // at least 1; rreg(9, 4) sends 19 03 FF FF FF FF. The 10 us after byte 1 keeps t6, without
    // which the read is a "data before t6" breach. The two bytes received during the command are
    // dropped.
    std::vector<uint8_t> rreg(uint8_t addr, uint8_t count)
    {
        std::vector<uint8_t> tx(2 + count, 0xFF);
        tx[0] = (uint8_t)(0x10 | addr);
        tx[1] = (uint8_t)(count - 1);
        auto rx = frame(tx, {{1, 10}});
        return std::vector<uint8_t>(rx.begin() + 2, rx.end());
    }

    // Writes data to consecutive registers from addr, again with the count less one; wreg(1,
    // {0x23, 0x05, 0x82}) sends 51 02 23 05 82. data must not be empty, since size() - 1 would
    // wrap and send 0xFF as the count.
    void wreg(uint8_t addr, std::vector<uint8_t> data)
    {
        std::vector<uint8_t> tx{(uint8_t)(0x50 | addr), (uint8_t)(data.size() - 1)};
        tx.insert(tx.end(), data.begin(), data.end());
        frame(tx);
    }

    // Reads until DRDY is low; returns the board time it took.
    uint64_t waitLow(uint64_t maxReads = 4000000)
    {
        // On the virtual clock each pin read costs board time, so polling alone carries the board
        // forward to the next result. If maxReads runs out the failure is recorded but the test
        // goes on with 0.
        uint64_t t0 = sim::nowNs();
        for (uint64_t i = 0; i < maxReads; ++i)
            if (bcm2835_gpio_lev(sim::kPinDrdy) == 0)
                return sim::nowNs() - t0;
        ADD_FAILURE() << "DRDY never went low";
        return 0;
    }

    // Joins the three data bytes after the command byte, most significant first, and extends the
    // sign: the shift left puts bit 23 in bit 31 and the shift right copies it down. FF FF FE
    // becomes 0xFFFFFE00, then -2. rx must hold four bytes.
    static int32_t decode(const std::vector<uint8_t>& rx)
    {
        uint32_t raw = ((uint32_t)rx[1] << 16) | ((uint32_t)rx[2] << 8) | rx[3];
        return (int32_t)(raw << 8) >> 8;
    }
    // Does not wait for DRDY. On a working converter call waitLow() first, or the read counts as
    // "RDATA without result". The 10 us after the command keeps t6.
    int32_t rdata() { return decode(frame({0x01, 0xFF, 0xFF, 0xFF}, {{0, 10}})); }

    // The kinds of all recorded breaches, repeats included, so that a test can compare the whole
    // list and notice an extra one.
    static std::vector<std::string> kinds()
    {
        std::vector<std::string> out;
        for (const auto& b : sim::breaches())
            out.push_back(b.kind);
        return out;
    }
};

// ---- Registers -----------------------------------------------------------------

TEST_F(Bus, PowerUpRegistersAndWrapOfMultiRegisterReads)
{
    // The DRDY bit of STATUS is expected to be 0 below, so the read has to begin with the pin low.
    waitLow();
    auto r = rreg(0, 11);
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[0] & 0xFE, 0x30); // ID 3, ORDER 0, ACAL 0, BUFEN 0
    EXPECT_EQ(r[0] & 1, 0);       // DRDY bit mirrors the pin, low here
    EXPECT_EQ(r[1], 0x01);
    EXPECT_EQ(r[2], 0x20);
    EXPECT_EQ(r[3], 0xF0);
    EXPECT_EQ(r[4], 0xE0);
    // The full-scale calibration value lies low byte first in registers 8 to 10.
    uint32_t fsc = r[8] | (r[9] << 8) | (r[10] << 16);
    EXPECT_EQ(fsc, sim::k::kCalFullScale);

    // RREG from 9, four registers: FSC1, FSC2, then round to STATUS, MUX.
    auto w = rreg(9, 4);
    EXPECT_EQ((std::vector<uint8_t>{w[0], w[1], (uint8_t)(w[2] & 0xFE), w[3]}),
              (std::vector<uint8_t>{r[9], r[10], 0x30, 0x01}));
    EXPECT_TRUE(sim::breaches().empty());
}

TEST_F(Bus, MultiRegisterWritesWrapAndKeepReadOnlyBits)
{
    wreg(1, {0x23, 0x05, 0x82}); // MUX, ADCON, DRATE
    EXPECT_EQ(sim::reg(1), 0x23);
    EXPECT_EQ(sim::reg(2), 0x05);
    EXPECT_EQ(sim::reg(3), 0x82);
    // From FSC2 round to STATUS and MUX. STATUS written with ID bits 0 (as
    // every driver does) and DRDY 1: both are ignored and no breach.
    wreg(10, {0x12, 0x03, 0x45});
    EXPECT_EQ(sim::reg(10), 0x12);
    // Of the 0x03 written only BUFEN (0x02) takes effect. With the identity 3 kept in the high
    // nibble that reads 0x32, and the DRDY bit is masked out.
    EXPECT_EQ(sim::reg(0) & 0xFE, 0x32);
    EXPECT_EQ(sim::reg(1), 0x45);
    EXPECT_TRUE(sim::breaches().empty()) << sim::reportText();
}

TEST_F(Bus, ResetCommandRestoresPowerUpButClockOut)
{
    // 0x46 is CLK = 2 (0x40) with PGA = 6, so the two halves of ADCON can be told apart after the
    // reset: one stays and the other is cleared.
    wreg(1, {0x67, 0x46, 0x82}); // ADCON with CLK = 2
    frame({0xFE});
    EXPECT_EQ(sim::reg(1), 0x01);
    EXPECT_EQ(sim::reg(2), 0x40); // CLK1:0 kept, PGA back to 0
    EXPECT_EQ(sim::reg(3), 0xF0);
    EXPECT_TRUE(sim::calibrating());
    // The RESET pin brings everything back, CLK1:0 too.
    wreg(2, {0x46});
    waitLow();
    bcm2835_gpio_write(sim::kPinReset, 0);
    EXPECT_EQ(bcm2835_gpio_lev(sim::kPinDrdy), 1); // held in reset
    bcm2835_delay(1);
    bcm2835_gpio_write(sim::kPinReset, 1);
    // 0x20 is CLK = 1, the power-up value, so the CLK = 2 that outlived the reset command is gone
    // after the pin reset.
    EXPECT_EQ(sim::reg(2), 0x20);
    EXPECT_TRUE(sim::calibrating());
    EXPECT_GT(waitLow(), 0u);
    EXPECT_FALSE(sim::calibrating());
}

// ---- DRDY timing -------------------------------------------------------------------

struct RateCase {
    const char* name;
    // The byte written to DRATE, register 3.
    uint8_t code;
    // Data period in units of 256 clock cycles, so the rate is 30000 / n: 300 gives 100 SPS and
    // 12000 gives 2.5 SPS.
    unsigned n;
    // Settling time from WAKEUP to the first result, in milliseconds. It is longer than one data
    // period: 10.18 ms at 100 SPS, where the period is 10 ms.
    double t18Ms;
};
// GoogleTest finds PrintTo by the argument's type, so it has to stay in the same namespace as
// RateCase. Without it the parameter is printed as raw bytes.
void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class DrdyTiming : public Bus, public ::testing::WithParamInterface<RateCase> {};

TEST_P(DrdyTiming, SettlingAfterSyncWakeupThenOnePeriodPerResult)
{
    const RateCase rc = GetParam();
    wreg(3, {rc.code});
    waitLow();
    // SYNC (0xFC) stops the running conversion and WAKEUP (0x00) below starts a new one, which
    // gives the settling time a known starting point.
    frame({0xFC});
    bcm2835_delayMicroseconds(4); // t11
    uint64_t t0 = sim::nowNs();
    frame({0x00});
    EXPECT_EQ(bcm2835_gpio_lev(sim::kPinDrdy), 1); // high until the settled result
    waitLow();
    double t18 = (double)(sim::nowNs() - t0);
    // The tolerance is 5 us plus 0.1 %. The fixed part leaves room for the WAKEUP frame itself,
    // which is clocked after t0 is taken, and for the step of the DRDY polling. At 1000 SPS it
    // comes to 6.18 us.
    EXPECT_NEAR(t18, rc.t18Ms * 1e6, 5000 + rc.t18Ms * 1e6 * 0.001) << "t18";

    rdata();
    EXPECT_EQ(bcm2835_gpio_lev(sim::kPinDrdy), 1); // high once the result is read
    uint64_t tRead = sim::nowNs();
    waitLow();
    // The next result follows one data period after the previous one.
    double period = rc.n * 256 * kTclk;
    // Measured from the nominal time of the first result, t0 + t18, and not from the read, so the
    // time spent in rdata() does not shift the expected period. For 100 SPS that period is 300 *
    // 256 * 130.2 ns = 10 ms.
    double sinceResult = (double)(sim::nowNs() - (uint64_t)(t0 + rc.t18Ms * 1e6));
    EXPECT_NEAR(sinceResult, period, 5000 + period * 0.001);
    EXPECT_GT(sim::nowNs(), tRead);
    EXPECT_TRUE(sim::breaches().empty()) << sim::reportText();
}

INSTANTIATE_TEST_SUITE_P(Rates, DrdyTiming,
                         ::testing::Values(RateCase{"sps30000", 0xF0, 1, 0.21},
                                           RateCase{"sps1000", 0xA1, 30, 1.18},
                                           RateCase{"sps100", 0x82, 300, 10.18},
                                           RateCase{"sps2_5", 0x03, 12000, 400.18}),
                         [](const auto& info) { return std::string(info.param.name); });

// t18 plus two periods for the full self-calibration (1.2 s at 2.5 SPS,
// where TI cites 1.23 s), plus one for the one-step calibrations.
struct CalTimeCase {
    const char* name;
    uint8_t drate, command;
    // Expected time from the end of the command frame to DRDY low, in milliseconds.
    double ms;
};
void PrintTo(const CalTimeCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class CalibrationTime : public Bus, public ::testing::WithParamInterface<CalTimeCase> {};

TEST_P(CalibrationTime, HoldsDrdyHighForItsTime)
{
    const CalTimeCase& c = GetParam();
    wreg(3, {c.drate});
    waitLow();
    frame({c.command});
    EXPECT_TRUE(sim::calibrating());
    // Taken after the command frame has ended, so clocking the command is not part of the measured
    // time.
    uint64_t t0 = sim::nowNs();
    EXPECT_EQ(bcm2835_gpio_lev(sim::kPinDrdy), 1);
    waitLow();
    EXPECT_NEAR((double)(sim::nowNs() - t0), c.ms * 1e6, 5000) << std::hex << (int)c.command;
    EXPECT_FALSE(sim::calibrating());
    EXPECT_TRUE(sim::breaches().empty());
}

// The sums are t18 plus whole periods: SELFCAL at 100 SPS is 10.18 + 20 = 30.18 ms. At 30000 SPS a
// period is 1/30 ms, which gives 0.277 ms; the 30.0 keeps the division in floating point, as 2 * 1
// / 30 in integers would be 0.
INSTANTIATE_TEST_SUITE_P(Commands, CalibrationTime,
                         ::testing::Values(CalTimeCase{"SELFCAL_at_100SPS", 0x82, 0xF0, 10.18 + 2 * 10},
                                           CalTimeCase{"SELFOCAL_at_100SPS", 0x82, 0xF1, 10.18 + 10},
                                           CalTimeCase{"SELFGCAL_at_100SPS", 0x82, 0xF2, 10.18 + 10},
                                           CalTimeCase{"SYSOCAL_at_100SPS", 0x82, 0xF3, 10.18 + 10},
                                           CalTimeCase{"SYSGCAL_at_100SPS", 0x82, 0xF4, 10.18 + 10},
                                           CalTimeCase{"SELFCAL_at_2_5SPS", 0x03, 0xF0, 400.18 + 2 * 400},
                                           CalTimeCase{"SELFCAL_at_30000SPS", 0xF0, 0xF0,
                                                       0.21 + 2 * 1 / 30.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bus, AutoCalibrationOnlyWhenAcalAndGainRateOrBufferChange)
{
    waitLow();
    wreg(1, {0x23}); // MUX only, ACAL on or off: no calibration
    wreg(0, {0x04}); // ACAL on, nothing else changed
    EXPECT_FALSE(sim::calibrating());
    // Keeps CLK = 1 (0x20) and sets PGA = 6, so the gain is the only thing that changes while ACAL
    // is on.
    wreg(2, {0x26}); // PGA 64
    EXPECT_TRUE(sim::calibrating());
    // The calibration has to end before the next write, otherwise that write is a command during
    // calibration and the check after it could see the old calibration still running.
    waitLow();
    wreg(0, {0x06}); // BUFEN on
    EXPECT_TRUE(sim::calibrating());
    waitLow();
    wreg(0, {0x02}); // ACAL off (BUFEN stays): none
    EXPECT_FALSE(sim::calibrating());
    // A new data rate would calibrate with ACAL on; here ACAL was cleared just before, so nothing
    // may start.
    wreg(3, {0x82});
    EXPECT_FALSE(sim::calibrating());
}

// ---- Results -----------------------------------------------------------------------

// AIN0 = 12.5 mV, AIN1 = 0, AIN2 = 1 V, AINCOM = 0.5 V.
void benchInputs()
{
    sim::setInput(0, 0.0125);
    sim::setInput(1, 0.0);
    sim::setInput(2, 1.0);
    sim::setInput(sim::kAincom, 0.5);
}

struct MuxCase {
    const char* name;
    // Written together to registers 1 and 2. The high nibble of mux selects the positive input and
    // the low nibble the negative one.
    uint8_t mux, adcon;
    int32_t code;
};
void PrintTo(const MuxCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class MuxResult : public Bus, public ::testing::WithParamInterface<MuxCase> {};

TEST_P(MuxResult, FollowsMuxInputsAndGain)
{
    const MuxCase& c = GetParam();
    benchInputs();
    wreg(1, {c.mux, c.adcon});
    // SYNC and WAKEUP restart the conversion, so that the result read below belongs to the new
    // inputs and gain and not to a conversion begun under the old ones.
    frame({0xFC});
    bcm2835_delayMicroseconds(4);
    frame({0x00});
    waitLow();
    EXPECT_EQ(rdata(), c.code) << std::hex << "MUX 0x" << (int)c.mux;
    EXPECT_TRUE(sim::breaches().empty()) << sim::reportText();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MuxResult,
    ::testing::Values(MuxCase{"AIN0_AIN1", 0x01, 0x00, sim::expectedCode(0.0125, 1)},
                      MuxCase{"AIN1_AIN0", 0x10, 0x00, sim::expectedCode(-0.0125, 1)},
                      MuxCase{"AIN0_AIN1_gain64", 0x01, 0x06, sim::expectedCode(0.0125, 64)},
                      MuxCase{"AIN2_AINCOM", 0x28, 0x00, sim::expectedCode(0.5, 1)},
                      MuxCase{"AIN2_above_AINCOM_is_AINCOM", 0x2F, 0x00, sim::expectedCode(0.5, 1)},
                      MuxCase{"AINCOM_AIN2_gain64_clips", 0x82, 0x07, -8388608}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bus, ResultIsTwosComplementMsbFirstOnTheWire)
{
    benchInputs();
    wreg(1, {0x10, 0x00});
    frame({0xFC});
    bcm2835_delayMicroseconds(4);
    frame({0x00});
    waitLow();
    auto rx = frame({0x01, 0xFF, 0xFF, 0xFF}, {{0, 10}});
    // The mask drops the sign extension above bit 23 and leaves the three bytes as they travel.
    // The input is negative, so the first of them is 0xFF.
    uint32_t expect = (uint32_t)sim::expectedCode(-0.0125, 1) & 0xFFFFFF;
    EXPECT_EQ(rx[1], expect >> 16);
    EXPECT_EQ(rx[2], (expect >> 8) & 0xFF);
    EXPECT_EQ(rx[3], expect & 0xFF);
    EXPECT_TRUE(sim::breaches().empty()) << sim::reportText();
}

TEST_F(Bus, NoiseIsGaussianWithTheRmsAsked)
{
    sim::Config c;
    c.noiseUv = 100;
    c.recordTrace = false;
    begin(c);
    // 100 uV at gain 1 is about 168 codes RMS.
    double sum = 0, sq = 0;
    const int n = 400;
    for (int i = 0; i < n; ++i) {
        waitLow();
        // waitLow() before each read makes every sample a new result; the noise would look too
        // small if one were counted twice.
        double v = rdata();
        sum += v;
        sq += v * v;
    }
    // The mean is subtracted, so this is the spread around it. An offset shows up only in the
    // first check.
    double mean = sum / n, rms = std::sqrt(sq / n - mean * mean);
    // With 400 samples of 168 codes RMS the mean itself scatters by 168 / 20 = 8.4 codes, so 30
    // allows about three and a half times that. The RMS scatters less, by about 6.
    EXPECT_NEAR(mean, 0, 30);
    EXPECT_NEAR(rms, 100e-6 * 8388607 / 5, 30);
}

TEST_F(Bus, LsbFirstIsReversedInSoftwareBothWays)
{
    waitLow();
    bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_LSBFIRST);
    // Drops what begin() and waitLow() recorded, so that the trace holds just the one frame below.
    sim::clearTrace();
    // RREG STATUS as the program passes it (0x10 reversed is 0x08).
    auto rx = frame({0x08, 0x00, 0xFF}, {{1, 10}});
    auto f = sim::frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].tx, (std::vector<uint8_t>{0x10, 0x00, 0xFF})); // on the wire
    EXPECT_EQ(f[0].rx[2] & 0xFE, 0x30);
    // The program gets the wire byte with its bits reversed: 0x30 becomes 0x0C, and the DRDY bit
    // moves from bit 0 to bit 7.
    EXPECT_EQ(rx[2], 0x0C | ((f[0].rx[2] & 1) << 7)); // 0x30 reversed, DRDY bit last
    EXPECT_TRUE(sim::breaches().empty());
    std::string notes;
    for (const auto& n : sim::notes())
        notes += n + "\n";
    EXPECT_NE(notes.find("bit order 0"), std::string::npos) << notes;
}

struct CoreCase {
    const char* name;
    double coreMhz;
    // The start of the expected note; the rest of its text is left open.
    const char* note;
};
void PrintTo(const CoreCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class SpiClockNote : public Bus, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(SpiClockNote, NamesTheCoreClock)
{
    sim::Config cfg;
    cfg.coreClockMhz = GetParam().coreMhz;
    begin(cfg);
    // Clocks one byte at the divider set in begin(), so the bus has been used before the notes are
    // read.
    frame({0xFE});
    ASSERT_FALSE(sim::notes().empty());
    // rfind() with position 0 can match only at the start of the string, so this tests for a
    // prefix.
    EXPECT_EQ(sim::notes()[0].rfind(GetParam().note, 0), 0u) << sim::notes()[0];
}

// The clock is the core clock over the divider of 64: 250 / 64 = 3.90625, shown as 3.906. 500 / 64
// is exactly 7.8125 and is shown as 7.812, not 7.813.
INSTANTIATE_TEST_SUITE_P(
    Cores, SpiClockNote,
    ::testing::Values(CoreCase{"core250", 250, "SPI clock 3.906 MHz (core 250 MHz / 64), above"},
                      CoreCase{"core400", 400, "SPI clock 6.250 MHz (core 400 MHz / 64), above"},
                      CoreCase{"core500", 500, "SPI clock 7.812 MHz (core 500 MHz / 64), above"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Strict settings -----------------------------------------------------------------

// Strict t6: data clocked too early is garbage. Strict range: an input
// outside the buffer's range (AGND to AVDD - 2 V with BUFEN) saturates it;
// without the setting the reading is kept and the report notes the input.
TEST_F(Bus, StrictT6AndInputRange)
{
    sim::Config cfg;
    cfg.strict.t6 = true;
    begin(cfg);
    sim::setInput(0, 0.5);
    waitLow();
    std::set<int32_t> early;
    for (int i = 0; i < 4; ++i) {
        auto rx = frame({0x01, 0xFF, 0xFF, 0xFF}); // no wait after RDATA
        early.insert(decode(rx));
        // Waits for the next result, so that the missing t6 wait is the only thing wrong with each
        // read.
        waitLow();
    }
    EXPECT_EQ(sim::breachCount("data before t6"), 4u);
    EXPECT_EQ(early.count(sim::expectedCode(0.5, 1)), 0u);
    EXPECT_GT(early.size(), 1u); // not a fixed pattern
    // The same input read with the wait gives the true code, so strict t6 affects only the early
    // reads.
    EXPECT_EQ(rdata(), sim::expectedCode(0.5, 1));

    for (bool strict : {false, true}) {
        sim::Config c;
        c.strict.range = strict;
        c.inputs[0] = sim::Signal{3.4, 0, 0};
        c.inputs[1] = sim::Signal{-0.2, 0, 0};
        begin(c);
        wreg(0, {0x02}); // BUFEN
        // AIN0 and then AIN1, each against AINCOM: one lies above the buffer's range and the other
        // below it.
        for (uint8_t mux : {0x08, 0x18}) {
            wreg(1, {mux});
            frame({0xFC});
            frame({0x00});
            waitLow();
            // With the buffer on the range is 0 to 3.0 V. In strict mode 3.4 V therefore reads as
            // 3.0 and -0.2 V as 0.0; otherwise both readings stay as they are.
            double v = mux == 0x08 ? (strict ? 3.0 : 3.4) : (strict ? 0.0 : -0.2);
            EXPECT_EQ(rdata(), sim::expectedCode(v, 1)) << strict << " MUX " << (int)mux;
        }
        std::string notes;
        for (const auto& n : sim::notes())
            notes += n + "\n";
        // Expected in both passes: the strict setting changes the reading, not the note.
        EXPECT_NE(notes.find("AIN0 reaches 3.400 V, outside the input range 0.0 to 3.0 V (buffer on)"),
                  std::string::npos)
            << notes;
    }
}

// ---- Protocol checks ---------------------------------------------------------------

struct BadCase {
    const char* name;
    const char* kind;
    // Runs against the fixture of the running test. The cases are built outside any fixture, so
    // they reach its methods through this reference, which is why those methods are public.
    std::function<void(Bus&)> bad;
};
void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class BadSequence : public Bus, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadSequence, IsOneBreach)
{
    GetParam().bad(*this);
    // Compares the whole list, so a sequence that causes a second breach, or the same one twice,
    // fails as well.
    EXPECT_EQ(kinds(), std::vector<std::string>{GetParam().kind});
}

// Each sequence breaks a single rule and keeps the others. ADCON 0xA0, for example, is the
// power-up value 0x20 with only the read-only bit 7 added.
INSTANTIATE_TEST_SUITE_P(
    Protocol, BadSequence,
    ::testing::Values(
        BadCase{"byte_outside_a_frame", "byte outside a frame", [](Bus&) { bcm2835_spi_transfer(0x01); }},
        BadCase{"data_before_t6", "data before t6",
                [](Bus& b) {
                    b.waitLow();
                    b.frame({0x01, 0xFF, 0xFF, 0xFF});
                }},
        BadCase{"rdata_without_result", "RDATA without result",
                [](Bus& b) {
                    // One result is ready. The first rdata() takes it, so the second comes before
                    // there is another.
                    b.waitLow();
                    b.rdata();
                    b.rdata();
                }},
        BadCase{"command_during_calibration", "command during calibration",
                [](Bus& b) {
                    // SELFCAL keeps the converter busy, and the register write follows at once
                    // without a waitLow().
                    b.frame({0xF0});
                    b.frame({0x50, 0x00, 0x01});
                }},
        BadCase{"unknown_command", "unknown command", [](Bus& b) { b.frame({0x02}); }},
        BadCase{"write_to_read_only_bit", "write to read-only bit", [](Bus& b) { b.wreg(2, {0xA0}); }},
        BadCase{"undefined_data_rate", "undefined data rate", [](Bus& b) { b.wreg(3, {0x55}); }},
        BadCase{"call_after_close", "call after close",
                [](Bus&) {
                    bcm2835_close();
                    bcm2835_gpio_write(sim::kPinCs, 0);
                }},
        BadCase{"write_to_non_output_pin", "write to non-output pin",
                [](Bus&) { bcm2835_gpio_write(sim::kPinDrdy, 0); }},
        BadCase{"spi_call_before_spi_begin", "SPI call before spi_begin",
                [](Bus&) {
                    // Undoes the spi_begin of SetUp. The byte is also sent outside a frame, but
                    // only the missing spi_begin may be reported.
                    bcm2835_spi_end();
                    bcm2835_spi_transfer(0x00);
                }},
        BadCase{"call_before_init", "call before init",
                [](Bus&) {
                    // A fresh start discards the bcm2835_init() done in SetUp, so the next library
                    // call comes before init.
                    sim::start(sim::Config{});
                    bcm2835_gpio_fsel(sim::kPinCs, BCM2835_GPIO_FSEL_OUTP);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Trace -------------------------------------------------------------------------

TEST_F(Bus, TraceRecordsFramesWaitsAndDrdyRuns)
{
    sim::clearTrace();
    frame({0x10, 0x00, 0xFF}, {{1, 10}});
    // Makes the fifth read the first to find DRDY low, which fixes the number of reads waitLow()
    // needs.
    sim::drdyLowOnRead(5);
    waitLow();
    bcm2835_delay(3);
    auto f = sim::frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].tx, (std::vector<uint8_t>{0x10, 0x00, 0xFF}));
    EXPECT_EQ(f[0].rx[2] >> 4, 3);
    // The trace counts the bytes sent before the wait, so the wait given to frame() as "after byte
    // 1" appears here under 2.
    EXPECT_EQ(f[0].waitsUs, (std::vector<std::pair<size_t, uint64_t>>{{2, 10}}));
    const auto& ev = sim::events();
    ASSERT_EQ(ev.size(), 5u); // CS low, frame, CS high, DRDY run, wait
    EXPECT_EQ(ev[3].kind, sim::Event::Kind::DrdyReads);
    // The five polls are recorded as one event with a count, not as five events.
    EXPECT_EQ(ev[3].count, 5u);
    EXPECT_EQ(ev[3].level, 0);
    EXPECT_TRUE(ev[4].millis);
    EXPECT_EQ(ev[4].amount, 3u);
    std::string text = sim::traceText();
    // Each byte is shown as sent/received, with the wait where it fell. Only the identity digit 3
    // of the last byte is compared, since its low digit also carries the DRDY bit.
    EXPECT_NE(text.find("FRAME 10/00 00/00 (10 us) FF/3"), std::string::npos) << text;
    EXPECT_NE(text.find("DRDY 5 reads, last low"), std::string::npos) << text;
    EXPECT_NE(text.find("WAIT 3 ms"), std::string::npos) << text;
}

TEST_F(Bus, DrdyFirstLowOnExactlyTheNthRead)
{
    sim::Config c;
    c.recordTrace = false;
    begin(c);
    sim::drdyLowOnRead(4000000);
    uint64_t before = sim::drdyReads();
    uint64_t reads = 0;
    while (bcm2835_gpio_lev(sim::kPinDrdy) != 0)
        ++reads;
    // The loop ends on the low read without counting it, hence the + 1.
    EXPECT_EQ(reads + 1, 4000000u);
    EXPECT_EQ(sim::drdyReads() - before, 4000000u);
}

// ---- Faults --------------------------------------------------------------------------

// An empty header reads what the Pi's pull-downs give: DRDY low, every byte
// 0x00 (identity 0). A dead converter's board pulls both up.
struct NoBoardCase {
    const char* name;
    sim::Fault fault;
    // What every read must give: the DRDY level and each byte received.
    uint8_t level, byte;
};
void PrintTo(const NoBoardCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

class NoBoard : public Bus, public ::testing::WithParamInterface<NoBoardCase> {};

TEST_P(NoBoard, ReadsThePulls)
{
    const NoBoardCase& c = GetParam();
    sim::Config cfg;
    cfg.fault = c.fault;
    begin(cfg);
    EXPECT_EQ(rreg(0, 2), (std::vector<uint8_t>{c.byte, c.byte}));
    // Three 0xFF bytes decode to -1 and three zeros to 0.
    EXPECT_EQ(rdata(), c.byte ? -1 : 0);
    EXPECT_EQ(sim::pinLevel(sim::kPinDrdy), c.level);
    uint64_t t0 = sim::nowNs();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(bcm2835_gpio_lev(sim::kPinDrdy), c.level);
    // The line never changes, yet each read still takes its fixed time, so a program that polls
    // with a timeout gets there on the virtual clock.
    EXPECT_EQ(sim::nowNs() - t0, 1000 * sim::k::kPinAccessNs); // a line that never moves
    // In the dead case DRDY is high during rdata(), and even so the read is not counted as a
    // breach.
    EXPECT_TRUE(sim::breaches().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, NoBoard,
                         ::testing::Values(NoBoardCase{"absent", sim::Fault::Absent, 0, 0x00},
                                           NoBoardCase{"dead", sim::Fault::Dead, 1, 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bus, IdentityFaultAndForcedStatusAndResult)
{
    sim::Config c;
    c.fault = sim::Fault::Id;
    // For Fault::Id this is the identity reported in the high nibble of STATUS.
    c.faultArg = 5;
    begin(c);
    waitLow();
    EXPECT_EQ(rreg(0, 1)[0] >> 4, 5);
    sim::setStatus(0x92);
    EXPECT_EQ(rreg(0, 1)[0] & 0xFE, 0x92);
    sim::forceResult(-2);
    waitLow();
    EXPECT_EQ(rdata(), -2);
    // nullopt ends the forcing, and the next result is converted from the inputs again.
    sim::forceResult(std::nullopt);
    waitLow();
    EXPECT_EQ(rdata(), 0); // AIN0 - AIN1 = 0 V on an empty bench
}

TEST_F(Bus, DrdyStuckAndStuckAfterResults)
{
    sim::Config c;
    c.fault = sim::Fault::DrdyStuck;
    begin(c);
    for (int i = 0; i < 100000; ++i)
        ASSERT_EQ(bcm2835_gpio_lev(sim::kPinDrdy), 1);

    c.fault = sim::Fault::DrdyStuckAfter;
    // For DrdyStuckAfter this is the number of results that can be read before DRDY stays high.
    c.faultArg = 2;
    begin(c);
    for (int i = 0; i < 2; ++i) {
        waitLow();
        rdata();
    }
    // A second is some 30000 data periods at the power-up rate, so a converter still running would
    // have had a result long since.
    bcm2835_delay(1000);
    for (int i = 0; i < 100000; ++i)
        ASSERT_EQ(bcm2835_gpio_lev(sim::kPinDrdy), 1);
    EXPECT_EQ(sim::resultsRead(), 2u);

    // Stopped for 50 ms after the second result, then converting again.
    c.faultForMs = 50;
    begin(c);
    for (int i = 0; i < 2; ++i) {
        waitLow();
        rdata();
    }
    const uint64_t stoppedAt = sim::nowNs();
    // The 1000 reads below take board time too. Stopping at 49 ms leaves them 1 ms before the
    // converter resumes, and the 2 ms after them go past the 50 ms mark.
    bcm2835_delay(49);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(bcm2835_gpio_lev(sim::kPinDrdy), 1);
    bcm2835_delay(2);
    waitLow();
    EXPECT_GE(sim::nowNs() - stoppedAt, 50000000u);
    EXPECT_EQ(rdata(), 0);
    EXPECT_EQ(sim::resultsRead(), 3u);
}

// A plain TEST, because Bus::begin() asserts that bcm2835_init() returns 1. The capture has to
// start before the call that prints.
TEST(Faults, NoMemFailsInitWithTheLibraryLine)
{
    sim::Config c;
    c.fault = sim::Fault::NoMem;
    sim::start(c);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bcm2835_init(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bcm2835_init: Unable to open /dev/mem: No such file or directory\n");
    EXPECT_FALSE(sim::mapped());
}

TEST(Faults, NoRootMapsGpioButNotSpi)
{
    sim::Config c;
    c.fault = sim::Fault::NoRoot;
    sim::start(c);
    EXPECT_EQ(bcm2835_init(), 1);
    bcm2835_gpio_fsel(sim::kPinCs, BCM2835_GPIO_FSEL_OUTP);
    EXPECT_EQ(sim::pinFunction(sim::kPinCs), BCM2835_GPIO_FSEL_OUTP);
    EXPECT_EQ(bcm2835_spi_begin(), 0);
    EXPECT_FALSE(sim::spi().begun);
    // GPIO 10 is the MOSI pin of SPI0, which a successful spi_begin would switch away from input.
    EXPECT_EQ(sim::pinFunction(10), BCM2835_GPIO_FSEL_INPT); // nothing changed
    EXPECT_TRUE(sim::breaches().empty());
}

// ---- Virtual clock ----------------------------------------------------------------------

TEST(Clock, ProcessClocksFollowTheVirtualClock)
{
    sim::Config c;
    c.wallStartSec = 2240524800; // 2041: past the 32-bit time_t limit
    sim::start(c);
    struct timespec mono0;
    clock_gettime(CLOCK_MONOTONIC, &mono0);
    EXPECT_EQ(time(nullptr), (time_t)2240524800);
    clock_t cpu0 = clock();

    // Together 1.500250 s. The checks below expect exactly that, so reading the clocks must not
    // advance virtual time. The delays work without bcm2835_init().
    bcm2835_delay(1500);
    bcm2835_delayMicroseconds(250);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    EXPECT_EQ(tv.tv_sec, (time_t)2240524801);
    EXPECT_EQ(tv.tv_usec, 500250);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    EXPECT_EQ(ts.tv_sec, (time_t)2240524801);
    EXPECT_EQ(ts.tv_nsec, 500250000);
    time_t t;
    EXPECT_EQ(time(&t), (time_t)2240524801);
    EXPECT_EQ(t, (time_t)2240524801);
    // clock() counts microseconds (CLOCKS_PER_SEC is 1000000), so the difference is 1500250.
    EXPECT_EQ(clock() - cpu0, (clock_t)1500250);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Compared as an absolute value, not a difference: the process CPU clock counts from
    // sim::start().
    EXPECT_EQ(ts.tv_sec, 1);
    EXPECT_EQ(ts.tv_nsec, 500250000);

    // The monotonic clock is the real one: 1.5 virtual seconds took no time.
    struct timespec mono1;
    clock_gettime(CLOCK_MONOTONIC, &mono1);
    double realElapsed = (mono1.tv_sec - mono0.tv_sec) + (mono1.tv_nsec - mono0.tv_nsec) * 1e-9;
    EXPECT_LT(realElapsed, 1.0);
}

TEST(Clock, RealModeUsesTheLibraryClocksAndRealWaits)
{
    sim::Config c;
    c.time = sim::TimeMode::Real;
    sim::start(c);
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    time_t before = time(nullptr);
    EXPECT_GT((long long)before, 1700000000LL); // the machine's clock, not the test date
    uint64_t t0 = sim::nowNs();
    bcm2835_delay(20);
    // Only a lower bound, since a real wait may last longer than asked. The check below repeats it
    // on the system's own monotonic clock.
    EXPECT_GE(sim::nowNs() - t0, 20000000u);
    struct timespec mono2;
    clock_gettime(CLOCK_MONOTONIC, &mono2);
    EXPECT_GE((mono2.tv_sec - mono.tv_sec) * 1000000000LL + (mono2.tv_nsec - mono.tv_nsec), 20000000LL);
}

} // namespace
