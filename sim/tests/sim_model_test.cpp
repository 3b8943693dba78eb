// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated board on its own: the converter model's registers, commands,
// DRDY timing and result codes, the protocol checks, the faults, the
// settings of a program run and the virtual clock.
#include <gtest/gtest.h>

#include <bcm2835.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ADS1256.h"
#include "ads1256_model.h"
#include "sim_board.h"
#include "sim_bus.h" // the divider as SPI0 takes it
#include "sim_constants.h"

namespace {

constexpr double kTclk = 1e9 / 7.68e6;

// A board with the library started and SPI0 set up as the board access
// layer does it; frames are clocked by hand.
class Bus : public ::testing::Test {
public:
    void SetUp() override { begin(sim::Config{}); }

    void begin(const sim::Config& c)
    {
        sim::start(c);
        ASSERT_EQ(bcm2835_init(), 1);
        bcm2835_gpio_fsel(PIN_RESET, BCM2835_GPIO_FSEL_OUTP);
        bcm2835_gpio_fsel(PIN_CS, BCM2835_GPIO_FSEL_OUTP);
        bcm2835_gpio_fsel(PIN_DRDY, BCM2835_GPIO_FSEL_INPT);
        if (c.fault == sim::Fault::NoRoot)
            return;
        ASSERT_EQ(bcm2835_spi_begin(), 1);
        bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_MSBFIRST);
        bcm2835_spi_setDataMode(BCM2835_SPI_MODE1);
        bcm2835_spi_setClockDivider(BCM2835_SPI_CLOCK_DIVIDER_64);
        bcm2835_gpio_write(PIN_RESET, 1);
    }

    // One frame: the bytes in order; waitAfter[i] = microseconds after byte i.
    std::vector<uint8_t> frame(const std::vector<uint8_t>& tx, std::map<size_t, uint64_t> waitAfter = {})
    {
        std::vector<uint8_t> rx;
        bcm2835_gpio_write(PIN_CS, 0);
        for (size_t i = 0; i < tx.size(); ++i) {
            rx.push_back(bcm2835_spi_transfer(tx[i]));
            if (waitAfter.count(i))
                bcm2835_delayMicroseconds(waitAfter[i]);
        }
        bcm2835_gpio_write(PIN_CS, 1);
        return rx;
    }

    std::vector<uint8_t> rreg(uint8_t addr, uint8_t count)
    {
        std::vector<uint8_t> tx(2 + count, 0xFF);
        tx[0] = (uint8_t)(0x10 | addr);
        tx[1] = (uint8_t)(count - 1);
        auto rx = frame(tx, {{1, 10}});
        return std::vector<uint8_t>(rx.begin() + 2, rx.end());
    }

    void wreg(uint8_t addr, std::vector<uint8_t> data)
    {
        std::vector<uint8_t> tx{(uint8_t)(0x50 | addr), (uint8_t)(data.size() - 1)};
        tx.insert(tx.end(), data.begin(), data.end());
        frame(tx);
    }

    // Reads until DRDY is low; returns the board time it took.
    uint64_t waitLow(uint64_t maxReads = 4000000)
    {
        uint64_t t0 = sim::nowNs();
        for (uint64_t i = 0; i < maxReads; ++i)
            if (bcm2835_gpio_lev(PIN_DRDY) == 0)
                return sim::nowNs() - t0;
        ADD_FAILURE() << "DRDY never went low";
        return 0;
    }

    int32_t rdata()
    {
        auto rx = frame({0x01, 0xFF, 0xFF, 0xFF}, {{0, 10}});
        uint32_t raw = ((uint32_t)rx[1] << 16) | ((uint32_t)rx[2] << 8) | rx[3];
        return (int32_t)(raw << 8) >> 8;
    }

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
    waitLow();
    auto r = rreg(0, 11);
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[0] & 0xFE, 0x30); // ID 3, ORDER 0, ACAL 0, BUFEN 0
    EXPECT_EQ(r[0] & 1, 0);       // DRDY bit mirrors the pin, low here
    EXPECT_EQ(r[1], 0x01);
    EXPECT_EQ(r[2], 0x20);
    EXPECT_EQ(r[3], 0xF0);
    EXPECT_EQ(r[4], 0xE0);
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
    EXPECT_EQ(sim::reg(0) & 0xFE, 0x32);
    EXPECT_EQ(sim::reg(1), 0x45);
    EXPECT_TRUE(sim::breaches().empty()) << sim::reportText();
}

TEST_F(Bus, ResetCommandRestoresPowerUpButClockOut)
{
    wreg(1, {0x67, 0x46, 0x82}); // ADCON with CLK = 2
    frame({0xFE});
    EXPECT_EQ(sim::reg(1), 0x01);
    EXPECT_EQ(sim::reg(2), 0x40); // CLK1:0 kept, PGA back to 0
    EXPECT_EQ(sim::reg(3), 0xF0);
    EXPECT_TRUE(sim::calibrating());
    // The RESET pin brings everything back, CLK1:0 too.
    wreg(2, {0x46});
    waitLow();
    bcm2835_gpio_write(PIN_RESET, 0);
    EXPECT_EQ(bcm2835_gpio_lev(PIN_DRDY), 1); // held in reset
    bcm2835_delay(1);
    bcm2835_gpio_write(PIN_RESET, 1);
    EXPECT_EQ(sim::reg(2), 0x20);
    EXPECT_TRUE(sim::calibrating());
    EXPECT_GT(waitLow(), 0u);
    EXPECT_FALSE(sim::calibrating());
}

// ---- DRDY timing -------------------------------------------------------------------

struct RateCase {
    uint8_t code;
    unsigned n;
    double t18Ms;
};

class DrdyTiming : public Bus, public ::testing::WithParamInterface<RateCase> {};

