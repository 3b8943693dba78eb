// SPDX-License-Identifier: GPL-3.0-or-later
// What only the kernel board does: its start failures (no GPIO chip, no
// access to it, a converter line already taken, no SPI device, no access to
// it), the SPI settings it gives the device, and finding the header's GPIO
// chip on every Pi model. The programs run on the emulated kernel devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "run_program.h"

using namespace testsupport;

namespace {

const std::string kPrograms[] = {"ad_scan", "ad_logger", "ad_logger_3col"};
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
struct StartFailure {
    const char* fault;
    bool spiFailed; // the GPIO lines were taken, SPI was not
    std::string err;
};

static void PrintTo(const StartFailure& f, std::ostream* os)
{
    *os << f.fault;
}

const StartFailure kStartFailures[] = {
    {"no-gpiochip", false,
     "bcm2835_init: Unable to open /dev/gpiochip0: No such file or directory (no GPIO character "
     "device)\n"},
    {"gpiochip-denied", false,
     "bcm2835_init: Unable to open /dev/gpiochip0: Permission denied" + joinHint("gpio") + "\n"},
    {"line-busy", false,
     "bcm2835_init: GPIO22 (/dev/gpiochip0 line 22) is in use by \"gpioset\": Device or resource busy\n"},
    {"no-spidev", true,
     "bcm2835_spi_begin: Unable to open /dev/spidev0.0: No such file or directory"
     " (enable SPI: dtparam=spi=on in config.txt, then reboot)\n"},
    {"spidev-denied", true,
     "bcm2835_spi_begin: Unable to open /dev/spidev0.0: Permission denied" + joinHint("spi") + "\n"},
};

class KernelBoardStart : public ::testing::TestWithParam<std::tuple<std::string, StartFailure>> {};

TEST_P(KernelBoardStart, FailureSaysWhyAndTouchesNothing)
{
    const std::string& prog = std::get<0>(GetParam());
    const StartFailure& c = std::get<1>(GetParam());
    const std::string initFailed = "demo\r\nbcm2835 init failed  !!! \r\n";
    const std::string spiFailed =
        "demo\r\nbcm2835 init success !!! \r\nSPI start failed, see the reason above !!! \r\n";
    std::string dir = tempDir("kernel-fail");
    RunResult r =
        run(program(prog.c_str()), onDevices(dir, {std::string("ADS1256_SIM_DEVICE_FAULT=") + c.fault}));
    EXPECT_EQ(r.out, c.spiFailed ? spiFailed : initFailed);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    std::string trace = readFile(dir + "/trace.txt");
    EXPECT_EQ(trace.find(" PIN "), std::string::npos) << trace;
    EXPECT_EQ(trace.find(" FRAME"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("CALL SPI_IOC"), std::string::npos) << trace;
    if (c.spiFailed) {
        // The lines were taken before SPI was tried: all given back.
        for (const char* line : {"GPIO17", "GPIO18", "GPIO22"})
            EXPECT_NE(trace.find(std::string("CALL release ") + line), std::string::npos) << trace;
        EXPECT_NE(trace.find("CALL close /dev/gpiochip0"), std::string::npos) << trace;
    } else {
        EXPECT_EQ(trace.find("CALL request"), std::string::npos) << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, KernelBoardStart,
                         ::testing::Combine(::testing::ValuesIn(kPrograms),
                                            ::testing::ValuesIn(kStartFailures)),
                         [](const ::testing::TestParamInfo<KernelBoardStart::ParamType>& info) {
                             std::string name =
                                 std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).fault;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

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
// the fifth chip of a Pi 5. The converter sees the same bus on each: the
// first screens are those of a Pi 4.
struct PiScan {
    RunResult r;
    std::string dir, screens;
};

static PiScan scanOnPi(const char* pi)
{
    PiScan s;
    s.dir = tempDir("kernel-pi");
    RunOptions o = onDevices(s.dir, {std::string("ADS1256_SIM_PI=") + pi});
    o.interruptWhen = [](const std::string& out) { return count(out, kUp8) >= 3; };
    s.r = run(program("ad_scan"), o);
    s.screens = firstSweeps(s.r.out, 3);
    return s;
}

class KernelBoardPi : public ::testing::TestWithParam<std::string> {};

TEST_P(KernelBoardPi, FindsTheHeader)
{
    const std::string& pi = GetParam();
    PiScan s = scanOnPi(pi.c_str());
    ASSERT_TRUE(s.r.interrupted);
    EXPECT_EQ(s.r.status, 0);
    EXPECT_EQ(s.r.err, "");
    ASSERT_EQ(count(s.screens, kUp8), 3u) << s.r.out;
    if (pi != "4") {
        EXPECT_EQ(s.screens, scanOnPi("4").screens);
    }

    std::string chip = std::string("/dev/gpiochip") + (pi == "5" ? "4" : "0");
    std::string trace = readFile(s.dir + "/trace.txt");
    EXPECT_NE(trace.find("CALL request GPIO22 output 1 \"ads1256\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("CALL close " + chip), std::string::npos) << trace;
    EXPECT_NE(readFile(s.dir + "/report.txt").find("breaches: 0\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryPiModel, KernelBoardPi, ::testing::Values("1", "2", "3", "4", "5"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return "Pi" + info.param; });

// The emulated devices' own settings are checked like the board's.
struct BadSetting {
    const char *name, *setting, *err;
};

static void PrintTo(const BadSetting& c, std::ostream* os)
{
    *os << c.name;
}

const BadSetting kBadSettings[] = {
    {"pi_model", "ADS1256_SIM_PI=6", "ads1256-sim: ADS1256_SIM_PI: bad value '6'\n"},
    {"device_fault", "ADS1256_SIM_DEVICE_FAULT=no-chip",
     "ads1256-sim: ADS1256_SIM_DEVICE_FAULT: bad value 'no-chip'\n"},
};

class KernelBoardSetting : public ::testing::TestWithParam<BadSetting> {};

TEST_P(KernelBoardSetting, MalformedStopsTheRun)
{
    const BadSetting& c = GetParam();
    std::string dir = tempDir("kernel-setting");
    RunResult r = run(program("ad_scan"), onDevices(dir, {c.setting}));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
}

INSTANTIATE_TEST_SUITE_P(Devices, KernelBoardSetting, ::testing::ValuesIn(kBadSettings),
                         [](const ::testing::TestParamInfo<BadSetting>& info) { return info.param.name; });
