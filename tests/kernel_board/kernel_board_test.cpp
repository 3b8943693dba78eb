// SPDX-License-Identifier: GPL-3.0-or-later
// What only the kernel board does: its start failures (no GPIO chip, no
// access to it, a converter line already taken, no SPI device, no access to
// it), the SPI settings it gives the device, and finding the header's GPIO
// chip on every Pi model; and ad_record waiting on DRDY's falls, in real
// time. The programs run on the emulated kernel devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "record_files.h"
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

// ad_record in real time, waiting on DRDY's falls: every value its input's,
// every conversion a row or counted lost as the converter counted it, and
// (one input, read continuously) each row's time the instant DRDY fell: a
// whole number of periods after the one before, as many as its sweep
// number says. Looking at DRDY's level instead puts those times microseconds
// off, and a count that misses a fall puts them a period off.
struct EdgeCase {
    const char* name;
    std::vector<std::string> inputs;
    double rate;
    // Of the conversions the recording spans. How many a loaded host keeps
    // is the benchmark's to measure; this floor catches a recorder that
    // leaves results unread by its own fault (every other fall missed, a
    // wait that oversleeps a period), which a busy machine alone does not.
    double keptAtLeast;
};

static void PrintTo(const EdgeCase& c, std::ostream* os)
{
    *os << c.name;
}

class AdRecordOnFalls : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(AdRecordOnFalls, KeepsEveryConversionAtItsInstant)
{
    // Real time at the converter's own pace: under qemu-user the program
    // runs far slower than a Pi.
    if (const char* e = getenv("TEST_PROGRAM_EMULATOR"); e && *e)
        GTEST_SKIP() << "real time at 30,000 SPS: not under qemu-user";
    const EdgeCase& c = GetParam();
    const std::string dir = tempDir("kernel-falls");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", "ADS1256_SIM_STRICT=all",
             "ADS1256_SIM_INPUTS=AIN0=0.5,AIN1=0.25,AIN2=-0.0123,AIN3=0.04",
             "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    std::string list;
    for (const std::string& i : c.inputs)
        list += (list.empty() ? "" : ",") + i;
    char rate[16];
    snprintf(rate, sizeof rate, "%g", c.rate);
    o.args = {"--inputs", list, "--rate", rate, "--duration", "2", "-q", "-o", dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    const recordfiles::Csv csv = recordfiles::parseCsv(readFile(dir + "/r.csv"));
    ASSERT_GT(csv.rows.size(), 100u) << r.err;
    size_t wrong = 0;
    for (const std::vector<double>& row : csv.rows) {
        ASSERT_EQ(row.size(), 2 + c.inputs.size());
        if (c.inputs.size() == 1) {
            wrong += recordfiles::codeOf(row[2]) != recordfiles::codeFor(0.5);
        } else {
            wrong += recordfiles::codeOf(row[2]) != recordfiles::codeFor(0.5 - 0.25);
            wrong += recordfiles::codeOf(row[3]) != recordfiles::codeFor(-0.0123 - 0.04);
        }
    }
    EXPECT_EQ(wrong, 0u);
    const double spanned = csv.rows.back()[0] + 1;
    EXPECT_EQ(spanned, (double)(csv.rows.size() + csv.marked));
    EXPECT_GE((double)csv.rows.size(), c.keptAtLeast * spanned) << r.err;
    const std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("breaches: 0\n"), std::string::npos) << report;
    if (c.inputs.size() > 1)
        return;
    // Sweep k is conversion k: each conversion the converter made from the
    // first read on is a row or counted lost, or lies before sweep 0 or
    // after the last (one at most: the last may replace the held result
    // between SDATAC's look and its clocks); every one it replaced unread
    // is among those lost or outside.
    unsigned long long replaced = 0, dropped = 0, outside = 0;
    const size_t said = r.err.find(" conversions replaced unread, ");
    if (said != std::string::npos) {
        ASSERT_EQ(sscanf(r.err.c_str() + r.err.rfind("ad_record: ", said) + 11,
                         "%llu conversions replaced unread, %llu readings dropped, %llu conversions before",
                         &replaced, &dropped, &outside),
                  3)
            << r.err;
    }
    EXPECT_EQ(replaced + dropped, csv.marked) << r.err;
    const auto figure = [&report](const std::string& label) {
        const size_t at = report.find(label);
        return at == std::string::npos ? UINT64_MAX : std::stoull(report.substr(at + label.size()));
    };
    const uint64_t overwritten = figure("conversions overwritten unread: ");
    const uint64_t made = figure("conversions read: ") + overwritten;
    const uint64_t counted = csv.rows.size() + csv.marked + outside;
    EXPECT_LE(std::max(made, counted) - std::min(made, counted), 1u) << report << r.err;
    EXPECT_GE(csv.marked + outside, overwritten) << report << r.err;
    // The CSV's times are in microseconds.
    const double period = 1.0 / c.rate;
    size_t off = 0;
    for (size_t i = 1; i < csv.rows.size(); ++i) {
        const double periods = csv.rows[i][0] - csv.rows[i - 1][0];
        const double took = csv.rows[i][1] - csv.rows[i - 1][1];
        if (std::fabs(took - periods * period) > 1.5e-6 && off++ < 5)
            ADD_FAILURE() << "sweep " << csv.rows[i][0] << ": " << took * 1e6 << " us after sweep "
                          << csv.rows[i - 1][0] << ", " << periods << " periods";
    }
    EXPECT_EQ(off, 0u) << "of " << csv.rows.size() << " rows";
    RecordProperty("rows", std::to_string(csv.rows.size()));
    RecordProperty("lost", std::to_string(csv.marked));
}

INSTANTIATE_TEST_SUITE_P(Table, AdRecordOnFalls,
                         ::testing::Values(EdgeCase{"Continuous30000", {"0"}, 30000, 0.6},
                                           EdgeCase{"Cycled1000", {"0-1", "2-3"}, 1000, 0.9}),
                         [](const ::testing::TestParamInfo<EdgeCase>& i) {
                             return std::string(i.param.name);
                         });