TEST_P(DrdyTiming, SettlingAfterSyncWakeupThenOnePeriodPerResult)
{
    const RateCase rc = GetParam();
    wreg(3, {rc.code});
    waitLow();
    frame({0xFC});
    bcm2835_delayMicroseconds(4); // t11
    uint64_t t0 = sim::nowNs();
    frame({0x00});
    EXPECT_EQ(bcm2835_gpio_lev(PIN_DRDY), 1); // high until the settled result
    waitLow();
    double t18 = (double)(sim::nowNs() - t0);
    EXPECT_NEAR(t18, rc.t18Ms * 1e6, 5000 + rc.t18Ms * 1e6 * 0.001) << "t18";

    rdata();
    EXPECT_EQ(bcm2835_gpio_lev(PIN_DRDY), 1); // high once the result is read
    uint64_t tRead = sim::nowNs();
    waitLow();
    // The next result follows one data period after the previous one.
    double period = rc.n * 256 * kTclk;
    double sinceResult = (double)(sim::nowNs() - (uint64_t)(t0 + rc.t18Ms * 1e6));
    EXPECT_NEAR(sinceResult, period, 5000 + period * 0.001);
    EXPECT_GT(sim::nowNs(), tRead);
    EXPECT_TRUE(sim::breaches().empty()) << sim::reportText();
}

INSTANTIATE_TEST_SUITE_P(Rates, DrdyTiming,
                         ::testing::Values(RateCase{0xF0, 1, 0.21}, RateCase{0xA1, 30, 1.18},
                                           RateCase{0x82, 300, 10.18}, RateCase{0x03, 12000, 400.18}));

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

TEST_F(Bus, EachCalibrationHoldsDrdyHighForItsTime)
{
    // t18 plus two periods for the full self-calibration (1.2 s at 2.5 SPS,
    // where TI cites 1.23 s), plus one for the one-step calibrations.
    struct Case {
        uint8_t drate, command;
        double ms;
    };
    const Case cases[] = {
        {0x82, 0xF0, 10.18 + 2 * 10},      {0x82, 0xF1, 10.18 + 10}, {0x82, 0xF2, 10.18 + 10},
        {0x82, 0xF3, 10.18 + 10},          {0x82, 0xF4, 10.18 + 10}, {0x03, 0xF0, 400.18 + 2 * 400},
        {0xF0, 0xF0, 0.21 + 2 * 1 / 30.0},
    };
    for (const Case& c : cases) {
        begin(sim::Config{});
        wreg(3, {c.drate});
        waitLow();
        frame({c.command});
        EXPECT_TRUE(sim::calibrating());
        uint64_t t0 = sim::nowNs();
        EXPECT_EQ(bcm2835_gpio_lev(PIN_DRDY), 1);
        waitLow();
        EXPECT_NEAR((double)(sim::nowNs() - t0), c.ms * 1e6, 5000) << std::hex << (int)c.command;
        EXPECT_FALSE(sim::calibrating());
        EXPECT_TRUE(sim::breaches().empty());
    }
}

TEST_F(Bus, AutoCalibrationOnlyWhenAcalAndGainRateOrBufferChange)
{
    waitLow();
    wreg(1, {0x23}); // MUX only, ACAL on or off: no calibration
    wreg(0, {0x04}); // ACAL on, nothing else changed
    EXPECT_FALSE(sim::calibrating());
    wreg(2, {0x26}); // PGA 64
    EXPECT_TRUE(sim::calibrating());
    waitLow();
    wreg(0, {0x06}); // BUFEN on
    EXPECT_TRUE(sim::calibrating());
    waitLow();
    wreg(0, {0x02}); // ACAL off (BUFEN stays): none
    EXPECT_FALSE(sim::calibrating());
    wreg(3, {0x82});
    EXPECT_FALSE(sim::calibrating());
}

// ---- Results -----------------------------------------------------------------------

TEST(Code, FormulaAtTheClipValues)
{
    struct Case {
        double volts;
        int pga;
        int32_t code;
    };
    const Case cases[] = {
        {0, 1, 0},
        {5.0, 1, 8388607},
        {6.0, 1, 8388607},
        {-5.0, 1, -8388607},
        {-6.0, 1, -8388608},
        {0.078125, 64, 8388607},
        {-1.0, 64, -8388608},
        {0.0125, 1, 20972},
        {-0.0125, 1, -20972},
        {0.0125, 64, 1342177},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::expectedCode(c.volts, c.pga), c.code) << c.volts << " V at gain " << c.pga;
        EXPECT_EQ(sim::Ads1256Model::code(c.volts, c.pga), c.code) << c.volts << " V at gain " << c.pga;
    }
    EXPECT_EQ(sim::Ads1256Model::gain(6), 64);
    EXPECT_EQ(sim::Ads1256Model::gain(7), 64);
    EXPECT_EQ(sim::Ads1256Model::gain(3), 8);
}

TEST_F(Bus, ResultFollowsMuxInputsAndGainMsbFirst)
{
    sim::setInput(0, 0.0125);
    sim::setInput(1, 0.0);
    sim::setInput(2, 1.0);
    sim::setInput(sim::kAincom, 0.5);
    struct Case {
        uint8_t mux, adcon;
        int32_t code;
    };
    const Case cases[] = {
        {0x01, 0x00, sim::expectedCode(0.0125, 1)},  {0x10, 0x00, sim::expectedCode(-0.0125, 1)},
        {0x01, 0x06, sim::expectedCode(0.0125, 64)}, {0x28, 0x00, sim::expectedCode(0.5, 1)},
        {0x2F, 0x00, sim::expectedCode(0.5, 1)},     {0x82, 0x07, -8388608},
    };
    for (const Case& c : cases) {
        wreg(1, {c.mux, c.adcon});
        frame({0xFC});
        bcm2835_delayMicroseconds(4);
        frame({0x00});
        waitLow();
        EXPECT_EQ(rdata(), c.code) << std::hex << "MUX 0x" << (int)c.mux;
    }
    // Two's complement on the wire.
    wreg(1, {0x10, 0x00});
    frame({0xFC});
    bcm2835_delayMicroseconds(4);
    frame({0x00});
    waitLow();
    auto rx = frame({0x01, 0xFF, 0xFF, 0xFF}, {{0, 10}});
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
        double v = rdata();
        sum += v;
        sq += v * v;
    }
    double mean = sum / n, rms = std::sqrt(sq / n - mean * mean);
    EXPECT_NEAR(mean, 0, 30);
    EXPECT_NEAR(rms, 100e-6 * 8388607 / 5, 30);
}

// ---- The converter alone, at chosen times ------------------------------------------

// The model driven directly: every byte 2048 ns (3.9 MHz), chip select moves
// 100 ns before and after a frame, and `t` is where the bus has got to.
struct Part {
    sim::Ads1256Model m{0};
    uint64_t t = 1000;
    static constexpr uint64_t kByte = 2048;

