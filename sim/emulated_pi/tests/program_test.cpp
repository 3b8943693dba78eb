// SPDX-License-Identifier: GPL-3.0-or-later
// The real-board programs, Debian's bcm2835 library inside, on the emulated
// Pi: they must do exactly what the same programs built for the simulated
// board do, and the register state the library leaves must be what the
// converter's wiring needs. Every real-board program starts through the
// launcher, never directly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;

namespace {

const std::string kBanner = kEndBanner;

std::string realBoard(const char* name)
{
    return std::string(REAL_BOARD_DIR) + "/" + name;
}

// `prog` (a real-board program) on the emulated Pi.
RunResult onPi(const std::string& prog, RunOptions o)
{
    o.args.insert(o.args.begin(), prog);
    return run(program("pi_emulator"), o);
}

RunOptions virtualTime(const std::string& dir, std::vector<std::string> extra = {})
{
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual:1700000000", "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    o.workdir = dir;
    o.timeoutSec = 600;
    return o;
}

// A clean run on the emulated Pi: no breach of the converter's rules, every
// register-level check reached and holding, the mapping given back.
void expectChecksHeld(const std::string& report)
{
    EXPECT_NE(report.find("breaches: 0\n"), std::string::npos) << report;
    for (const char* check :
         {"GPIO 9 to 11 in ALT0, 18 and 22 outputs, 17 an input: ok", "SPI0 with CPOL 0, CPHA 1: ok",
          "clock divider even: ok", "after release, GPIO 7 to 11 inputs: ok", "transfers with TA clear: 0\n",
          "writes to a full transmit FIFO: 0\n", "accesses outside a mapped block: 0\n",
          "mapping released: yes", "other 0\n"})
        EXPECT_NE(report.find(check), std::string::npos) << check << "\n" << report;
}

// Two runs of one program, interrupted at moments that cannot be the same:
// the shorter output, up to its last complete line, must start the longer.
void expectSameOutput(const std::string& simulated, const std::string& emulated, const std::string& lineEnd)
{
    ASSERT_TRUE(endsWith(simulated, kBanner));
    ASSERT_TRUE(endsWith(emulated, kBanner));
    std::string a = simulated.substr(0, simulated.size() - kBanner.size());
    std::string b = emulated.substr(0, emulated.size() - kBanner.size());
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    size_t cut = shorter.rfind(lineEnd);
    ASSERT_NE(cut, std::string::npos) << shorter;
    cut += lineEnd.size();
    EXPECT_GT(cut, 1000u) << "too little output to compare";
    EXPECT_EQ(loggertest::firstDifference(longer.substr(0, cut), shorter.substr(0, cut)), "");
}

// ad_scan on both boards with the same inputs, stopped after `sweeps`.
void compareAdScan(const std::string& emulatedProgram, int sweeps)
{
    std::string simDir = tempDir("pi-scan-sim"), piDir = tempDir("pi-scan-emulated");
    RunOptions sim = virtualTime(simDir), pi = virtualTime(piDir);
    sim.interruptWhen =
        pi.interruptWhen = [sweeps](const std::string& out) { return (int)count(out, kUp8) >= sweeps; };
    RunResult s = run(program("ad_scan"), sim);
    RunResult e = onPi(emulatedProgram, pi);
    ASSERT_TRUE(e.interrupted) << e.out << e.err;
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.err, "");
    expectSameOutput(s.out, e.out, kUp8);
    EXPECT_GE(count(e.out, kUp8), (size_t)sweeps);
    expectChecksHeld(readFile(piDir + "/report.txt"));
}

} // namespace

TEST(EmulatedPi, AdScanPrintsWhatTheSimulatedBoardPrints)
{
    compareAdScan(realBoard("ad_scan"), 40);
}

// The loggers, stopped by Ctrl-C once their first block is in the log: the
// log and the console are those of the simulated board's run, byte for byte
// (virtual time keeps the block's elapsed milliseconds equal as well).
struct LoggerCase {
    const char* program;
    const char* input;
};
void PrintTo(const LoggerCase& c, std::ostream* os)
{
    *os << c.program;
}

class EmulatedPiLoggers : public testing::TestWithParam<LoggerCase> {};

