// SPDX-License-Identifier: GPL-3.0-or-later
// The logger form of the driver against the simulated board's bus trace.
#include "driver_fixture.h"

#include <ostream>
#include <vector>

namespace {

// Pin levels and waits as the bus trace renders them: high, 200 ms, low, 200 ms, high. No wait
// follows the last edge, so the next frame comes straight after it.
const std::string kReset = "RST1 ms200 RST0 ms200 RST1";
// One frame in brackets: RREG from register 0 (0x10), a count byte of registers minus one, a 10 us
// pause, then a dummy FF that clocks the STATUS byte out.
const std::string kIdRead = "[10 00 us10 FF]";

// Expected trace of a configuration. 0x50 writes from register 0 and 03 stands for four registers:
// STATUS 04 (ACAL), MUX 08 (AIN0 against AINCOM), ADCON and DRATE. STATUS is then rewritten alone
// as 02, and F0 starts a self-calibration. Both arguments must be two hex digits, as the trace
// prints bytes.
std::string loggerConfig(const std::string& gain, const std::string& drate)
{
    return "[50 03 04 08 " + gain + " " + drate + "] ms100 [50 00 02] ms100 us100000 [F0] us100000";
}

} // namespace

using DriverLogger = Driver;

// The whole start-up, frame by frame, wait by wait. Zero picks gain 1,
// every other value of `balanced` gain 64.
struct InitCase {
    const char* name;
    int balanced;
    // The ADCON byte in hex. Its low three bits are a power of two, so "06" is gain 64.
    const char* gain;
};

// GoogleTest finds this overload by argument-dependent lookup and puts the case's name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const InitCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverLoggerInit : public Driver, public ::testing::WithParamInterface<InitCase> {};

TEST_P(DriverLoggerInit, SequenceForEachBalanced)
{
    const InitCase& c = GetParam();
    sim::clearTrace();
    // Neither 0 nor 1, the two results init is checked for here, so the check cannot pass on the
    // starting value.
    uint8_t result = 9;
    std::string out = printed([&] { result = ADS1256_init(c.balanced); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "ID Read success \r\n");
    // loggerConfig already ends in us100000, so two such waits in a row, 200 ms together, must
    // follow the self-calibration command.
    EXPECT_EQ(bus(), kReset + " " + kIdRead + " " + loggerConfig(c.gain, "82") + " us100000");
    // The mask drops the identity nibble and bit 0, which mirrors the data-ready state and changes
    // by itself.
    EXPECT_EQ(sim::reg(REG_STATUS) & 0x0E, 0x02); // buffer on, ACAL off
    EXPECT_EQ(sim::reg(REG_ADCON) & 0x07, c.balanced ? 6 : 0);
    EXPECT_EQ(sim::reg(REG_DRATE), 0x82);
}

// 7 and -1 hold the driver to a plain non-zero test: a comparison with 1 or with "greater than 0"
// would fail one of them.
const InitCase kInitCases[] = {
    {"zero", 0, "00"}, {"one", 1, "06"}, {"seven", 7, "06"}, {"negative", -1, "06"}};
INSTANTIATE_TEST_SUITE_P(Balanced, DriverLoggerInit, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) { return info.param.name; });

// STATUS high nibble 3 is an ADS1256; anything else ends the start-up right
// after the STATUS read with exactly one line.
struct IdentityCase {
    uint8_t status;
    bool accepted;
};

void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << "STATUS 0x" << hex2(c.status);
}

class DriverLoggerIdentity : public Driver, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(DriverLoggerIdentity, AcceptAndReject)
{
    const IdentityCase& c = GetParam();
    sim::clearTrace();
    // Identity is fixed in the part; make the model report another one.
    sim::Config cfg = sim::benchConfig();
    cfg.fault = sim::Fault::Id;
    // The model takes the identity as a nibble, not as the STATUS byte: 0x41 gives 4.
    cfg.faultArg = c.status >> 4;
    startBoard(cfg);
    sim::setStatus(c.status);
    // Proves that the model really reports the wanted identity before the outcome of init is
    // judged by it.
    EXPECT_EQ(ADS1256_ReadChipID(), c.status >> 4);
    // The identity read just made left its own frame in the trace, and the reject branch compares
    // the whole trace from the reset on.
    sim::clearTrace();
    uint8_t result = 9;
    std::string out = printed([&] { result = ADS1256_init(0); });
    if (c.accepted) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "ID Read success \r\n");
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, "ID Read failed \r\n");
        EXPECT_EQ(bus(), kReset + " " + kIdRead);
    }
}