    void in(int index, double volts) { m.setInput(index, sim::Signal{volts, 0, 0}); }

    // gapUs: the wait after the first byte (t6 for RDATA and RREG).
    std::vector<uint8_t> frame(const std::vector<uint8_t>& tx, double gapUs = 0)
    {
        std::vector<uint8_t> rx;
        m.chipSelect(false, t);
        t += 100;
        for (size_t i = 0; i < tx.size(); ++i) {
            rx.push_back(m.transfer(tx[i], t, t + kByte));
            t += kByte;
            if (i == 0)
                t += (uint64_t)(gapUs * 1000);
        }
        m.chipSelect(true, t);
        t += 100;
        return rx;
    }
    void wreg(uint8_t addr, std::vector<uint8_t> data)
    {
        std::vector<uint8_t> tx{(uint8_t)(0x50 | addr), (uint8_t)(data.size() - 1)};
        tx.insert(tx.end(), data.begin(), data.end());
        frame(tx);
    }
    static int32_t decode(const std::vector<uint8_t>& rx, size_t from = 1)
    {
        uint32_t raw = ((uint32_t)rx[from] << 16) | ((uint32_t)rx[from + 1] << 8) | rx[from + 2];
        return (int32_t)(raw << 8) >> 8;
    }
    int32_t rdata() { return decode(frame({0x01, 0xFF, 0xFF, 0xFF}, 10)); }
    // SYNC, then WAKEUP whose first clock is at the returned time.
    uint64_t syncWakeup()
    {
        frame({0xFC});
        t += 4000;
        uint64_t wake = t + 100;
        frame({0x00});
        return wake;
    }
    // Moves on to the moment DRDY falls.
    uint64_t untilLow()
    {
        while (m.drdy(t)) {
            auto next = m.nextDrdyChange(t);
            if (!next) {
                ADD_FAILURE() << "DRDY never falls";
                return t;
            }
            t = std::max(t + 1, *next);
        }
        return t;
    }
    uint32_t word(int addr) const
    {
        auto& mm = const_cast<sim::Ads1256Model&>(m);
        return mm.reg(addr, t) | (mm.reg(addr + 1, t) << 8) | ((uint32_t)mm.reg(addr + 2, t) << 16);
    }
};

// The data sheet's filter written out literally: the input sampled every 4
// master clocks from `firstNs`, five boxes of 64 convolved (the sinc5), the
// result every 64 samples, and the mean of N of those.
double referenceFilter(const std::function<double(double)>& volts, double firstNs, unsigned n)
{
    std::vector<double> w(64, 1.0 / 64);
    for (int stage = 1; stage < 5; ++stage) {
        std::vector<double> next(w.size() + 63, 0.0);
        for (size_t i = 0; i < w.size(); ++i)
            for (int j = 0; j < 64; ++j)
                next[i + j] += w[i] / 64;
        w = next;
    }
    const double ts = 4 * kTclk;
    double sum = 0;
    for (unsigned m = 0; m < n; ++m)
        for (size_t k = 0; k < w.size(); ++k)
            sum += w[k] * volts(firstNs + (64.0 * m + k) * ts);
    return sum / n;
}

// A sine's response at the averager's nulls and in its pass band: the
// settled result after a restart is the filtered input over the t18 since
// it, so a sine at the data rate (or a multiple) reads about 0, and 50 Hz at
// 100 SPS reads 2/pi of it as the input stood at the window's centre, about
// 5 ms before DRDY.
TEST(Filter, SineResponseAtNullsAndInTheBand)
{
    struct Case {
        uint8_t drate;
        unsigned n;
        double hz, factor;
    };
    const Case cases[] = {
        {0x63, 600, 50, 0},   {0x23, 3000, 50, 0},       {0x72, 500, 60, 0},
        {0x82, 300, 1000, 0}, {0x82, 300, 50, 2 / M_PI}, {0xF0, 1, 50, 1},
    };
    const double amplitude = 1.0; // V, gain 1: 1,677,721 codes
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, N " << c.n);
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
        EXPECT_NEAR(code, sim::expectedCode(expect, 1), 1677721 * 2e-4) << "result " << code;
        double ref = referenceFilter(
            [&](double t) { return amplitude * std::sin(2 * M_PI * c.hz * t * 1e-9); }, (double)s, c.n);
        EXPECT_NEAR(code, sim::expectedCode(ref, 1), 2);
        // Ready t18 after the restart; the window's centre lies that much
        // minus the delay to DRDY before it.
        EXPECT_EQ(low - s, p.m.settleNs());
        if (c.hz == 50 && c.n == 300) {
            EXPECT_NEAR((low - centre) * 1e-6, 5.1, 0.1) << "group delay, ms";
        }
    }
}

