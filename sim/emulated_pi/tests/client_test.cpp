// SPDX-License-Identifier: GPL-3.0-or-later
// Clients of the kind written outside this project, on Debian's bcm2835
// library, under pi_emulator: what they do must work as on a Pi, and what
// the emulated Pi does not have must end the run at once with one line that
// names it, never leave the client spinning.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "run_program.h"

using namespace testsupport;

namespace {

const std::string kPrefix = "ads1256 emulator: ";

struct ClientRun {
    RunResult result;
    std::string report;
};

ClientRun onPi(const char* client, std::vector<std::string> args, std::vector<std::string> env)
{
    std::string dir = tempDir("pi-client");
    RunOptions o;
    o.args = {std::string(CLIENT_DIR) + "/" + client};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // The run's own settings first: the first of a name is the one a
    // program's getenv finds.
    o.env = env;
    o.env.insert(o.env.end(), {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_REPORT=" + dir + "/report.txt"});
    o.workdir = dir;
    o.timeoutSec = 120;
    ClientRun r{run(program("pi_emulator"), o), ""};
    r.report = readFile(dir + "/report.txt");
    return r;
}

void expectContains(const std::string& text, const std::string& part)
{
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

std::string modelName(const testing::TestParamInfo<const char*>& i)
{
    return std::string("model_") + i.param;
}

class EmulatedPiModels : public testing::TestWithParam<const char*> {};

} // namespace

// Transfers of 99 to 120 bytes, each through both 16-byte FIFOs many times
// over: TXD clears while the TX FIFO is full and the transfer waits while
// the RX FIFO is, so every byte reaches the converter in order and every
// answer comes back. The client's own divider (512) is its business.
TEST_P(EmulatedPiModels, LongTransfersLoseNoByte)
{
    ClientRun r = onPi("spi_long", {}, {std::string("ADS1256_SIM_PI=") + GetParam()});
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.out, "transfernb 120 bytes: wrote MUX 0x20, read 0x20\n"
                            "transfern 102 bytes: wrote MUX 0x33, read 0x33\n"
                            "writenb 99 bytes: wrote MUX 0x43, read 0x43\n");
    EXPECT_EQ(r.result.err, "");
    EXPECT_EQ(r.result.status, 0);
    for (const char* line : {"breaches: 0\n", "SPI0 clock divider even: ok", "SPI0 with CPOL 0, CPHA 1: ok",
                             "writes to a full transmit FIFO: 0\n", "other 0\n"})
        expectContains(r.report, line);
}

// The first access to a peripheral that is not emulated ends the run with
// one line naming the peripheral and the register, and the documented
// status; the report holds it as a breach.
struct Unemulated {
    const char* what;
    const char* line;
};
void PrintTo(const Unemulated& c, std::ostream* os)
{
    *os << c.what;
}

class EmulatedPiUnemulated : public testing::TestWithParam<Unemulated> {};

TEST_P(EmulatedPiUnemulated, PeripheralEndsTheRunWithOneLine)
{
    const Unemulated& c = GetParam();
    ClientRun r = onPi("unemulated", {c.what}, {});
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.err, kPrefix + c.line + "\n");
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(r.result.status, 69);
    expectContains(r.report, std::string("access to an unemulated register: 1, first at "));
    expectContains(r.report, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Peripherals, EmulatedPiUnemulated,
    testing::Values(
        Unemulated{"i2c", "BSC1 DIV (I2C clock divider) read: I2C is not emulated"},
        Unemulated{"pwm", "CM PWMCTL (PWM clock control) write: the clock manager is not emulated"},
        Unemulated{"aux", "AUX ENABLES (auxiliary enables) write: the auxiliary UART and SPI1/SPI2 are not "
                          "emulated"},
        Unemulated{"pads", "PM PADS_GPIO_0_27 (pad control of GPIO 0 to 27) read: power management and pads "
                           "are not emulated"},
        Unemulated{"dma", "SPI0 CS (control and status) write of 0x00040100: DMA requests (DMAEN) are not "
                          "emulated"}),
    [](const testing::TestParamInfo<Unemulated>& i) { return std::string(i.param.what); });

// An access the fault handler cannot decode (a register written one byte
// wide) ends the run as an unemulated register does: one line naming the
// instruction, the stop status, the report written.
TEST(EmulatedPiClient, AnInstructionNotEmulatedEndsTheRunWithOneLine)
{
    ClientRun r = onPi("unemulated", {"byte-store"}, {});
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.status, 69);
    EXPECT_EQ(r.result.out, "");
    EXPECT_TRUE(std::regex_match(r.result.err, std::regex(kPrefix + "instruction not emulated: [^\n]+ "
                                                                    "\\(([0-9a-f]{2} ?)+ at 0x[0-9a-f]+, "
                                                                    "address 0x[0-9a-f]+\\)\n")))
        << r.result.err;
    expectContains(r.report, "faults: ");
}

// Running on after a fault changes nothing a client sees: the same register
// accesses in the same order at the same instants of board time, the same
// output, the same report but for the handler's own counts. On armhf and
// arm64 nearly every access is run on; on x86-64 each takes its own fault
// either way.
TEST(EmulatedPiClient, RunningOnAfterAFaultChangesNothingSeen)
{
    auto withoutCounts = [](const std::string& report) {
        return std::regex_replace(report, std::regex("(faults|run on after a fault): [^\n]*\n"), "");
    };
    for (const char* client : {"rdatac_fast", "spi_long", "pulls"}) {
        SCOPED_TRACE(client);
        ClientRun r[2];
        std::string trace[2];
        for (int on = 0; on < 2; ++on) {
            std::string dir = tempDir("pi-run-on");
            r[on] = onPi(client, {},
                         {"ADS1256_SIM_RUN_ON=" + std::to_string(on), "ADS1256_SIM_TRACE_REGISTERS=1",
                          "ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
            ASSERT_FALSE(r[on].result.timedOut);
            trace[on] = readFile(dir + "/trace.txt");
        }
        EXPECT_EQ(r[1].result.status, r[0].result.status);
        EXPECT_EQ(r[1].result.out, r[0].result.out);
        EXPECT_EQ(r[1].result.err, r[0].result.err);
        EXPECT_NE(trace[0].find("REG "), std::string::npos);
        EXPECT_TRUE(trace[1] == trace[0]) << "the traces differ";
        EXPECT_EQ(withoutCounts(r[1].report), withoutCounts(r[0].report));
        expectContains(r[0].report, "run on after a fault: 0 instructions, 0 register accesses\n");
#if defined(__arm__) || defined(__aarch64__)
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r[1].report, m,
                                      std::regex("run on after a fault: [0-9]+ instructions, ([0-9]+) "
                                                 "register accesses")));
        EXPECT_GT(std::stoul(m[1]), 0u);
#endif
    }
}

// A wait that cannot end: an unemulated register polled with the
// record-and-go-on setting, or DRDY's edge awaited from a board whose
// converter never answers. The watchdog ends it after its time of board
// time, with one line.
struct EndlessWait {
    const char* client;
    const char* arg;
    std::vector<std::string> env;
    const char* line;
};
void PrintTo(const EndlessWait& c, std::ostream* os)
{
    *os << c.client;
}

class EmulatedPiWatchdog : public testing::TestWithParam<EndlessWait> {};

TEST_P(EmulatedPiWatchdog, EndsAWaitThatCannotEnd)
{
    const EndlessWait& c = GetParam();
    std::vector<std::string> args;
    if (c.arg)
        args.push_back(c.arg);
    ClientRun r = onPi(c.client, args, c.env);
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.status, 69);
    EXPECT_EQ(r.result.err, kPrefix + c.line + "\n");
    expectContains(r.report, "  watchdog: 1, first at ");
}

