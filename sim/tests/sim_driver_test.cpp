// SPDX-License-Identifier: GPL-3.0-or-later
// The product's driver (its logger form) on the simulated board: its
// start-up and reading sequences keep every rule the converter model
// checks, the readings a real part would spoil under each strict setting,
// and whole program runs with their settings, trace and report files.
#include <gtest/gtest.h>

#include <bcm2835.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ADS1256.h"
#include "backdoor.h"
#include "board.h"

namespace {

// Which of the programs' readings a real part would spoil, at the default
// divider of 64 (3.9 MHz, twice the rating): the logger form's start-up and
// readings under each strict setting. SCLK above the rating spoils about one
// reading in fourteen (each bit wrong with p = 0.003 x (3.9 / 1.92 - 1)); at
// divider 256 (0.98 MHz) none. The driver waits t6 and keeps its inputs in
// range, so those settings spoil nothing.
struct StrictCase {
    const char* name;
    sim::Strict strict;
    uint16_t divider;
    double minSpoiled, maxSpoiled;
};
void PrintTo(const StrictCase& c, std::ostream* os)
{
    *os << c.name; // in test listings and failure messages
}

// One of the protocol checks, named by its member.
using StrictCheck = bool sim::Strict::*;
sim::Strict only(StrictCheck field)
{
    sim::Strict s;
    s.*field = true;
    return s;
}

class DriverStrict : public testing::TestWithParam<StrictCase> {};

TEST_P(DriverStrict, ReadingsSpoiledAsARealPartWould)
{
    const StrictCase& c = GetParam();
    sim::Config cfg = sim::benchConfig();
    cfg.recordTrace = false;
    cfg.strict = c.strict;
    sim::start(cfg);
    ASSERT_EQ(DEV_ModuleInit(), 0);
    bcm2835_spi_setClockDivider(c.divider);
    testing::internal::CaptureStdout();
    ASSERT_EQ(ADS1256_init(0), 0) << testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStdout();
    ADS1256_SetMode(1);
    const int32_t want[3] = {sim::expectedCode(0.0125, 1), sim::expectedCode(-0.025, 1),
                             sim::expectedCode(0.05, 1)};
    int spoiled = 0, n = 600;
    for (int i = 0; i < n; ++i)
        spoiled += (int32_t)ADS1256_GetChannalValue(i % 3) != want[i % 3];
    DEV_ModuleExit();
    EXPECT_GE(spoiled, c.minSpoiled * n);
    EXPECT_LE(spoiled, c.maxSpoiled * n);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DriverStrict,
    testing::Values(StrictCase{"sclk_at_divider_64", only(&sim::Strict::sclk), 64, 0.03, 0.14},
                    StrictCase{"sclk_at_divider_256", only(&sim::Strict::sclk), 256, 0, 0},
                    StrictCase{"t6", only(&sim::Strict::t6), 64, 0, 0},
                    StrictCase{"range", only(&sim::Strict::range), 64, 0, 0},
                    StrictCase{"collision", only(&sim::Strict::collision), 64, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Driver, StartUpAndReadingsKeepEveryRule)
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

TEST(Driver, StartUpAndCloseCallTheLibraryInOrder)
{
    sim::start(sim::Config{});
    ASSERT_EQ(DEV_ModuleInit(), 0);
    DEV_ModuleExit();
    EXPECT_EQ(sim::calls(), (std::vector<std::string>{
                                "bcm2835_init()", "bcm2835_gpio_fsel(18,1)", "bcm2835_gpio_fsel(22,1)",
                                "bcm2835_gpio_fsel(17,0)", "bcm2835_spi_begin()",
                                "bcm2835_spi_setBitOrder(1)", "bcm2835_spi_setDataMode(1)",
                                "bcm2835_spi_setClockDivider(64)", "bcm2835_spi_end()", "bcm2835_close()"}));
    EXPECT_EQ(sim::pinFunction(9), BCM2835_GPIO_FSEL_INPT); // SPI pins back to inputs
}

// ---- Program runs ------------------------------------------------------------------------

using Env = std::map<std::string, std::string>;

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
            execl(self, "sim_driver_test", f.c_str(), "--gtest_also_run_disabled_tests", (char*)nullptr);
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
    return runSelf({{"ADS1256_SIM_INPUTS", inputs}}, "ProgramRun.DISABLED_SettingsReachTheBoard", err);
}

// Run only as a child (below): the board of a program run is the one its
// settings describe.
TEST(ProgramRun, DISABLED_SettingsReachTheBoard)
{
    EXPECT_DOUBLE_EQ(sim::board().config.inputs[2].offset, 0.5);
    EXPECT_DOUBLE_EQ(sim::board().config.inputs[0].offset, 0); // not listed: 0 V
    EXPECT_EQ(sim::board().config.time, sim::TimeMode::Real);
}

TEST(ProgramRun, MalformedSettingEndsItWithStatus2)
{
    std::string err;
    EXPECT_EQ(runSelf("AIN9=1", err), 2);
    EXPECT_EQ(err, "ads1256-sim: ADS1256_SIM_INPUTS: bad value 'AIN9=1'\n");
    err.clear();
    EXPECT_EQ(runSelf("AIN2=0.5", err), 0) << err;
}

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
        // The first event: the test framework's own reads of the monotonic
        // clock before it took a microsecond each.
        EXPECT_EQ(t.find(" CALL bcm2835_init()\n"), 11u) << t.substr(0, 200);
        EXPECT_EQ(t.rfind("0.0000", 0), 0u) << t.substr(0, 200);
        EXPECT_NE(t.find("CALL bcm2835_spi_setClockDivider(64)\n"), std::string::npos);
        EXPECT_NE(t.find(" FRAME 01/00 (30 us) FF/"), std::string::npos);
        EXPECT_EQ(t.find("bcm2835_close") != std::string::npos, bySignal);
        // The last event (the closing wait or close) made it to the file.
        const std::string last = bySignal ? "CALL bcm2835_close()\n" : "WAIT 6 us\n";
        ASSERT_GE(t.size(), last.size());
        EXPECT_EQ(t.substr(t.size() - last.size()), last);
        EXPECT_EQ(r.rfind("ads1256-sim report\n", 0), 0u) << r;
        EXPECT_NE(r.find("results read: 1\n"), std::string::npos) << r;
        EXPECT_NE(r.find("reads colliding with a data update: 0 of 1\n"), std::string::npos) << r;
        EXPECT_NE(r.find("spi clock: 3.906 MHz\n"), std::string::npos) << r;
        EXPECT_NE(r.find("breaches: 0\n"), std::string::npos) << r;
        EXPECT_NE(r.find("above the converter's 1.92 MHz rating"), std::string::npos) << r;
        std::remove(trace.c_str());
        std::remove(report.c_str());
    }
}

} // namespace