// Without SYNC/WAKEUP a new MUX or gain reaches the results through the
// filter: the results whose window straddles the write mix old and new, and
// only the first whose window lies wholly after it reads the new input alone.
TEST(Filter, SettlingAfterAnUnsynchronisedChange)
{
    struct Case {
        const char* what;
        uint8_t reg, value;
        int32_t settled;
    };
    const Case cases[] = {
        {"MUX to AIN2-AIN1", 1, 0x21, sim::expectedCode(0.2, 1)},
        {"PGA to 4", 2, 0x22, sim::expectedCode(1.0, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Part p;
        p.in(0, 1.0);
        p.in(2, 0.2);
        p.wreg(3, {0x82}); // 100 SPS
        uint64_t s = p.syncWakeup();
        p.untilLow();
        EXPECT_EQ(p.rdata(), sim::expectedCode(1.0, 1));
        // Part way into the next conversion.
        p.t += 3000000;
        uint64_t change = p.t + 100 + 3 * Part::kByte; // taken at the data byte's last clock
        p.wreg(c.reg, {c.value});
        double before = sim::expectedCode(1.0, 1) / 8388607.0 * 5;
        double after = c.settled / 8388607.0 * 5;
        std::vector<int32_t> got;
        for (int k = 1; k <= 3; ++k) {
            p.untilLow();
            got.push_back(p.rdata());
            double ref = referenceFilter([&](double t) { return t < (double)change ? before : after; },
                                         (double)s + k * 76800.0 * kTclk, 300);
            EXPECT_NEAR(got.back(), sim::expectedCode(ref, 1), 2) << "result " << k;
        }
        // The result in progress straddles the write: it lies between the old
        // and the new reading; the next one's window (10.13 ms, just over a
        // period) lies wholly after the write.
        const int32_t old = sim::expectedCode(1.0, 1);
        EXPECT_GT(std::abs(got[0] - old), 1000);
        EXPECT_GT(std::abs(got[0] - c.settled), 1000);
        EXPECT_EQ(got[0] > old, c.settled > old);
        EXPECT_EQ(got[0]<c.settled, c.settled> old);
        EXPECT_EQ(got[1], c.settled);
        EXPECT_EQ(got[2], c.settled);
    }
}

// The data sheet's cycling: DRDY low, WREG MUX, SYNC, WAKEUP, then RDATA
// reads the previous input's result (still held), no breach; the next DRDY
// brings the new input's, settled.
TEST(Filter, HeldResultStaysReadableAfterSyncWakeup)
{
    Part p;
    p.in(0, 1.0);
    p.in(2, 0.5);
    std::vector<std::string> breaches;
    p.m.setReporters([&](const char* kind, const char*, uint64_t) { breaches.push_back(kind); }, nullptr);
    p.untilLow();
    p.wreg(1, {0x21});
    p.syncWakeup();
    EXPECT_TRUE(p.m.drdy(p.t)); // high until the settled result
    EXPECT_EQ(p.rdata(), sim::expectedCode(1.0, 1));
    p.untilLow();
    EXPECT_EQ(p.rdata(), sim::expectedCode(0.5, 1));
    EXPECT_TRUE(breaches.empty());
    EXPECT_EQ(p.rdata(), sim::expectedCode(0.5, 1)); // read again: nothing new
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
    EXPECT_EQ(p.rdata(), sim::expectedCode(1.0, 1));
}

// The power-up result is a conversion of AIN0-AIN1; WAKEUP restarts on its
// first clock (t18 from there, not from its end); ORDER = 1 sends each byte
// of a result least significant bit first.
TEST(Filter, PowerUpResultWakeupEdgeAndOrder)
{
    Part p;
    p.in(0, 0.75);
    EXPECT_EQ(p.rdata(), sim::expectedCode(0.75, 1));

    p.frame({0xFC});
    p.t += 4000;
    uint64_t first = p.t + 100;
    p.m.chipSelect(false, p.t);
    p.m.transfer(0x00, first, first + 40000); // a slow byte: 40 us
    p.m.chipSelect(true, first + 40100);
    p.t = first + 40100;
    EXPECT_EQ(p.untilLow() - first, p.m.settleNs());

    p.wreg(0, {0x08}); // ORDER
    int32_t code = sim::expectedCode(0.75, 1);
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
    EXPECT_EQ(got[0], sim::expectedCode(0.1, 1));
    EXPECT_GT(got[1], got[0]);
    EXPECT_GT(got[3], got[2]);
    EXPECT_EQ(p.m.resultsRead(), 4u);
    EXPECT_EQ(p.m.collisions(), 0u);
}

// ---- Calibration ------------------------------------------------------------------------

// code = (PGA x Vin / (2 VREF) - OFC / 0x400000) x FSC x beta, with
// FSC x beta = 2^23 - 1 at the ideal FSC and the part's own offset 0x12.
TEST(Calibration, OffsetAndFullScaleWordsApplyToEveryResult)
{
    struct Case {
        int32_t ofc;
        uint32_t fsc;
        double volts;
        int32_t code;
    };
    const Case cases[] = {
        {0x12, 0x44AC08, 0.5, 838861},                 // the ideal words: the plain code
        {0x12 + 0x1000, 0x44AC08, 0.5, 838861 - 8192}, // 1 OFC step is 2 codes
        {0x12 - 0x1000, 0x44AC08, 0.5, 838861 + 8192},
        {0x12, 0x44AC08 * 2, 0.5, 1677721}, // FSC doubled: the code too
        {0x12, 0x44AC08 / 2, -1.0, -838861},
        {0x12, 0x44AC08 * 2, 3.0, 8388607}, // clips
        {0x12 + 0x100000, 0x44AC08 * 3, 0.0, -6291455},
    };
    for (const Case& c : cases) {
        Part p;
        p.in(0, c.volts);
        uint32_t o = (uint32_t)c.ofc & 0xFFFFFF;
        p.wreg(5, {(uint8_t)o, (uint8_t)(o >> 8), (uint8_t)(o >> 16), (uint8_t)c.fsc, (uint8_t)(c.fsc >> 8),
                   (uint8_t)(c.fsc >> 16)});
        p.syncWakeup();
        p.untilLow();
        EXPECT_EQ(p.rdata(), c.code) << std::hex << "OFC 0x" << c.ofc << " FSC 0x" << c.fsc;
    }
}

// Self calibrations measure the part (inputs tied inside): whatever the
// input, the words come out as the part's own. System calibrations measure
// the selected input: an offset calibration makes it read 0, a gain
// calibration makes it read full scale.
TEST(Calibration, EachCommandMeasuresWhatItShould)
{
    struct Case {
        uint8_t command;
        double volts;
        int32_t ofc; // the words afterwards
        uint32_t fsc;
        int32_t after; // the input's code afterwards
    };
    // OFC and FSC start off their values: 0x400 steps of offset (2048
    // codes) and FSC 0x400000.
    const int32_t ofc0 = 0x12 + 0x400;
    const uint32_t fsc0 = 0x400000;
    auto plain = [](double v) { return sim::expectedCode(v, 1); };
    const double scale0 = (double)fsc0 / 0x44AC08;
    const Case cases[] = {
        {0xF0, 0.3, 0x12, 0x44AC08, plain(0.3)},
        {0xF1, 0.3, 0x12, fsc0, (int32_t)std::lround(plain(0.3) * scale0)},
        {0xF2, 0.3, ofc0, 0x44AC08, plain(0.3) - 2048},
        // 0.3 V is 0.06 of +-2 VREF: 0.06 x 0x400000 = 251658 OFC steps.
        {0xF3, 0.3, 0x12 + 251658, fsc0, 0},
        // 4 V, less the offset, becomes full scale.
        {0xF4, 4.0, ofc0, (uint32_t)std::lround(0x44AC08 * 8388607.0 / (plain(4.0) - 2048)), 8388607},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.command);
        Part p;
        p.in(0, c.volts);
        uint32_t o = (uint32_t)ofc0;
        p.wreg(5, {(uint8_t)o, (uint8_t)(o >> 8), (uint8_t)(o >> 16), (uint8_t)fsc0, (uint8_t)(fsc0 >> 8),
                   (uint8_t)(fsc0 >> 16)});
        p.untilLow();
        p.frame({c.command});
        p.untilLow();
        EXPECT_EQ((int32_t)(p.word(5) << 8) >> 8, c.ofc);
        EXPECT_EQ(p.word(8), c.fsc);
        EXPECT_NEAR(p.rdata(), c.after, 1);
    }
}

// ---- Faults, library semantics -----------------------------------------------------------------

TEST(StandIn, DividerAndCoreClockAsTheHeaderDocuments)
{
    struct Case {
        uint16_t divider;
        unsigned effective;
    };
    // 0 and 1 divide by 65536; odd dividers are rounded down to even.
    const Case cases[] = {{0, 65536}, {1, 65536}, {2, 2}, {3, 2}, {64, 64}, {65, 64}, {255, 254}, {256, 256}};
    for (double core : {250.0, 400.0, 500.0}) {
        sim::Config c;
        c.coreClockMhz = core;
        sim::start(c);
        for (const Case& d : cases) {
            EXPECT_EQ(sim::effectiveDivider(d.divider), d.effective) << d.divider;
            EXPECT_DOUBLE_EQ(sim::spiClockHz(d.divider), core * 1e6 / d.effective) << d.divider;
        }
    }
}

TEST_F(Bus, LsbFirstIsReversedInSoftwareBothWays)
{
    waitLow();
    bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_LSBFIRST);
    sim::clearTrace();
    // RREG STATUS as the program passes it (0x10 reversed is 0x08).
    auto rx = frame({0x08, 0x00, 0xFF}, {{1, 10}});
    auto f = sim::frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].tx, (std::vector<uint8_t>{0x10, 0x00, 0xFF})); // on the wire
    EXPECT_EQ(f[0].rx[2] & 0xFE, 0x30);
    EXPECT_EQ(rx[2], 0x0C | ((f[0].rx[2] & 1) << 7)); // 0x30 reversed, DRDY bit last
    EXPECT_TRUE(sim::breaches().empty());
    std::string notes;
    for (const auto& n : sim::notes())
        notes += n + "\n";
    EXPECT_NE(notes.find("bit order 0"), std::string::npos) << notes;
}

