// SPDX-License-Identifier: GPL-3.0-or-later
// Reads the converter lets pass but a driver must not make: on a DRDY that
// it last saw high, or of a result it has read already. Small drivers of
// the kind users write, on the stand-in: the report counts each such read,
// and the strict setting makes it a breach.
#include <gtest/gtest.h>

#include <bcm2835.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "backdoor.h"

namespace {

constexpr uint8_t kDrdy = 17, kReset = 18, kCs = 22;

void frame(std::initializer_list<uint8_t> tx, unsigned waitAfterFirstUs = 0)
{
    bcm2835_gpio_write(kCs, LOW);
    bool first = true;
    for (uint8_t b : tx) {
        bcm2835_spi_transfer(b);
        if (first && waitAfterFirstUs)
            bcm2835_delayMicroseconds(waitAfterFirstUs);
        first = false;
    }
    bcm2835_gpio_write(kCs, HIGH);
}

void rdata()
{
    frame({0x01, 0xFF, 0xFF, 0xFF}, 10);
}

// Waits for DRDY low on the pin (or, `inverted`, for high: the fault).
void waitDrdy(bool inverted)
{
    for (int i = 0; i < 4000000; ++i)
        if ((bcm2835_gpio_lev(kDrdy) == 0) != inverted)
            return;
}

// The same wait on the STATUS register's DRDY bit.
void waitDrdyBit(bool inverted)
{
    for (int i = 0; i < 100000; ++i) {
        bcm2835_gpio_write(kCs, LOW);
        bcm2835_spi_transfer(0x10); // RREG STATUS
        bcm2835_spi_transfer(0x00);
        bcm2835_delayMicroseconds(10);
        uint8_t status = bcm2835_spi_transfer(0xFF);
        bcm2835_gpio_write(kCs, HIGH);
        if (((status & 0x01) == 0) != inverted)
            return;
    }
}

// The data sheet's way through the inputs: DRDY low, WREG MUX, SYNC,
// WAKEUP, and after the next DRDY low the settled result.
void cycle(const std::function<void()>& wait)
{
    for (int k = 0; k < 20; ++k) {
        wait();
        frame({0x51, 0x00, (uint8_t)((k % 8) << 4 | 0x08)});
        bcm2835_delayMicroseconds(5);
        frame({0xFC});
        bcm2835_delayMicroseconds(5);
        frame({0x00});
        wait();
        rdata();
    }
}

struct Driver {
    const char* name; // also the test's name
    std::function<void()> run;
    const char* counts;  // the report's lines
    const char* breach;  // with strict drdy ("" none)
    size_t breaches = 0; // of it
};

void PrintTo(const Driver& d, std::ostream* os)
{
    *os << d.name;
}

// The report's count lines, and the breaches strict drdy adds, for a good
// driver, one with its data-ready check inverted (on the pin and on the
// STATUS bit) and ones that read a result twice.
const Driver kDrivers[] = {
    {"good", [] { cycle([] { waitDrdy(false); }); },
     "reads made while DRDY was high: 0 of 20\nresults read more than once: 0\n", ""},
    {"good_on_the_STATUS_bit", [] { cycle([] { waitDrdyBit(false); }); },
     "reads made while DRDY was high: 0 of 20\nresults read more than once: 0\n", ""},
    // Passes every other rule: a read that finds DRDY high moves virtual
    // time on to the next result, which is then there to be read.
    {"inverted", [] { cycle([] { waitDrdy(true); }); },
     "reads made while DRDY was high: 20 of 20\nresults read more than once: 0\n", "read while DRDY high",
     20},
    // Without the pin's jump in virtual time the same fault reads the
    // result it has read already, which "RDATA without result" catches
    // too: only the first is counted as a read on a high DRDY.
    {"inverted_on_the_STATUS_bit", [] { cycle([] { waitDrdyBit(true); }); },
     "reads made while DRDY was high: 1 of 20\nresults read more than once: 19\n", "read while DRDY high", 1},
    // RDATA twice, with the conversions stopped (SYNC) so that nothing
    // new comes: the second is also "RDATA without result", always a
    // breach, and not raised twice.
    {"RDATA_twice",
     [] {
         waitDrdy(false);
         frame({0xFC});
         rdata();
         rdata();
     },
     "reads made while DRDY was high: 0 of 2\nresults read more than once: 1\n", "result read again", 0},
    // RDATAC: each chip select loads the latest result, read or not
    // (the frame of SDATAC too).
    {"RDATAC_two_frames_on_one_result",
     [] {
         waitDrdy(false);
         frame({0xFC});
         frame({0x03}, 10);
         frame({0xFF, 0xFF, 0xFF});
         frame({0xFF, 0xFF, 0xFF});
         frame({0x0F});
     },
     "reads made while DRDY was high: 0 of 4\nresults read more than once: 2\n", "result read again", 2},
};

// The report's count lines for each driver, and (strict drdy) the breaches
// it adds.
class ReadChecks : public ::testing::TestWithParam<std::tuple<Driver, bool>> {};

TEST_P(ReadChecks, InvertedDataReadyAndSecondReadsAreCounted)
{
    const auto& [d, strict] = GetParam();
    sim::Config c = sim::benchConfig();
    c.strict.drdy = strict;
    sim::start(c);
    ASSERT_EQ(bcm2835_init(), 1);
    ASSERT_EQ(bcm2835_spi_begin(), 1);
    bcm2835_spi_setDataMode(BCM2835_SPI_MODE1);
    bcm2835_spi_setClockDivider(BCM2835_SPI_CLOCK_DIVIDER_256);
    bcm2835_gpio_fsel(kReset, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(kCs, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(kDrdy, BCM2835_GPIO_FSEL_INPT);
    bcm2835_gpio_write(kReset, HIGH);
    bcm2835_gpio_write(kCs, HIGH);
    d.run();
    std::string report = sim::reportText();
    EXPECT_NE(report.find(d.counts), std::string::npos) << report;
    EXPECT_EQ(sim::breachCount("read while DRDY high") + sim::breachCount("result read again"),
              strict ? d.breaches : 0u)
        << report;
    if (strict && d.breaches) {
        EXPECT_EQ(sim::breachCount(d.breach), d.breaches) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, ReadChecks,
                         ::testing::Combine(::testing::ValuesIn(kDrivers), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<ReadChecks::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_strict" : "");
                         });

} // namespace