INSTANTIATE_TEST_SUITE_P(
    Waits, EmulatedPiWatchdog,
    testing::Values(EndlessWait{"unemulated",
                                "i2c-wait",
                                {"ADS1256_SIM_UNEMULATED=record", "ADS1256_SIM_WATCHDOG=0.01"},
                                "watchdog: BSC1 S has read 0x00000000 for 0.010 s of board time with nothing "
                                "else done (ADS1256_SIM_WATCHDOG)"},
                    EndlessWait{"drdy_edge",
                                nullptr,
                                {"ADS1256_SIM_FAULT=dead", "ADS1256_SIM_WATCHDOG=0.02"},
                                "watchdog: GPEDS0 has read 0x00000000 for 0.020 s of board time with nothing "
                                "else done (ADS1256_SIM_WATCHDOG)"}),
    [](const testing::TestParamInfo<EndlessWait>& i) { return std::string(i.param.client); });

// Pulls through GPPUD/GPPUDCLK on the Pi 1 to 3 and GPIO_PUP_PDN_CNTRL on
// the Pi 4 (the library picks by model; each model has only its own
// registers), and edges on undriven pins when their pull changes; SPI0's
// chip enables read high in ALT0 over a pull-down.
TEST_P(EmulatedPiModels, PullsAndEdgesOnEveryModel)
{
    ClientRun r = onPi("pulls", {}, {std::string("ADS1256_SIM_PI=") + GetParam()});
    EXPECT_EQ(r.result.out, "at reset: GPIO 4 1, GPIO 23 0\n"
                            "swapped: GPIO 4 0, GPIO 23 1; events 1 1\n"
                            "cleared: events 0 0\n"
                            "back: GPIO 4 1, GPIO 23 0; events 0 0\n"
                            "output: GPIO 4 1; event 1\n"
                            "chip enables in ALT0: GPIO 8 1, GPIO 7 1\n"
                            "chip enables as inputs: GPIO 8 0, GPIO 7 0\n");
    EXPECT_EQ(r.result.err, "");
    EXPECT_EQ(r.result.status, 0);
    expectContains(r.report, "breaches: 0\n");
}