TEST_F(Bus, SpiClockNoteNamesTheCoreClock)
{
    const std::pair<double, const char*> cases[] = {
        {250, "SPI clock 3.906 MHz (core 250 MHz / 64), above"},
        {400, "SPI clock 6.250 MHz (core 400 MHz / 64), above"},
        {500, "SPI clock 7.812 MHz (core 500 MHz / 64), above"},
    };
    for (const auto& c : cases) {
        sim::Config cfg;
        cfg.coreClockMhz = c.first;
        begin(cfg);
        frame({0xFE});
        ASSERT_FALSE(sim::notes().empty());
        EXPECT_EQ(sim::notes()[0].rfind(c.second, 0), 0u) << sim::notes()[0];
    }
}

// ---- Strict settings -----------------------------------------------------------------

// A read whose last RDATA clock falls into the DRDY pulse before a new result
// meets the update: counted in both modes; strict, the bytes already
// rewritten (most significant first, over the pulse) are the new result's.
TEST(Strict, CollidedReadMixesOldAndNewBytes)
{
    const double pulse = 16 * kTclk, period = 256 * kTclk;
    struct Case {
        bool strict;
        double intoPulse; // fraction of the pulse at the latch
        int newBytes;
    };
    const Case cases[] = {{false, 0.1, 0}, {true, 0.1, 1}, {true, 0.5, 2}, {true, 0.9, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.strict << " " << c.intoPulse);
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
}

// Which of the programs' readings a real part would spoil, at the default
// divider of 64 (3.9 MHz, twice the rating): the logger form's start-up and
// readings under each strict setting. SCLK above the rating spoils about one
// reading in fourteen (each bit wrong with p = 0.003 x (3.9 / 1.92 - 1)); at
// divider 256 (0.98 MHz) none. The driver waits t6 and keeps its inputs in
// range, so those settings spoil nothing.
TEST_F(Bus, ProgramsReadingsUnderStrictSettings)
{
    struct Case {
        const char* what;
        sim::Strict strict;
        uint16_t divider;
        double minSpoiled, maxSpoiled;
    };
    using Flag = bool sim::Strict::*;
    auto only = [](Flag field) {
        sim::Strict s;
        s.*field = true;
        return s;
    };
    const Case cases[] = {
        {"sclk at 64", only(&sim::Strict::sclk), 64, 0.03, 0.14},
        {"sclk at 256", only(&sim::Strict::sclk), 256, 0, 0},
        {"t6", only(&sim::Strict::t6), 64, 0, 0},
        {"range", only(&sim::Strict::range), 64, 0, 0},
        {"collision", only(&sim::Strict::collision), 64, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Config cfg = sim::benchConfig();
        cfg.recordTrace = false;
        cfg.strict = c.strict;
        sim::start(cfg);
        ASSERT_EQ(DEV_ModuleInit(), 0);
        bcm2835_spi_setClockDivider(c.divider);
        testing::internal::CaptureStdout();
        ASSERT_EQ(ADS1256_init(0), 0) << testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStdout();
        ADS1256_SetMode(1);
        const int32_t want[3] = {sim::expectedCode(0.0125, 1), sim::expectedCode(-0.025, 1),
                                 sim::expectedCode(0.05, 1)};
        int spoiled = 0, n = 600;
        for (int i = 0; i < n; ++i)
            spoiled += (int32_t)ADS1256_GetChannalValue(i % 3) != want[i % 3];
        DEV_ModuleExit();
        EXPECT_GE(spoiled, c.minSpoiled * n);
        EXPECT_LE(spoiled, c.maxSpoiled * n);
    }
}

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
        early.insert(Part::decode(rx));
        waitLow();
    }
    EXPECT_EQ(sim::breachCount("data before t6"), 4u);
    EXPECT_EQ(early.count(sim::expectedCode(0.5, 1)), 0u);
    EXPECT_GT(early.size(), 1u); // not a fixed pattern
    EXPECT_EQ(rdata(), sim::expectedCode(0.5, 1));

    for (bool strict : {false, true}) {
        sim::Config c;
        c.strict.range = strict;
        c.inputs[0] = sim::Signal{3.4, 0, 0};
        c.inputs[1] = sim::Signal{-0.2, 0, 0};
        begin(c);
        wreg(0, {0x02}); // BUFEN
        for (uint8_t mux : {0x08, 0x18}) {
            wreg(1, {mux});
            frame({0xFC});
            frame({0x00});
            waitLow();
            double v = mux == 0x08 ? (strict ? 3.0 : 3.4) : (strict ? 0.0 : -0.2);
            EXPECT_EQ(rdata(), sim::expectedCode(v, 1)) << strict << " MUX " << (int)mux;
        }
        std::string notes;
        for (const auto& n : sim::notes())
            notes += n + "\n";
        EXPECT_NE(notes.find("AIN0 reaches 3.400 V, outside the input range 0.0 to 3.0 V (buffer on)"),
                  std::string::npos)
            << notes;
    }
}