// 0x31 and 0x3F differ from 0x30 in the low nibble alone, which must not matter. 0x20 and 0x41 sit
// on either side of the accepted 3.
const IdentityCase kIdentities[] = {{0x30, true},  {0x31, true},  {0x3F, true}, {0x00, false},
                                    {0x20, false}, {0xFF, false}, {0x41, false}};
INSTANTIATE_TEST_SUITE_P(Status, DriverLoggerIdentity, ::testing::ValuesIn(kIdentities),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                             return "status_" + hex2(info.param.status);
                         });

TEST_F(DriverLogger, RegisterFrames)
{
    ADS1256_WriteReg(REG_MUX, 0x08);
    EXPECT_EQ(bus(), "[51 00 08]");
    EXPECT_EQ(sim::reg(REG_MUX), 0x08);

    sim::clearTrace();
    // The register number is added to the command: RREG 0x10 plus DRATE 3 gives 0x13, as WREG 0x50
    // plus MUX 1 gave 0x51 above.
    uint8_t drate = ADS1256_Read_data(REG_DRATE);
    EXPECT_EQ(bus(), "[13 00 us10 FF]");
    EXPECT_EQ(drate, sim::reg(REG_DRATE));
    ADS1256_WriteCmd(CMD_SELFCAL);
    sim::clearTrace();
}