TEST_P(EmulatedPiLoggers, WriteWhatTheSimulatedBoardWrites)
{
    const LoggerCase& c = GetParam();
    std::string simDir = tempDir("pi-log-sim"), piDir = tempDir("pi-log-emulated");
    auto options = [&](const std::string& dir) {
        RunOptions o = virtualTime(dir, {loggertest::kBench.setting()});
        o.input = c.input;
        std::string log = dir + "/MyFile2.csv";
        // The log changes only when a block is written: it is read again
        // only when its size has changed.
        o.interruptWhen = [log, size = (off_t)-1](const std::string&) mutable {
            struct stat st;
            if (stat(log.c_str(), &st) != 0 || st.st_size == size)
                return false;
            size = st.st_size;
            return readFile(log).find(",,") != std::string::npos;
        };
        return o;
    };
    RunResult s = run(program(c.program), options(simDir));
    RunResult e = onPi(realBoard(c.program), options(piDir));
    ASSERT_TRUE(e.interrupted) << e.err;
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.err, "");
    // The runs stop at different moments, and the SIGINT handler writes
    // the sweeps of the block in progress: the first (full) block must
    // be the same.
    std::string simLog = readFile(simDir + "/MyFile2.csv"), piLog = readFile(piDir + "/MyFile2.csv");
    const std::string& shorter = simLog.size() < piLog.size() ? simLog : piLog;
    const std::string& longer = simLog.size() < piLog.size() ? piLog : simLog;
    size_t trailer = shorter.find("\n,,");
    ASSERT_NE(trailer, std::string::npos)
        << "no block in " << (&shorter == &simLog ? "simulated" : "emulated");
    std::string blocks = shorter.substr(0, shorter.find('\n', trailer + 1) + 1);
    EXPECT_EQ(loggertest::firstDifference(longer, blocks), "");
    expectSameOutput(s.out, e.out, "\n");
    expectChecksHeld(readFile(piDir + "/report.txt"));
}

INSTANTIATE_TEST_SUITE_P(Programs, EmulatedPiLoggers,
                         testing::Values(LoggerCase{"ad_logger", "1\nn\n"},
                                         LoggerCase{"ad_logger_3col", "2\nn\n"}),
                         [](const testing::TestParamInfo<LoggerCase>& i) {
                             return std::string(i.param.program);
                         });

// What bcm2835_init, DEV_GPIOConfig and the SPI0 set-up do at the register
// level, up to the first pin write: read-modify-writes of the function
// select registers (18 and 22 outputs, 17 an input, then GPIO 7 to 11 to
// ALT0 one by one), SPI0 CS cleared and both FIFOs emptied, CPHA set by a
// read-modify-write, the divider written to CLK. The bit order is the
// library's own business (it reverses bytes in software) and touches nothing.
TEST(EmulatedPi, StartUpRegisterSequence)
{
    std::string dir = tempDir("pi-startup");
    RunOptions o =
        virtualTime(dir, {"ADS1256_SIM_TRACE=" + dir + "/trace.txt", "ADS1256_SIM_TRACE_REGISTERS=1"});
    o.interruptWhen = [](const std::string& out) { return count(out, kUp8) >= 1; };
    RunResult r = onPi(realBoard("ad_scan"), o);
    EXPECT_EQ(r.status, 0) << r.err;

    std::vector<std::string> registers;
    for (const std::string& line : lines(readFile(dir + "/trace.txt"))) {
        if (line.find(" PIN ") != std::string::npos)
            break;
        size_t at = line.find(" REG  ");
        if (at != std::string::npos)
            registers.push_back(line.substr(at + 6));
    }
    char clk[40];
    snprintf(clk, sizeof clk, "SPI0_CLK w 0x%08X", (unsigned)BUILD_SPI_CLOCK_DIVIDER);
    const std::vector<std::string> expected = {
        "GPFSEL1 r 0x00000000",
        "GPFSEL1 w 0x01000000", // GPIO 18 output
        "GPFSEL2 r 0x00000000",
        "GPFSEL2 w 0x00000040", // GPIO 22 output
        "GPFSEL1 r 0x01000000",
        "GPFSEL1 w 0x01000000", // GPIO 17 input
        "GPFSEL0 r 0x00000000",
        "GPFSEL0 w 0x00800000", // GPIO 7 ALT0
        "GPFSEL0 r 0x00800000",
        "GPFSEL0 w 0x04800000", // GPIO 8
        "GPFSEL0 r 0x04800000",
        "GPFSEL0 w 0x24800000", // GPIO 9
        "GPFSEL1 r 0x01000000",
        "GPFSEL1 w 0x01000004", // GPIO 10
        "GPFSEL1 r 0x01000004",
        "GPFSEL1 w 0x01000024", // GPIO 11
        "SPI0_CS w 0x00000000",
        "SPI0_CS w 0x00000030", // idle, both FIFOs cleared
        "SPI0_CS r 0x00040000",
        "SPI0_CS w 0x00040004", // CPHA (TXD read back along)
        clk,
    };
    EXPECT_EQ(registers, expected);
    expectChecksHeld(readFile(dir + "/report.txt"));
}