// ---- Protocol checks ---------------------------------------------------------------

TEST_F(Bus, EachBadSequenceIsOneBreach)
{
    struct Case {
        const char* kind;
        std::function<void(Bus&)> bad;
    };
    const std::vector<Case> cases = {
        {"byte outside a frame", [](Bus&) { bcm2835_spi_transfer(0x01); }},
        {"data before t6",
         [](Bus& b) {
             b.waitLow();
             b.frame({0x01, 0xFF, 0xFF, 0xFF});
         }},
        {"RDATA without result",
         [](Bus& b) {
             b.waitLow();
             b.rdata();
             b.rdata();
         }},
        {"command during calibration",
         [](Bus& b) {
             b.frame({0xF0});
             b.frame({0x50, 0x00, 0x01});
         }},
        {"unknown command", [](Bus& b) { b.frame({0x02}); }},
        {"write to read-only bit", [](Bus& b) { b.wreg(2, {0xA0}); }},
        {"undefined data rate", [](Bus& b) { b.wreg(3, {0x55}); }},
        {"call after close",
         [](Bus&) {
             bcm2835_close();
             bcm2835_gpio_write(PIN_CS, 0);
         }},
        {"write to non-output pin", [](Bus&) { bcm2835_gpio_write(PIN_DRDY, 0); }},
        {"SPI call before spi_begin",
         [](Bus&) {
             bcm2835_spi_end();
             bcm2835_spi_transfer(0x00);
         }},
    };
    for (const Case& c : cases) {
        begin(sim::Config{});
        c.bad(*this);
        EXPECT_EQ(kinds(), std::vector<std::string>{c.kind}) << c.kind;
    }
    sim::start(sim::Config{});
    bcm2835_gpio_fsel(PIN_CS, BCM2835_GPIO_FSEL_OUTP);
    EXPECT_EQ(kinds(), std::vector<std::string>{"call before init"});
}

TEST_F(Bus, DriverStartUpAndReadingsKeepEveryRule)
{
    sim::Config c = sim::benchConfig();
    sim::start(c);
    ASSERT_EQ(DEV_ModuleInit(), 0);
    ASSERT_EQ(ADS1256_init(0), 0);
    ADS1256_SetMode(1);
    EXPECT_EQ((int32_t)ADS1256_GetChannalValue(0), sim::expectedCode(0.0125, 1));
    EXPECT_EQ((int32_t)ADS1256_GetChannalValue(1), sim::expectedCode(-0.025, 1));
    DEV_ModuleExit();
    EXPECT_TRUE(sim::breaches().empty()) << sim::reportText();
    // SYNC then WAKEUP in back-to-back frames, and the divider of 64, are
    // fixed settings: notes only.
    std::string notes;
    for (const auto& n : sim::notes())
        notes += n + "\n";
    EXPECT_NE(notes.find("SPI clock 3.906 MHz"), std::string::npos) << notes;
    EXPECT_NE(notes.find("t11"), std::string::npos) << notes;
}

// ---- Trace -------------------------------------------------------------------------

TEST_F(Bus, TraceRecordsCallsFramesWaitsAndDrdyRuns)
{
    sim::start(sim::Config{});
    ASSERT_EQ(DEV_ModuleInit(), 0);
    DEV_ModuleExit();
    EXPECT_EQ(sim::calls(), (std::vector<std::string>{
                                "bcm2835_init()", "bcm2835_gpio_fsel(18,1)", "bcm2835_gpio_fsel(22,1)",
                                "bcm2835_gpio_fsel(17,0)", "bcm2835_spi_begin()",
                                "bcm2835_spi_setBitOrder(1)", "bcm2835_spi_setDataMode(1)",
                                "bcm2835_spi_setClockDivider(64)", "bcm2835_spi_end()", "bcm2835_close()"}));
    EXPECT_EQ(sim::pinFunction(9), BCM2835_GPIO_FSEL_INPT); // SPI pins back to inputs

    begin(sim::Config{});
    sim::clearTrace();
    frame({0x10, 0x00, 0xFF}, {{1, 10}});
    sim::drdyLowOnRead(5);
    waitLow();
    bcm2835_delay(3);
    auto f = sim::frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].tx, (std::vector<uint8_t>{0x10, 0x00, 0xFF}));
    EXPECT_EQ(f[0].rx[2] >> 4, 3);
    EXPECT_EQ(f[0].waitsUs, (std::vector<std::pair<size_t, uint64_t>>{{2, 10}}));
    const auto& ev = sim::events();
    ASSERT_EQ(ev.size(), 5u); // CS low, frame, CS high, DRDY run, wait
    EXPECT_EQ(ev[3].kind, sim::Event::Kind::DrdyReads);
    EXPECT_EQ(ev[3].count, 5u);
    EXPECT_EQ(ev[3].level, 0);
    EXPECT_TRUE(ev[4].millis);
    EXPECT_EQ(ev[4].amount, 3u);
    std::string text = sim::traceText();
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
    while (bcm2835_gpio_lev(PIN_DRDY) != 0)
        ++reads;
    EXPECT_EQ(reads + 1, 4000000u);
    EXPECT_EQ(sim::drdyReads() - before, 4000000u);
}

// ---- Faults --------------------------------------------------------------------------