INSTANTIATE_TEST_SUITE_P(Pi, EmulatedPiModels, testing::Values("1", "2", "3", "4"), modelName);

// DRDY's falling edge awaited through bcm2835_gpio_eds: one per result, at
// the converter's 30 kSPS, DRDY low after each; its rising edges are the
// pulse before each result.
TEST(EmulatedPiClient, DrdyEdgesThroughEventDetect)
{
    ClientRun r = onPi("drdy_edge", {}, {});
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.out, "falling: 20 edges, 33.4 us apart, DRDY high after 0 of 21\n"
                            "rising: 20 edges, 33.4 us apart, DRDY high after 21 of 21\n");
    EXPECT_EQ(r.result.err, "");
    EXPECT_EQ(r.result.status, 0);
    expectContains(r.report, "breaches: 0\n");
}

// SPI0 driven as Linux's spi-bcm2835 drives it: 64 bytes written blind,
// 64 or 48 read blind on RXF or RXR, 64 more blind on DONE. Nothing is lost
// or doubled (the last MUX written is the one read back), no write meets a
// full FIFO; a full RX FIFO shows RXF and RXR, and DONE waits for the last
// byte to be in.
class EmulatedPiSpiFifo : public testing::TestWithParam<const char*> {};

TEST_P(EmulatedPiSpiFifo, AsTheKernelsDriverUsesThem)
{
    ClientRun r = onPi("spi_fifo", {}, {std::string("ADS1256_SIM_PI=") + GetParam()});
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.out, "63 bytes, 63 back: wrote MUX 0x21, read 0x21\n"
                            "120 bytes, 120 back: wrote MUX 0x47, read 0x47\n"
                            "64 blind, done: RXF 1, RXR 1, TXD 1\n"
                            "drained 64; done with 2 of 2 bytes in; MUX 0x55\n");
    EXPECT_EQ(r.result.err, "");
    EXPECT_EQ(r.result.status, 0);
    for (const char* line : {"breaches: 0\n", "writes to a full transmit FIFO: 0\n"})
        expectContains(r.report, line);
}

