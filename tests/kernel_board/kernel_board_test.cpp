// SPDX-License-Identifier: GPL-3.0-or-later
// What only the kernel board does: its start failures (no GPIO chip, no
// access to it, a converter line already taken, no SPI device, no access to
// it), the SPI settings it gives the device, and finding the header's GPIO
// chip on every Pi model. The programs run on the emulated kernel devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.h"

using namespace testsupport;

namespace {

const char* const kPrograms[] = {"ad_scan", "ad_logger", "ad_logger_3col"};
const std::string kJoin = " (add the user to the %s group: sudo usermod -aG %s $USER, then log in again)";

std::string joinHint(const char* group)
{
    char buf[160];
    snprintf(buf, sizeof buf, kJoin.c_str(), group, group);
    return buf;
}

RunOptions onDevices(const std::string& dir, std::vector<std::string> extra)
{
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_TRACE=" + dir + "/trace.txt",
             "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    o.input = "1\nn\n";
    o.workdir = dir;
    o.timeoutSec = 120;
    return o;
}

// The first `sweeps` complete screens of ad_scan, from the start of its
// output.
std::string firstSweeps(const std::string& out, size_t sweeps)
{
    size_t at = 0;
    for (size_t i = 0; i < sweeps; i++) {
        at = out.find(kUp8, at);
        if (at == std::string::npos)
            return out;
        at += kUp8.size();
    }
    return out.substr(0, at);
}

} // namespace

// Each start failure names the device and the reason on stderr, prints the
// layer's line and ends with status 1 before the converter sees anything;
// what was opened is given back.
TEST(KernelBoard, StartFailuresSayWhyAndTouchNothing)
{
    const std::string initFailed = "demo\r\nbcm2835 init failed  !!! \r\n";
    const std::string spiFailed =
        "demo\r\nbcm2835 init success !!! \r\nSPI start failed, see the reason above !!! \r\n";
    struct Case {
        const char* fault;
        std::string out, err;
        bool linesRequested;
    } cases[] = {
        {"no-gpiochip", initFailed,
         "bcm2835_init: Unable to open /dev/gpiochip0: No such file or directory (no GPIO character "
         "device)\n",
         false},
        {"gpiochip-denied", initFailed,
         "bcm2835_init: Unable to open /dev/gpiochip0: Permission denied" + joinHint("gpio") + "\n", false},
        {"line-busy", initFailed,
         "bcm2835_init: GPIO22 (/dev/gpiochip0 line 22) is in use by \"gpioset\": Device or resource busy\n",
         false},
        {"no-spidev", spiFailed,
         "bcm2835_spi_begin: Unable to open /dev/spidev0.0: No such file or directory"
         " (enable SPI: dtparam=spi=on in config.txt, then reboot)\n",
         true},
        {"spidev-denied", spiFailed,
         "bcm2835_spi_begin: Unable to open /dev/spidev0.0: Permission denied" + joinHint("spi") + "\n",
         true},
    };
    for (const char* prog : kPrograms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(prog) + " " + c.fault);
            std::string dir = tempDir("kernel-fail");
            RunResult r =
                run(program(prog), onDevices(dir, {std::string("ADS1256_SIM_DEVICE_FAULT=") + c.fault}));
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
            std::string trace = readFile(dir + "/trace.txt");
            EXPECT_EQ(trace.find(" PIN "), std::string::npos) << trace;
            EXPECT_EQ(trace.find(" FRAME"), std::string::npos) << trace;
            EXPECT_EQ(trace.find("CALL SPI_IOC"), std::string::npos) << trace;
            if (c.linesRequested) {
                // The lines were taken before SPI was tried: all given back.
                for (const char* line : {"GPIO17", "GPIO18", "GPIO22"})
                    EXPECT_NE(trace.find(std::string("CALL release ") + line), std::string::npos) << trace;
                EXPECT_NE(trace.find("CALL close /dev/gpiochip0"), std::string::npos) << trace;
            } else {
                EXPECT_EQ(trace.find("CALL request"), std::string::npos) << trace;
            }
        }
    }
}