// Each Pi model: its peripheral base from the device tree (none on the Pi 1,
// a two-cell parent address on the Pi 4), its core clock feeding SPI0 unless
// ADS1256_SIM_CORE_CLOCK gives one, which then holds for the whole report.
struct ModelCase {
    const char* name;
    std::vector<std::string> settings;
    const char* line;
    const char* spiClock;
};
void PrintTo(const ModelCase& c, std::ostream* os)
{
    *os << c.name;
}

class EmulatedPiModel : public testing::TestWithParam<ModelCase> {};

TEST_P(EmulatedPiModel, StartsAsThatModel)
{
    const ModelCase& c = GetParam();
    std::string dir = tempDir("pi-model");
    RunOptions o = virtualTime(dir, c.settings);
    o.interruptWhen = [](const std::string& out) { return count(out, kUp8) >= 2; };
    RunResult r = onPi(realBoard("ad_scan"), o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ID Read success \r\n0 0.012500\r\n"), std::string::npos) << r.out.substr(0, 200);
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find(c.line), std::string::npos) << report;
    EXPECT_NE(report.find(c.spiClock), std::string::npos) << report;
    // One core clock in the whole report.
    std::string mhz = std::string(c.line).substr(std::string(c.line).find("core clock ") + 11, 4);
    EXPECT_EQ(count(report, "core " + mhz), 1u) << report;
    EXPECT_EQ(count(report, "core clock " + mhz), 1u) << report;
    EXPECT_EQ(count(report, "MHz /"), 1u) << report;
    expectChecksHeld(report);
}

INSTANTIATE_TEST_SUITE_P(
    Pi, EmulatedPiModel,
    testing::Values(
        ModelCase{"model_1",
                  {"ADS1256_SIM_PI=1"},
                  "emulated pi: model 1, peripherals at 0x20000000, core clock 250 MHz (the model's)\n",
                  "spi clock: 3.906 MHz"},
        ModelCase{"model_2",
                  {"ADS1256_SIM_PI=2"},
                  "emulated pi: model 2, peripherals at 0x3F000000, core clock 250 MHz (the model's)\n",
                  "spi clock: 3.906 MHz"},
        ModelCase{"model_3",
                  {"ADS1256_SIM_PI=3"},
                  "emulated pi: model 3, peripherals at 0x3F000000, core clock 400 MHz (the model's)\n",
                  "spi clock: 6.250 MHz"},
        ModelCase{"model_4",
                  {"ADS1256_SIM_PI=4"},
                  "emulated pi: model 4, peripherals at 0xFE000000, core clock 500 MHz (the model's)\n",
                  "spi clock: 7.81"},
        ModelCase{
            "model_4_core_clock_250",
            {"ADS1256_SIM_PI=4", "ADS1256_SIM_CORE_CLOCK=250"},
            "emulated pi: model 4, peripherals at 0xFE000000, core clock 250 MHz (ADS1256_SIM_CORE_CLOCK)\n",
            "spi clock: 3.906 MHz"}),
    [](const testing::TestParamInfo<ModelCase>& i) { return std::string(i.param.name); });

// A board that cannot start: no /dev/mem, or not root (the library then maps
// the GPIO block alone, through /dev/gpiomem). SPI0 is never touched; the
// program says why and ends with status 1, as on the simulated board.
const std::string kNoRoot =
    "demo\r\nbcm2835 init success !!! \r\nbcm2835 SPI0 start failed, root rights needed !!! \r\n";

struct CannotStart {
    const char* name;
    const char* setting;
    std::string out, err, accesses;
};
void PrintTo(const CannotStart& c, std::ostream* os)
{
    *os << c.setting;
}