TEST_F(Bus, NoBoardFaults)
{
    // An empty header reads what the Pi's pull-downs give: DRDY low, every
    // byte 0x00 (identity 0). A dead converter's board pulls both up.
    struct Case {
        sim::Fault fault;
        uint8_t level, byte;
    };
    for (const Case& c : {Case{sim::Fault::Absent, 0, 0x00}, Case{sim::Fault::Dead, 1, 0xFF}}) {
        sim::Config cfg;
        cfg.fault = c.fault;
        begin(cfg);
        EXPECT_EQ(rreg(0, 2), (std::vector<uint8_t>{c.byte, c.byte}));
        EXPECT_EQ(rdata(), c.byte ? -1 : 0);
        EXPECT_EQ(sim::pinLevel(PIN_DRDY), c.level);
        uint64_t t0 = sim::nowNs();
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(bcm2835_gpio_lev(PIN_DRDY), c.level);
        EXPECT_EQ(sim::nowNs() - t0, 1000 * sim::k::kPinAccessNs); // a line that never moves
        EXPECT_TRUE(sim::breaches().empty());
    }
}

TEST_F(Bus, IdentityFaultAndForcedStatusAndResult)
{
    sim::Config c;
    c.fault = sim::Fault::Id;
    c.faultArg = 5;
    begin(c);
    waitLow();
    EXPECT_EQ(rreg(0, 1)[0] >> 4, 5);
    sim::setStatus(0x92);
    EXPECT_EQ(rreg(0, 1)[0] & 0xFE, 0x92);
    sim::forceResult(-2);
    waitLow();
    EXPECT_EQ(rdata(), -2);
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
        ASSERT_EQ(bcm2835_gpio_lev(PIN_DRDY), 1);

    c.fault = sim::Fault::DrdyStuckAfter;
    c.faultArg = 2;
    begin(c);
    for (int i = 0; i < 2; ++i) {
        waitLow();
        rdata();
    }
    bcm2835_delay(1000);
    for (int i = 0; i < 100000; ++i)
        ASSERT_EQ(bcm2835_gpio_lev(PIN_DRDY), 1);
    EXPECT_EQ(sim::resultsRead(), 2u);

    // Stopped for 50 ms after the second result, then converting again.
    c.faultForMs = 50;
    begin(c);
    for (int i = 0; i < 2; ++i) {
        waitLow();
        rdata();
    }
    const uint64_t stoppedAt = sim::nowNs();
    bcm2835_delay(49);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(bcm2835_gpio_lev(PIN_DRDY), 1);
    bcm2835_delay(2);
    waitLow();
    EXPECT_GE(sim::nowNs() - stoppedAt, 50000000u);
    EXPECT_EQ(rdata(), 0);
    EXPECT_EQ(sim::resultsRead(), 3u);
}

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
    bcm2835_gpio_fsel(PIN_CS, BCM2835_GPIO_FSEL_OUTP);
    EXPECT_EQ(sim::pinFunction(PIN_CS), BCM2835_GPIO_FSEL_OUTP);
    EXPECT_EQ(bcm2835_spi_begin(), 0);
    EXPECT_FALSE(sim::spi().begun);
    EXPECT_EQ(sim::pinFunction(10), BCM2835_GPIO_FSEL_INPT); // nothing changed
    EXPECT_TRUE(sim::breaches().empty());
}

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

    const std::pair<const char*, sim::Fault> faults[] = {
        {"absent", sim::Fault::Absent}, {"dead", sim::Fault::Dead},
        {"id=15", sim::Fault::Id},      {"drdy-stuck", sim::Fault::DrdyStuck},
        {"no-mem", sim::Fault::NoMem},  {"no-root", sim::Fault::NoRoot}};
    for (const auto& f : faults) {
        ASSERT_TRUE(parse({{"ADS1256_SIM_FAULT", f.first}}, c, err)) << f.first;
        EXPECT_EQ(c.fault, f.second) << f.first;
    }
    ASSERT_TRUE(parse({{"ADS1256_SIM_TIME", "virtual"}}, c, err));
    EXPECT_EQ(c.wallStartSec, 0); // the real time at start
}

TEST(Settings, MalformedValuesNameTheSetting)
{
    const std::vector<std::pair<Env, std::string>> cases = {
        {{{"ADS1256_SIM_INPUTS", "AIN9=1"}}, "ADS1256_SIM_INPUTS: bad value 'AIN9=1'"},
        {{{"ADS1256_SIM_INPUTS", "AIN0=1,AIN1"}}, "ADS1256_SIM_INPUTS: bad value 'AIN1'"},
        {{{"ADS1256_SIM_INPUTS", "AIN0=1V"}}, "ADS1256_SIM_INPUTS: bad value 'AIN0=1V'"},
        {{{"ADS1256_SIM_INPUTS", "AIN0=sine:1:2"}}, "ADS1256_SIM_INPUTS: bad value 'AIN0=sine:1:2'"},
        {{{"ADS1256_SIM_INPUTS", ""}}, "ADS1256_SIM_INPUTS: bad value ''"},
        {{{"ADS1256_SIM_TIME", "fast"}}, "ADS1256_SIM_TIME: bad value 'fast'"},
        {{{"ADS1256_SIM_TIME", "virtual:soon"}}, "ADS1256_SIM_TIME: bad value 'virtual:soon'"},
        {{{"ADS1256_SIM_FAULT", "id=16"}}, "ADS1256_SIM_FAULT: bad value 'id=16'"},
        {{{"ADS1256_SIM_FAULT", "drdy-stuck-after="}}, "ADS1256_SIM_FAULT: bad value 'drdy-stuck-after='"},
        {{{"ADS1256_SIM_FAULT", "drdy-stuck-after=5:0"}},
         "ADS1256_SIM_FAULT: bad value 'drdy-stuck-after=5:0'"},
        {{{"ADS1256_SIM_FAULT", "drdy-stuck-after=5:"}},
         "ADS1256_SIM_FAULT: bad value 'drdy-stuck-after=5:'"},
        {{{"ADS1256_SIM_FAULT", "broken"}}, "ADS1256_SIM_FAULT: bad value 'broken'"},
        {{{"ADS1256_SIM_NOISE", "-1"}}, "ADS1256_SIM_NOISE: bad value '-1'"},
        {{{"ADS1256_SIM_NOISE", "lots"}}, "ADS1256_SIM_NOISE: bad value 'lots'"},
        {{{"ADS1256_SIM_JITTER", "-1"}}, "ADS1256_SIM_JITTER: bad value '-1'"},
        {{{"ADS1256_SIM_JITTER", ""}}, "ADS1256_SIM_JITTER: bad value ''"},
        {{{"ADS1256_SIM_STRICT", "sclk,fast"}}, "ADS1256_SIM_STRICT: bad value 'fast'"},
        {{{"ADS1256_SIM_STRICT", "seed=x"}}, "ADS1256_SIM_STRICT: bad value 'seed=x'"},
        {{{"ADS1256_SIM_STRICT", ""}}, "ADS1256_SIM_STRICT: bad value ''"},
        {{{"ADS1256_SIM_CORE_CLOCK", "300"}}, "ADS1256_SIM_CORE_CLOCK: bad value '300'"},
    };
    for (const auto& c : cases) {
        sim::Config out;
        std::string err;
        EXPECT_FALSE(parse(c.first, out, err)) << c.second;
        EXPECT_EQ(err, c.second);
    }
}

