// SPDX-License-Identifier: GPL-3.0-or-later
// The SPI0 clock that a build sets: core clock / ADS1256_SPI_CLOCK_DIVIDER.
// The simulated board reports the clock the programs configured. The build's
// own setting is checked on ad_scan; the board access layer is also built
// once with 256 (see CMakeLists.txt), the setting that keeps the clock within
// the converter's 1.92 MHz rating, and checked in-process here.
#include <gtest/gtest.h>

#include <bcm2835.h>

#include <cstdio>
#include <string>

#include "DEV_Config.h"
#include "run_program.h"
#include "backdoor.h"

using namespace testsupport;

namespace {

// The report's line for a divider, from the 250 MHz core clock that feeds
// SPI0 on the Pi models the library supports.
std::string reportLine(double divider)
{
    char line[64];
    std::snprintf(line, sizeof line, "spi clock: %.3f MHz\n", 250.0 / divider);
    return line;
}

TEST(SpiClock, ReportLineFormula)
{
    EXPECT_EQ(reportLine(64), "spi clock: 3.906 MHz\n");
    EXPECT_EQ(reportLine(256), "spi clock: 0.977 MHz\n");
}

TEST(SpiClock, BuiltWithDivider256)
{
    sim::start(sim::Config{});
    ASSERT_EQ(DEV_ModuleInit(), 0);
    EXPECT_EQ(sim::spi().divider, 256);
    std::string report = sim::reportText();
    EXPECT_NE(report.find(reportLine(256)), std::string::npos) << report;
    DEV_ModuleExit();
}

TEST(SpiClock, ProgramsUseTheBuildsDivider)
{
    std::string dir = tempDir("spi-clock");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    o.workdir = dir;
    o.interruptWhen = [](const std::string& out) { return count(out, kUp8) >= 2; };
    RunResult r = run(program("ad_scan"), o);
    ASSERT_TRUE(r.interrupted) << r.out << r.err;
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find(reportLine(BUILD_SPI_CLOCK_DIVIDER)), std::string::npos) << report;
}

} // namespace