INSTANTIATE_TEST_SUITE_P(Pi, EmulatedPiSpiFifo, testing::Values("1", "4"), modelName);

// A read after a wait for DRDY's falling edge through GPEDS is a read made
// on a low DRDY, as after a level read that found it low: no breach under
// the strict setting.
TEST(EmulatedPiClient, AnEdgeSeenThroughEventDetectIsALookAtDrdy)
{
    ClientRun r = onPi("drdy_wait_read", {}, {"ADS1256_SIM_STRICT=drdy"});
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.out, "50 reads, 49 after a wait for the edge\n");
    EXPECT_EQ(r.result.status, 0);
    expectContains(r.report, "reads made while DRDY was high: 0 of 50\n");
    expectContains(r.report, "breaches: 0\n");
}

// A correct RDATAC client at 30 kSPS reads every result whole in virtual
// time. In real time each emulated register access costs the host some
// microseconds against a Pi's tenth of one, the reads run into the next
// update, and the run says so at its end on standard error: how often, as
// the report counts it, and the setting to use.
TEST(EmulatedPiClient, RealTimeSaysWhenTheEmulationFellBehind)
{
    ClientRun v = onPi("rdatac_fast", {}, {});
    ASSERT_FALSE(v.result.timedOut);
    EXPECT_EQ(v.result.out, "1000 results\n");
    EXPECT_EQ(v.result.err, "");
    expectContains(v.report, "reads colliding with a data update: 0 of 1000\n");
    expectContains(v.report, "breaches: 0\n");

    ClientRun r = onPi("rdatac_fast", {}, {"ADS1256_SIM_TIME=real"});
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.status, 0);
    unsigned collided = 0, reads = 0;
    size_t at = r.report.find("reads colliding with a data update: ");
    ASSERT_NE(at, std::string::npos) << r.report;
    ASSERT_EQ(
        std::sscanf(r.report.c_str() + at, "reads colliding with a data update: %u of %u", &collided, &reads),
        2);
    if (collided == 0) {
        EXPECT_EQ(r.result.err.find("fell behind"), std::string::npos) << r.result.err;
    } else {
        expectContains(r.result.err, kPrefix + "real time: the emulation fell behind the converter: " +
                                         std::to_string(collided) + " of " + std::to_string(reads) +
                                         " reads met a data update, with each register access taking ");
        expectContains(r.result.err, "; ADS1256_SIM_TIME=virtual reads what a Pi would\n");
    }
}

struct AccessCost {
    const char* name;
    std::vector<std::string> env;
    const char* out;
};
void PrintTo(const AccessCost& c, std::ostream* os)
{
    *os << c.name;
}

class EmulatedPiCosts : public testing::TestWithParam<AccessCost> {};

// What virtual time charges a register access: the board's 100 ns of a GPIO
// access by default, and with ADS1256_SIM_COST a Pi model's estimate on
// top (120 ns on the default Pi 2, 80 ns on a Pi 4) or the value given.
TEST_P(EmulatedPiCosts, RegisterAccessesChargedAsTheSettingSays)
{
    const AccessCost& c = GetParam();
    ClientRun r = onPi("register_cost", {}, c.env);
    ASSERT_FALSE(r.result.timedOut);
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.result.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EmulatedPiCosts,
    testing::Values(AccessCost{"default", {}, "1000 reads of GPLEV0: 106 us, GPIO 4 high in 1000\n"},
                    AccessCost{
                        "pi", {"ADS1256_SIM_COST=pi"}, "1000 reads of GPLEV0: 232 us, GPIO 4 high in 1000\n"},
                    AccessCost{"pi_4",
                               {"ADS1256_SIM_COST=pi", "ADS1256_SIM_PI=4"},
                               "1000 reads of GPLEV0: 190 us, GPIO 4 high in 1000\n"},
                    AccessCost{"register_400",
                               {"ADS1256_SIM_COST=register=400"},
                               "1000 reads of GPLEV0: 528 us, GPIO 4 high in 1000\n"}),
    [](const testing::TestParamInfo<AccessCost>& i) { return std::string(i.param.name); });