// This very program, started again with settings in its environment: the
// simulated board reads them before main. Returns the exit status; the
// child's standard error lands in `err`. Under a user-mode emulator
// (TEST_PROGRAM_EMULATOR) /proc/self/exe is the emulator itself, but reading
// the link gives the emulated program's path, which is started through the
// emulator again.
int runSelf(const Env& env, const char* filter, std::string& err)
{
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        return -1;
    self[len] = '\0';
    const char* emulator = getenv("TEST_PROGRAM_EMULATOR");
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        for (const auto& kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::string f = std::string("--gtest_filter=") + filter;
        if (emulator && *emulator)
            execl(emulator, emulator, self, f.c_str(), "--gtest_also_run_disabled_tests", (char*)nullptr);
        else
            execl(self, "sim_model_test", f.c_str(), "--gtest_also_run_disabled_tests", (char*)nullptr);
        _exit(127);
    }
    close(pipefd[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        err.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runSelf(const char* inputs, std::string& err)
{
    return runSelf({{"ADS1256_SIM_INPUTS", inputs}}, "Settings.DefaultsAndGoodValues", err);
}

TEST(Settings, MalformedSettingEndsAProgramRunWithStatus2)
{
    std::string err;
    EXPECT_EQ(runSelf("AIN9=1", err), 2);
    EXPECT_EQ(err, "ads1256-sim: ADS1256_SIM_INPUTS: bad value 'AIN9=1'\n");
    err.clear();
    EXPECT_EQ(runSelf("AIN2=0.5", err), 0) << err;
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
    EXPECT_EQ(clock() - cpu0, (clock_t)1500250);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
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
    EXPECT_GE(sim::nowNs() - t0, 20000000u);
    struct timespec mono2;
    clock_gettime(CLOCK_MONOTONIC, &mono2);
    EXPECT_GE((mono2.tv_sec - mono.tv_sec) * 1000000000LL + (mono2.tv_nsec - mono.tv_nsec), 20000000LL);
}

// ---- Program runs ------------------------------------------------------------------------

std::string slurp(const std::string& path)
{
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Run only as a child (below): a program's session on the board set up by
// the environment, ended the way the logger ends normally (return without
// bcm2835_close) or the way a SIGINT handler does (close, then _exit).
TEST(ProgramRun, DISABLED_Session)
{
    ASSERT_EQ(DEV_ModuleInit(), 0);
    ASSERT_EQ(ADS1256_init(0), 0);
    ADS1256_SetMode(1);
    EXPECT_EQ((int32_t)ADS1256_GetChannalValue(0), sim::expectedCode(0.0125, 1));
    // A virtual-time program sees the virtual clock, past 2038.
    EXPECT_GE((long long)time(nullptr), 2240524800LL);
    EXPECT_LT((long long)time(nullptr), 2240524800LL + 60);
    if (getenv("SESSION_ENDS_BY_SIGNAL")) {
        DEV_ModuleExit();
        _exit(0);
    }
}

TEST(ProgramRun, TraceAndReportAreWrittenAtExitAndAtClose)
{
    for (bool bySignal : {false, true}) {
        std::string dir = ::testing::TempDir();
        std::string trace = dir + "sim_trace_" + std::to_string(getpid()) + ".txt";
        std::string report = dir + "sim_report_" + std::to_string(getpid()) + ".txt";
        Env env{{"ADS1256_SIM_TIME", "virtual:2240524800"},
                {"ADS1256_SIM_TRACE", trace},
                {"ADS1256_SIM_REPORT", report}};
        if (bySignal)
            env["SESSION_ENDS_BY_SIGNAL"] = "1";
        std::string err;
        ASSERT_EQ(runSelf(env, "ProgramRun.DISABLED_Session", err), 0) << err;

        std::string t = slurp(trace), r = slurp(report);
        EXPECT_EQ(t.rfind("0.000000000 CALL bcm2835_init()\n", 0), 0u) << t.substr(0, 200);
        EXPECT_NE(t.find("CALL bcm2835_spi_setClockDivider(64)\n"), std::string::npos);
        EXPECT_NE(t.find(" FRAME 01/00 (30 us) FF/"), std::string::npos);
        EXPECT_EQ(t.find("bcm2835_close") != std::string::npos, bySignal);
        // The last event (the closing wait or close) made it to the file.
        const std::string last = bySignal ? "CALL bcm2835_close()\n" : "WAIT 6 us\n";
        ASSERT_GE(t.size(), last.size());
        EXPECT_EQ(t.substr(t.size() - last.size()), last);
        EXPECT_EQ(r.rfind("ads1256-sim report\n", 0), 0u) << r;
        EXPECT_NE(r.find("results read: 1\n"), std::string::npos) << r;
        EXPECT_NE(r.find("reads colliding with a data update: 0 of 1\n"), std::string::npos) << r;
        EXPECT_NE(r.find("spi clock: 3.906 MHz\n"), std::string::npos) << r;
        EXPECT_NE(r.find("breaches: 0\n"), std::string::npos) << r;
        EXPECT_NE(r.find("above the converter's 1.92 MHz rating"), std::string::npos) << r;
        std::remove(trace.c_str());
        std::remove(report.c_str());
    }
}

} // namespace