// 4,000,000 reads, not a time: held high, low at once, low on the last read.
struct WaitCase {
    const char* name;
    // Counted from 1, so 1 means that the very first poll finds the line low.
    uint64_t lowOnRead; // 0: held high
    uint64_t reads;
    const char* out;
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverLoggerWaitDrdy : public Driver, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(DriverLoggerWaitDrdy, ReadCounts)
{
    const WaitCase& c = GetParam();
    sim::Config cfg = sim::benchConfig();
    if (!c.lowOnRead)
        cfg.fault = sim::Fault::DrdyStuck;
    // The fault has to be in the configuration before the board starts, while the read on which
    // the line falls is set on the board once it runs.
    startBoard(cfg);
    if (c.lowOnRead)
        sim::drdyLowOnRead(c.lowOnRead);
    // The counter runs on from the start of the board, so the polls of this wait are taken as a
    // difference.
    uint64_t before = sim::drdyReads();
    EXPECT_EQ(printed([] { ADS1256_WaitDRDY(); }), c.out);
    EXPECT_EQ(sim::drdyReads() - before, c.reads);
    EXPECT_EQ(bus(), "");
}

// The first and last cases make the same 4,000,000 reads and differ in the message alone: a line
// that falls on the final permitted read is still a success, not a time-out.
const WaitCase kWaits[] = {
    {"held_high", 0, 4000000, "Time Out ...\r\n"},
    {"low_at_once", 1, 1, ""},
    {"low_on_the_last_read", 4000000, 4000000, ""},
};
INSTANTIATE_TEST_SUITE_P(Drdy, DriverLoggerWaitDrdy, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// A converter that stops for a second: both waits of a reading go round
// and round ("Time Out" after each 4,000,000 reads) until it comes back,
// and the value returned is the one it then delivers, never a stale one.
// The identity check keeps its single round (an absent converter fails at
// once: see the process tests).
// The parameter: the stop is seen only by the wait before RDATA (true), or
// already by the one before the MUX write.
class DriverLoggerStopped : public Driver, public ::testing::WithParamInterface<bool> {};

TEST_P(DriverLoggerStopped, ConverterIsWaitedFor)
{
    const bool firstWaitPasses = GetParam();
    sim::Config cfg = sim::benchConfig();
    cfg.fault = sim::Fault::DrdyStuckAfter;
    // Lets one conversion through, so the first reading below succeeds and the stop falls into the
    // second.
    cfg.faultArg = 1;
    cfg.faultForMs = 1000; // 2.5 rounds of 4,000,000 reads at 100 ns each
    startBoard(cfg);
    ADS1256_SetMode(1);
    const uint32_t code = (uint32_t)sim::expectedCode(0.0125, 1); // pair 0 at power-up gain 1
    EXPECT_EQ(ADS1256_GetChannalValue(0), code);
    // Twice the earlier voltage, so a result left over from the first reading cannot be mistaken
    // for the new one.
    sim::setInput(0, 0.025); // what the converter measures once it is back
    // Lets the wait before the MUX write pass on its first poll, which moves the time-outs to the
    // wait before RDATA.
    if (firstWaitPasses)
        sim::drdyLowOnRead(1);
    sim::clearTrace();
    uint64_t before = sim::drdyReads();
    uint32_t value = 0;
    // One second at 100 ns a read is 10,000,000 reads: two full rounds, each ending in its
    // message, and a third that ends about halfway when the line falls.
    EXPECT_EQ(printed([&] { value = ADS1256_GetChannalValue(0); }), "Time Out ...\r\nTime Out ...\r\n");
    EXPECT_EQ(value, (uint32_t)sim::expectedCode(0.025, 1));
    EXPECT_GT(sim::drdyReads() - before, 8000000u);
    // The same trace for both parameters: a time-out sends nothing and restarts nothing, so the
    // MUX write, SYNC and WAKEUP appear once however long the wait was.
    EXPECT_EQ(bus(), "[51 00 01] [FC] [00] us6 [01 us30 FF FF FF] us6");
}

INSTANTIATE_TEST_SUITE_P(Stop, DriverLoggerStopped, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "seen_before_RDATA" : "seen_before_the_MUX_write";
                         });

// One conversion: MUX, SYNC, WAKEUP back to back, then the read with t6
// before and between, the 24-bit result sign-extended.
struct SignCase {
    const char* name;
    int32_t code;
    // The driver returns the sign-extended result in an unsigned type, so negative codes are
    // listed by their 32-bit pattern.
    uint32_t bits;
};

void PrintTo(const SignCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverLoggerConversion : public Driver, public ::testing::WithParamInterface<SignCase> {};

TEST_P(DriverLoggerConversion, FramesAndSign)
{
    // Differential mode makes channel 1 the pair AIN2/AIN3, hence the MUX byte 23 in the expected
    // trace.
    ADS1256_SetMode(1);
    const SignCase& c = GetParam();
    sim::forceResult(c.code);
    sim::clearTrace();
    EXPECT_EQ(ADS1256_GetChannalValue(1), c.bits);
    EXPECT_EQ(bus(), "[51 00 23] [FC] [00] us6 [01 us30 FF FF FF] us6");
}

// The values around the sign bit. -0x800000 goes over the bus as 80 00 00; bit 23 is set, so the
// top byte is filled with ones and 0xFF800000 comes out.
const SignCase kSigns[] = {
    {"positive_full_scale", 0x7FFFFF, 8388607u},
    {"negative_full_scale", -0x800000, 0xFF800000u},
    {"minus_one", -1, 0xFFFFFFFFu},
    {"one", 1, 1u},
    {"zero", 0, 0u},
};
INSTANTIATE_TEST_SUITE_P(Results, DriverLoggerConversion, ::testing::ValuesIn(kSigns),
                         [](const ::testing::TestParamInfo<SignCase>& info) { return info.param.name; });

TEST_F(DriverLogger, MuxCodesInBothModes)
{
    sim::forceResult(0);
    // The high nibble is the positive input and the low one the negative, with 8 for AINCOM: 0x38
    // is AIN3 against AINCOM, 0x45 is AIN4 against AIN5.
    const uint8_t single[8] = {0x08, 0x18, 0x28, 0x38, 0x48, 0x58, 0x68, 0x78};
    const uint8_t pairs[4] = {0x01, 0x23, 0x45, 0x67};
    for (uint8_t mode : {0, 1}) {
        ADS1256_SetMode(mode);
        for (uint8_t ch = 0; ch < (mode ? 4 : 8); ch++) {
            sim::clearTrace();
            ADS1256_GetChannalValue(ch);
            // An assertion rather than an expectation, because the next line indexes the first
            // frame.
            ASSERT_FALSE(sim::frames().empty());
            EXPECT_EQ(renderFrame(sim::frames()[0]), "[51 00 " + hex2(mode ? pairs[ch] : single[ch]) + "]");
        }
    }
    // Any non-zero mode means differential.
    for (uint8_t mode : {2, 255}) {
        ADS1256_SetMode(mode);
        EXPECT_EQ(ScanMode, 1);
    }
    ADS1256_SetMode(0);
    EXPECT_EQ(ScanMode, 0);
}

// Out of range: result 0 and nothing on the bus, but the data-ready wait
// before the range check still happens.
struct RangeCase {
    const char* name;
    uint8_t mode, channel;
};

void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverLoggerOutOfRange : public Driver, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(DriverLoggerOutOfRange, ReadingSendsNoFrame)
{
    const RangeCase& c = GetParam();
    // A non-zero conversion result, so the 0 expected below can only come from the range check and
    // not from a reading.
    sim::forceResult(1234);
    ADS1256_SetMode(c.mode);
    sim::clearTrace();
    uint64_t before = sim::drdyReads();
    EXPECT_EQ(ADS1256_GetChannalValue(c.channel), 0u);
    EXPECT_EQ(bus(), "");
    EXPECT_GE(sim::drdyReads() - before, 1u);
}

// The first channel past the end in each mode, 8 or 4, and one far beyond it.
const RangeCase kOutOfRange[] = {{"single_ended_8", 0, 8},
                                 {"single_ended_255", 0, 255},
                                 {"differential_4", 1, 4},
                                 {"differential_200", 1, 200}};
INSTANTIATE_TEST_SUITE_P(Inputs, DriverLoggerOutOfRange, ::testing::ValuesIn(kOutOfRange),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

// Selections and settings out of range send nothing either.
TEST_F(DriverLogger, OutOfRangeSettingsSendNoFrame)
{
    ADS1256_SetChannal(8);
    ADS1256_SetDiffChannal(4);
    // ADS1256_DRATE_MAX is the number of rates, one past the last index. Gain code 7 is likewise
    // one past 6, the code of gain 64.
    ADS1256_ConfigADC(ADS1256_GAIN_1, ADS1256_DRATE_MAX);
    ADS1256_ConfigADC((ADS1256_GAIN)7, ADS1256_100SPS);
    EXPECT_EQ(bus(), "");
}

TEST_F(DriverLogger, GetAllInBothModes)
{
    sim::Config cfg = sim::benchConfig();
    // Chosen so that the pairs differ in size and sign: 0.008, 0.029, -0.020 and -0.040 V.
    const double volts[9] = {0.010, 0.002, 0.030, 0.001, -0.020, 0.0, 0.0, 0.040, 0.0};
    for (int i = 0; i < 9; i++)
        cfg.inputs[i] = sim::Signal{volts[i], 0, 0};
    startBoard(cfg);
    printed([] { ADS1256_init(0); });

    int32_t adc[8];
    ADS1256_SetMode(0);
    ADS1256_GetAll(adc);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(adc[i], sim::expectedCode(volts[i], 1)) << "AIN" << i;

    ADS1256_SetMode(1);
    // A marker that no check below expects, so the zeros in entries 4 to 7 prove that GetAll
    // writes them in differential mode.
    for (int& v : adc)
        v = -7;
    ADS1256_GetAll(adc);
    for (int p = 0; p < 4; p++)
        EXPECT_EQ(adc[p], sim::expectedCode(volts[2 * p] - volts[2 * p + 1], 1)) << "pair " << p;
    for (int i = 4; i < 8; i++)
        EXPECT_EQ(adc[i], 0) << i;
}

class DriverLoggerDrate : public Driver, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DriverLoggerDrate, ByteForEveryRate)
{
    // DRATE register bytes in the order of the ADS1256_DRATE values, fastest first; the test
    // parameter indexes this table and kRateNames alike.
    const uint8_t codes[16] = {0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA1, 0x92, 0x82,
                               0x72, 0x63, 0x53, 0x43, 0x33, 0x23, 0x13, 0x03};
    const uint32_t r = GetParam();
    sim::clearTrace();
    ADS1256_ConfigADC(ADS1256_GAIN_8, (ADS1256_DRATE)r);
    ASSERT_FALSE(sim::frames().empty());
    // Just the first frame is compared, since the rest of a configuration does not depend on the
    // rate. The 03 after the MUX byte is gain 8, two to the third.
    EXPECT_EQ(renderFrame(sim::frames()[0]), "[50 03 04 08 03 " + hex2(codes[r]) + "]");
    EXPECT_EQ(sim::reg(REG_DRATE), codes[r]);
}

// Every rate, named by its samples per second.
const char* const kRateNames[ADS1256_DRATE_MAX] = {
    "30000SPS", "15000SPS", "7500SPS", "3750SPS", "2000SPS", "1000SPS", "500SPS", "100SPS",
    "60SPS",    "50SPS",    "30SPS",   "25SPS",   "15SPS",   "10SPS",   "5SPS",   "2d5SPS"};
// The upper end of Range is exclusive, so the last index is ADS1256_DRATE_MAX - 1 and stays inside
// both tables.
INSTANTIATE_TEST_SUITE_P(Rates, DriverLoggerDrate, ::testing::Range<uint32_t>(0, ADS1256_DRATE_MAX),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return std::string(kRateNames[info.param]);
                         });

// The board access layer's library calls, in order, for each way a start
// can go.
struct StartCase {
    const char* name;
    sim::Fault fault;
    uint8_t result;
    const char* out;
    // Expected library calls as text, arguments included. The comparison is exact, so an added,
    // dropped or reordered call fails.
    std::vector<std::string> calls;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoardAccessLayer : public ::testing::TestWithParam<StartCase> {};

TEST_P(BoardAccessLayer, InitAndExitCallOrder)
{
    const StartCase& c = GetParam();
    sim::Config cfg = sim::benchConfig();
    cfg.fault = c.fault;
    // The simulator is started directly here, because DEV_ModuleInit is itself the call under
    // test.
    sim::start(cfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    uint8_t result = DEV_ModuleInit();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(sim::calls(), c.calls);
    // The peripherals stay mapped exactly when init succeeds; a start that fails at SPI has to
    // unmap them again.
    EXPECT_EQ(sim::mapped(), result == 0);
    if (result == 0) {
        EXPECT_EQ(sim::pinFunction(PIN_RESET), BCM2835_GPIO_FSEL_OUTP);
        EXPECT_EQ(sim::pinFunction(PIN_CS), BCM2835_GPIO_FSEL_OUTP);
        EXPECT_EQ(sim::pinFunction(PIN_DRDY), BCM2835_GPIO_FSEL_INPT);
        sim::SpiState spi = sim::spi();
        EXPECT_TRUE(spi.begun);
        EXPECT_EQ(spi.mode, BCM2835_SPI_MODE1);
        EXPECT_EQ(spi.bitOrder, BCM2835_SPI_BIT_ORDER_MSBFIRST);
        // Empties the list of library calls too, so the next comparison sees those of the exit
        // alone.
        sim::clearTrace();
        DEV_ModuleExit();
        EXPECT_EQ(sim::calls(), (std::vector<std::string>{"bcm2835_spi_end()", "bcm2835_close()"}));
        EXPECT_FALSE(sim::mapped());
        // The exit makes no pin call, so the reset line remains a driven output after the library
        // is closed.
        EXPECT_EQ(sim::pinFunction(PIN_RESET), BCM2835_GPIO_FSEL_OUTP);
    }
    EXPECT_TRUE(sim::breaches().empty());
}

// In the no-root case the pins are already set up when SPI fails, so the success line is printed
// first and bcm2835_close() must be the last call.
const StartCase kStarts[] = {
    {"ready",
     sim::Fault::None,
     0,
     "bcm2835 init success !!! \r\n",
     {"bcm2835_init()", "bcm2835_gpio_fsel(18,1)", "bcm2835_gpio_fsel(22,1)", "bcm2835_gpio_fsel(17,0)",
      "bcm2835_spi_begin()", "bcm2835_spi_setBitOrder(1)", "bcm2835_spi_setDataMode(1)",
      "bcm2835_spi_setClockDivider(" + std::to_string(ADS1256_SPI_CLOCK_DIVIDER) + ")"}},
    {"no-mem", sim::Fault::NoMem, 1, "bcm2835 init failed  !!! \r\n", {"bcm2835_init()"}},
    {"no-root",
     sim::Fault::NoRoot,
     1,
     "bcm2835 init success !!! \r\nbcm2835 SPI0 start failed, root rights needed !!! \r\n",
     {"bcm2835_init()", "bcm2835_gpio_fsel(18,1)", "bcm2835_gpio_fsel(22,1)", "bcm2835_gpio_fsel(17,0)",
      "bcm2835_spi_begin()", "bcm2835_close()"}},
};
INSTANTIATE_TEST_SUITE_P(Starts, BoardAccessLayer, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so "no-mem" becomes "no_mem".
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });
