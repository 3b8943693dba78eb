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
#include <string>
#include <vector>

#include "ADS1256.h"
#include "ads1256_model.h"
#include "sim_board.h"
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

TEST_F(Bus, SelfCalibrationHoldsDrdyHighForThreePeriods)
{
    wreg(3, {0x82}); // 100 SPS
    waitLow();
    frame({0xF0});
    EXPECT_TRUE(sim::calibrating());
    uint64_t t0 = sim::nowNs();
    EXPECT_EQ(bcm2835_gpio_lev(PIN_DRDY), 1);
    waitLow();
    EXPECT_NEAR((double)(sim::nowNs() - t0), 3 * 300 * 256 * kTclk, 5000);
    EXPECT_FALSE(sim::calibrating());
    EXPECT_TRUE(sim::breaches().empty());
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
        {0, 1, 0},           {5.0, 1, 8388607},      {6.0, 1, 8388607},   {-5.0, 1, -8388607},
        {-6.0, 1, -8388608}, {0.078125, 64, 8388607}, {-1.0, 64, -8388608}, {0.0125, 1, 20972},
        {-0.0125, 1, -20972}, {0.0125, 64, 1342177},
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
    waitLow();
    auto rx = frame({0x01, 0xFF, 0xFF, 0xFF}, {{0, 10}});
    uint32_t expect = (uint32_t)sim::expectedCode(-0.0125, 1) & 0xFFFFFF;
    EXPECT_EQ(rx[1], expect >> 16);
    EXPECT_EQ(rx[2], (expect >> 8) & 0xFF);
    EXPECT_EQ(rx[3], expect & 0xFF);
    EXPECT_TRUE(sim::breaches().empty()) << sim::reportText();
}

TEST_F(Bus, SineInputIsSampledWhenTheConversionCompletes)
{
    sim::setInput(0, sim::Signal{0, 1.0, 1.0}); // 1 V, 1 Hz
    sim::setInput(1, 0.0);
    bcm2835_delay(250); // a quarter period: the peak
    frame({0xFC});
    bcm2835_delayMicroseconds(4);
    frame({0x00});
    waitLow();
    double t = sim::nowNs() * 1e-9;
    int32_t code = rdata();
    EXPECT_NEAR(code, sim::expectedCode(std::sin(2 * M_PI * t), 1), 20);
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

// ---- Protocol checks ---------------------------------------------------------------

TEST_F(Bus, EachBadSequenceIsOneBreach)
{
    struct Case {
        const char* kind;
        std::function<void(Bus&)> bad;
    };
    const std::vector<Case> cases = {
        {"byte outside a frame", [](Bus&) { bcm2835_spi_transfer(0x01); }},
        {"data before t6", [](Bus& b) { b.waitLow(); b.frame({0x01, 0xFF, 0xFF, 0xFF}); }},
        {"RDATA without result",
         [](Bus& b) {
             b.waitLow();
             b.rdata();
             b.rdata();
         }},
        {"command during calibration", [](Bus& b) { b.frame({0xF0}); b.frame({0x50, 0x00, 0x01}); }},
        {"unknown command", [](Bus& b) { b.frame({0x02}); }},
        {"write to read-only bit", [](Bus& b) { b.wreg(2, {0xA0}); }},
        {"undefined data rate", [](Bus& b) { b.wreg(3, {0x55}); }},
        {"call after close", [](Bus&) { bcm2835_close(); bcm2835_gpio_write(PIN_CS, 0); }},
        {"write to non-output pin", [](Bus&) { bcm2835_gpio_write(PIN_DRDY, 0); }},
        {"SPI call before spi_begin", [](Bus&) { bcm2835_spi_end(); bcm2835_spi_transfer(0x00); }},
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
                                "bcm2835_gpio_fsel(17,0)", "bcm2835_spi_begin()", "bcm2835_spi_setBitOrder(1)",
                                "bcm2835_spi_setDataMode(1)", "bcm2835_spi_setClockDivider(64)",
                                "bcm2835_spi_end()", "bcm2835_close()"}));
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

TEST_F(Bus, AbsentConverterFloatsHigh)
{
    sim::Config c;
    c.fault = sim::Fault::Absent;
    begin(c);
    EXPECT_EQ(rreg(0, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    uint64_t t0 = sim::nowNs();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(bcm2835_gpio_lev(PIN_DRDY), 1);
    EXPECT_EQ(sim::nowNs() - t0, 1000 * sim::k::kPinAccessNs); // a stuck line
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
                       {"ADS1256_SIM_REPORT", "/tmp/r"}},
                      c, err))
        << err;
    EXPECT_DOUBLE_EQ(c.inputs[3].offset, -0.3);
    EXPECT_DOUBLE_EQ(c.inputs[0].offset, 0); // not listed: 0 V
    EXPECT_DOUBLE_EQ(c.inputs[8].hz, 50);
    EXPECT_EQ(c.time, sim::TimeMode::Virtual);
    EXPECT_EQ(c.wallStartSec, 2240524800);
    EXPECT_EQ(c.fault, sim::Fault::DrdyStuckAfter);
    EXPECT_EQ(c.faultArg, 7u);
    EXPECT_DOUBLE_EQ(c.noiseUv, 2.5);
    EXPECT_EQ(c.tracePath, "/tmp/t");
    EXPECT_EQ(c.reportPath, "/tmp/r");

    const std::pair<const char*, sim::Fault> faults[] = {
        {"absent", sim::Fault::Absent}, {"id=15", sim::Fault::Id}, {"drdy-stuck", sim::Fault::DrdyStuck},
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
        {{{"ADS1256_SIM_FAULT", "broken"}}, "ADS1256_SIM_FAULT: bad value 'broken'"},
        {{{"ADS1256_SIM_NOISE", "-1"}}, "ADS1256_SIM_NOISE: bad value '-1'"},
        {{{"ADS1256_SIM_NOISE", "lots"}}, "ADS1256_SIM_NOISE: bad value 'lots'"},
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
        EXPECT_NE(r.find("spi clock: 3.906 MHz\n"), std::string::npos) << r;
        EXPECT_NE(r.find("breaches: 0\n"), std::string::npos) << r;
        EXPECT_NE(r.find("above the converter's 1.92 MHz rating"), std::string::npos) << r;
        std::remove(trace.c_str());
        std::remove(report.c_str());
    }
}

} // namespace