class EmulatedPiCannotStart : public testing::TestWithParam<CannotStart> {};

TEST_P(EmulatedPiCannotStart, SaysWhyAndTouchesNoSpi)
{
    const CannotStart& c = GetParam();
    std::string dir = tempDir("pi-cannot-start");
    RunResult r = onPi(realBoard("ad_scan"), virtualTime(dir, {c.setting}));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find(c.accesses), std::string::npos) << report;
    EXPECT_NE(report.find("breaches: 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("frames: 0\n"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, EmulatedPiCannotStart,
    testing::Values(CannotStart{"not_root", "ADS1256_SIM_UID=1000", kNoRoot, "",
                                ", spi0 0, system timer 0, other 0\n"},
                    CannotStart{"no_root", "ADS1256_SIM_FAULT=no-root", kNoRoot, "",
                                ", spi0 0, system timer 0, other 0\n"},
                    CannotStart{"no_mem", "ADS1256_SIM_FAULT=no-mem", "demo\r\nbcm2835 init failed  !!! \r\n",
                                "bcm2835_init: Unable to open /dev/mem: No such file or directory\n",
                                "register accesses: gpio 0, spi0 0, system timer 0, other 0\n"}),
    [](const testing::TestParamInfo<CannotStart>& i) { return std::string(i.param.name); });

// The user's path: GPIO directions set through /dev/gpiomem, and the
// mapping released again.
TEST(EmulatedPi, NotRootSetsGpioThroughGpiomem)
{
    std::string dir = tempDir("pi-no-root");
    onPi(realBoard("ad_scan"), virtualTime(dir, {"ADS1256_SIM_UID=1000"}));
    std::string report = readFile(dir + "/report.txt");
    EXPECT_EQ(report.find("register accesses: gpio 0,"), std::string::npos) << report;
    EXPECT_NE(report.find("mapping released: yes"), std::string::npos) << report;
}

// No converter answering: an empty header (the Pi's pull-downs: DRDY low,
// the bus reads 0x00) or a dead board (its pull-ups: DRDY high, 0xFF). The
// identity check fails; the program releases the board and ends with status
// 1, printing what it prints on the simulated board.
class EmulatedPiSilentConverter : public testing::TestWithParam<const char*> {};

TEST_P(EmulatedPiSilentConverter, PrintsWhatTheSimulatedBoardPrints)
{
    const std::string fault = std::string("ADS1256_SIM_FAULT=") + GetParam();
    std::string simDir = tempDir("pi-silent-sim"), piDir = tempDir("pi-silent");
    RunResult s = run(program("ad_scan"), virtualTime(simDir, {fault}));
    RunResult r = onPi(realBoard("ad_scan"), virtualTime(piDir, {fault}));
    EXPECT_TRUE(endsWith(r.out, "ID Read failed \r\n" + kBanner)) << r.out;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.status, 1);
    std::string report = readFile(piDir + "/report.txt");
    EXPECT_NE(report.find("after release, GPIO 7 to 11 inputs: ok"), std::string::npos) << report;
    EXPECT_NE(report.find("mapping released: yes"), std::string::npos) << report;
    EXPECT_EQ(report.find("FAILED"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Faults, EmulatedPiSilentConverter, testing::Values("absent", "dead"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// Ctrl-C anywhere, in the middle of a register access's program path, a
// frame or a wait: the SIGINT handler releases the board through the
// emulated registers; banner, status 0, nothing hangs.
struct CtrlC {
    int run; // even: ad_scan, odd: ad_logger_3col; 0, 1, 4, 5: virtual time
    int delayMs;
};
void PrintTo(const CtrlC& c, std::ostream* os)
{
    *os << "run " << c.run << ", " << c.delayMs << " ms";
}

// Eight runs with their delays drawn in turn from one seeded generator.
std::vector<CtrlC> ctrlCRuns()
{
    std::mt19937 rng(12561256);
    std::uniform_int_distribution<int> delayMs(0, 60);
    std::vector<CtrlC> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back({i, delayMs(rng)});
    return runs;
}

class EmulatedPiCtrlC : public testing::TestWithParam<CtrlC> {};

TEST_P(EmulatedPiCtrlC, AtRandomMoments)
{
    const int i = GetParam().run;
    const char* prog = i % 2 ? "ad_logger_3col" : "ad_scan";
    std::string dir = tempDir("pi-ctrl-c");
    RunOptions o = virtualTime(dir, {loggertest::kBench.setting()});
    // Real time too: waits are then real sleeps that the signal cuts
    // short. (At some 4 us per register access the emulated Pi is too
    // slow in real time to fetch every result within the converter's
    // 33 us period, so only the virtual runs must be free of breaches.)
    bool virtualRun = i % 4 < 2;
    o.env[0] = virtualRun ? "ADS1256_SIM_TIME=virtual" : "ADS1256_SIM_TIME=real";
    o.input = "4\ny\ny\ny\n";
    o.closeInput = false;
    o.timeoutSec = 120;
    o.interruptWhen = [](const std::string& out) { return out.find("ID Read success") != std::string::npos; };
    o.interruptDelayMs = GetParam().delayMs;
    RunResult r = onPi(realBoard(prog), o);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(endsWith(r.out, kBanner)) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("mapping released: yes"), std::string::npos) << report;
    if (virtualRun) {
        EXPECT_NE(report.find("breaches: 0\n"), std::string::npos) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, EmulatedPiCtrlC, testing::ValuesIn(ctrlCRuns()),
                         [](const testing::TestParamInfo<CtrlC>& i) {
                             const int run = i.param.run;
                             return std::to_string(run) + (run % 2 ? "_ad_logger_3col_" : "_ad_scan_") +
                                    (run % 4 < 2 ? "virtual" : "real");
                         });

struct BadSetting {
    const char* name;
    const char* value;
};
void PrintTo(const BadSetting& c, std::ostream* os)
{
    *os << c.name << "='" << c.value << "'";
}

class EmulatedPiBadSetting : public testing::TestWithParam<BadSetting> {};

TEST_P(EmulatedPiBadSetting, IsNamed)
{
    const BadSetting& c = GetParam();
    std::string setting = std::string(c.name) + "=" + c.value;
    std::string dir = tempDir("pi-bad-setting");
    RunResult r = onPi(realBoard("ad_scan"), virtualTime(dir, {setting}));
    EXPECT_EQ(r.err, "ads1256-sim: " + std::string(c.name) + ": bad value '" + c.value + "'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EmulatedPiBadSetting,
    testing::Values(BadSetting{"ADS1256_SIM_PI", "5"}, BadSetting{"ADS1256_SIM_PI", ""},
                    BadSetting{"ADS1256_SIM_PI", "3 "}, BadSetting{"ADS1256_SIM_UID", "root"},
                    BadSetting{"ADS1256_SIM_UID", "-1"}, BadSetting{"ADS1256_SIM_TRACE_REGISTERS", "yes"},
                    BadSetting{"ADS1256_SIM_INPUTS", "AIN9=1"}, BadSetting{"ADS1256_SIM_UNEMULATED", "go-on"},
                    BadSetting{"ADS1256_SIM_WATCHDOG", "-1"}, BadSetting{"ADS1256_SIM_WATCHDOG", "1s"},
                    BadSetting{"ADS1256_SIM_WATCHDOG", "1.2.3"}, BadSetting{"ADS1256_SIM_RUN_ON", "on"}),
    [](const testing::TestParamInfo<BadSetting>& i) {
        std::string name = std::string(i.param.name) + "_";
        if (!*i.param.value)
            name += "empty";
        for (const char* v = i.param.value; *v; ++v)
            name += std::isalnum((unsigned char)*v) ? *v : '_';
        return name;
    });

// A program the emulation cannot reach (linked statically, so the preload
// never loads): the launcher says so and ends with 125, and the program ran
// without the right to open /dev/mem.
TEST(EmulatedPi, LauncherRefusesARunTheEmulationDidNotTakeHoldOf)
{
    RunOptions o;
    o.timeoutSec = 120;
    RunResult r = onPi(STATIC_PROBE, o);
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("pi_emulator: the emulated Pi did not take hold in"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "CAP_SYS_RAWIO: not in the bounding set\n");
}

// The programs exactly as the Debian package installs them.
TEST(EmulatedPi, PackagedAdScan)
{
    std::string root = std::string(PACKAGE_ROOT);
    compareAdScan(root + "/usr/bin/ad_scan", 20);
}