// Mode 1, eight-bit words and a clock within the converter's 1.92 MHz, set
// before the first frame, and every byte clocked that way.
TEST(KernelBoard, SpiInModeOneWithinTheRating)
{
    std::string dir = tempDir("kernel-spi");
    RunOptions o = onDevices(dir, {});
    o.interruptWhen = [](const std::string& out) { return count(out, kUp8) >= 2; };
    RunResult r = run(program("ad_scan"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);

    std::vector<std::string> settings;
    for (const std::string& line : lines(readFile(dir + "/trace.txt"))) {
        if (line.find(" FRAME") != std::string::npos)
            break;
        size_t at = line.find("CALL SPI_IOC_");
        if (at != std::string::npos)
            settings.push_back(line.substr(at + 5));
    }
    // spidev starts at mode 0 (as the bcm2835 library leaves SPI0), then
    // the layer asks for mode 1.
    EXPECT_EQ(settings, (std::vector<std::string>{"SPI_IOC_WR_MODE 0", "SPI_IOC_WR_BITS_PER_WORD 8",
                                                  "SPI_IOC_WR_MODE 1", "SPI_IOC_WR_MAX_SPEED_HZ 1920000"}));
    ASSERT_FALSE(settings.empty());
    long hz = std::atol(settings.back().substr(settings.back().rfind(' ') + 1).c_str());
    EXPECT_GT(hz, 0);
    EXPECT_LE(hz, 1920000);

    // The report: the clock of the bytes themselves, no note of a clock
    // above the rating or of a wrong mode, no breach.
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("spi clock: 1.920 MHz\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("above the converter's"), std::string::npos) << report;
    EXPECT_EQ(report.find("SPI mode"), std::string::npos) << report;
    EXPECT_NE(report.find("breaches: 0\n"), std::string::npos) << report;
}

// The header's lines are found by name wherever they are: pinctrl-bcm2835
// (Pi 1 to 3), pinctrl-bcm2711 beside the Pi 4's expander, pinctrl-rp1 as
// the fifth chip of a Pi 5. The converter sees the same bus on each.
TEST(KernelBoard, FindsTheHeaderOnEveryPiModel)
{
    std::string reference;
    for (const char* pi : {"4", "1", "2", "3", "5"}) {
        SCOPED_TRACE(std::string("Pi ") + pi);
        std::string dir = tempDir("kernel-pi");
        RunOptions o = onDevices(dir, {std::string("ADS1256_SIM_PI=") + pi});
        o.interruptWhen = [](const std::string& out) { return count(out, kUp8) >= 3; };
        RunResult r = run(program("ad_scan"), o);
        ASSERT_TRUE(r.interrupted);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::string screens = firstSweeps(r.out, 3);
        ASSERT_EQ(count(screens, kUp8), 3u) << r.out;
        if (reference.empty())
            reference = screens;
        EXPECT_EQ(screens, reference);

        std::string chip = std::string("/dev/gpiochip") + (std::string(pi) == "5" ? "4" : "0");
        std::string trace = readFile(dir + "/trace.txt");
        EXPECT_NE(trace.find("CALL request GPIO22 output 1 \"ads1256\""), std::string::npos) << trace;
        EXPECT_NE(trace.find("CALL close " + chip), std::string::npos) << trace;
        EXPECT_NE(readFile(dir + "/report.txt").find("breaches: 0\n"), std::string::npos);
    }
}

// The emulated devices' own settings are checked like the board's.
TEST(KernelBoard, MalformedDeviceSettingStopsTheRun)
{
    struct Case {
        const char *setting, *err;
    } cases[] = {
        {"ADS1256_SIM_PI=6", "ads1256-sim: ADS1256_SIM_PI: bad value '6'\n"},
        {"ADS1256_SIM_DEVICE_FAULT=no-chip", "ads1256-sim: ADS1256_SIM_DEVICE_FAULT: bad value 'no-chip'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string dir = tempDir("kernel-setting");
        RunResult r = run(program("ad_scan"), onDevices(dir, {c.setting}));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
    }
}
