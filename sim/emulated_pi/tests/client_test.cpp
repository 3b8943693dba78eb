// SPDX-License-Identifier: GPL-3.0-or-later
// Clients of the kind written outside this project, on Debian's bcm2835
// library, under pi_emulator: what they do must work as on a Pi, and what
// the emulated Pi does not have must end the run at once with one line that
// names it, never leave the client spinning.
#include <gtest/gtest.h>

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
    o.env = {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    o.env.insert(o.env.end(), env.begin(), env.end());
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

} // namespace

// Transfers of 99 to 120 bytes, each through both 16-byte FIFOs many times
// over: TXD clears while the TX FIFO is full and the transfer waits while
// the RX FIFO is, so every byte reaches the converter in order and every
// answer comes back. The client's own divider (512) is its business.
TEST(EmulatedPiClient, LongTransfersLoseNoByte)
{
    for (const char* model : {"1", "2", "3", "4"}) {
        SCOPED_TRACE(model);
        ClientRun r = onPi("spi_long", {}, {std::string("ADS1256_SIM_PI=") + model});
        ASSERT_FALSE(r.result.timedOut);
        EXPECT_EQ(r.result.out, "transfernb 120 bytes: wrote MUX 0x20, read 0x20\n"
                                "transfern 102 bytes: wrote MUX 0x33, read 0x33\n"
                                "writenb 99 bytes: wrote MUX 0x43, read 0x43\n");
        EXPECT_EQ(r.result.err, "");
        EXPECT_EQ(r.result.status, 0);
        for (const char* line :
             {"breaches: 0\n", "SPI0 clock divider even: ok", "SPI0 with CPOL 0, CPHA 1: ok",
              "writes to a full transmit FIFO: 0\n", "other 0\n"})
            expectContains(r.report, line);
    }
}

// The first access to a peripheral that is not emulated ends the run with
// one line naming the peripheral and the register, and the documented
// status; the report holds it as a breach.
TEST(EmulatedPiClient, UnemulatedPeripheralEndsTheRunWithOneLine)
{
    struct Case {
        const char* what;
        const char* line;
    } cases[] = {
        {"i2c", "BSC1 DIV (I2C clock divider) read: I2C is not emulated"},
        {"pwm", "CM PWMCTL (PWM clock control) write: the clock manager is not emulated"},
        {"aux", "AUX ENABLES (auxiliary enables) write: the auxiliary UART and SPI1/SPI2 are not emulated"},
        {"pads", "PM PADS_GPIO_0_27 (pad control of GPIO 0 to 27) read: power management and pads are not "
                 "emulated"},
        {"dma", "SPI0 CS (control and status) write of 0x00040100: DMA requests (DMAEN) are not emulated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientRun r = onPi("unemulated", {c.what}, {});
        ASSERT_FALSE(r.result.timedOut);
        EXPECT_EQ(r.result.err, kPrefix + c.line + "\n");
        EXPECT_EQ(r.result.out, "");
        EXPECT_EQ(r.result.status, 69);
        expectContains(r.report, std::string("access to an unemulated register: 1, first at "));
        expectContains(r.report, c.line);
    }
}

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

// A wait that cannot end: an unemulated register polled with the
// record-and-go-on setting, or DRDY's edge awaited from a board whose
// converter never answers. The watchdog ends it after its time of board
// time, with one line.
TEST(EmulatedPiClient, WatchdogEndsAWaitThatCannotEnd)
{
    struct Case {
        const char* client;
        const char* arg;
        std::vector<std::string> env;
        const char* line;
    } cases[] = {
        {"unemulated",
         "i2c-wait",
         {"ADS1256_SIM_UNEMULATED=record", "ADS1256_SIM_WATCHDOG=0.01"},
         "watchdog: BSC1 S has read 0x00000000 for 0.010 s of board time with nothing else done "
         "(ADS1256_SIM_WATCHDOG)"},
        {"drdy_edge",
         nullptr,
         {"ADS1256_SIM_FAULT=dead", "ADS1256_SIM_WATCHDOG=0.02"},
         "watchdog: GPEDS0 has read 0x00000000 for 0.020 s of board time with nothing else done "
         "(ADS1256_SIM_WATCHDOG)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        std::vector<std::string> args;
        if (c.arg)
            args.push_back(c.arg);
        ClientRun r = onPi(c.client, args, c.env);
        ASSERT_FALSE(r.result.timedOut);
        EXPECT_EQ(r.result.status, 69);
        EXPECT_EQ(r.result.err, kPrefix + c.line + "\n");
        expectContains(r.report, "  watchdog: 1, first at ");
    }
}

// Pulls through GPPUD/GPPUDCLK on the Pi 1 to 3 and GPIO_PUP_PDN_CNTRL on
// the Pi 4 (the library picks by model; each model has only its own
// registers), and edges on undriven pins when their pull changes.
TEST(EmulatedPiClient, PullsAndEdgesOnEveryModel)
{
    for (const char* model : {"1", "2", "3", "4"}) {
        SCOPED_TRACE(model);
        ClientRun r = onPi("pulls", {}, {std::string("ADS1256_SIM_PI=") + model});
        EXPECT_EQ(r.result.out, "at reset: GPIO 4 1, GPIO 23 0\n"
                                "swapped: GPIO 4 0, GPIO 23 1; events 1 1\n"
                                "cleared: events 0 0\n"
                                "back: GPIO 4 1, GPIO 23 0; events 0 0\n"
                                "output: GPIO 4 1; event 1\n");
        EXPECT_EQ(r.result.err, "");
        EXPECT_EQ(r.result.status, 0);
        expectContains(r.report, "breaches: 0\n");
    }
}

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
