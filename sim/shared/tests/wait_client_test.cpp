// SPDX-License-Identifier: GPL-3.0-or-later
// Clients written the way users write them wait through the C library, not
// through the bcm2835 library's delays: their waits must be steps of the
// board's virtual clock on every front end of this build (the stand-in and
// the emulated Pi, or the emulated kernel devices), or a correct t6 wait
// shows as data clocked too early.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "run_program.h"
#include "run_python.h"

using namespace testsupport;

namespace {

struct FrontEnd {
    const char* name;
    std::vector<std::string> command; // launcher (if any) and client
};

std::vector<FrontEnd> frontEnds()
{
#ifdef TEST_KERNEL_BOARD
    // Every program a test starts runs on the emulated kernel devices.
    return {{"kernel devices", {T6_CLIENT}}};
#else
    return {{"stand-in", {T6_CLIENT}}, {"emulated Pi", {program("pi_emulator"), PI_T6_CLIENT}}};
#endif
}

RunResult runClient(const FrontEnd& fe, const std::string& way, const std::string& dir)
{
    RunOptions o;
    o.args.assign(fe.command.begin() + 1, fe.command.end());
    o.args.push_back(way);
    o.env = {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_STRICT=t6,drdy", "ADS1256_SIM_INPUTS=AIN0=1.25",
             "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    o.timeoutSec = 120;
    return run(fe.command[0], o);
}

// AIN0 - AIN1 at gain 1: the code of 1.25 V.
const std::string kCode = std::to_string(std::lround(1.25 * 8388607 / 5.0));

// A test name's part for a front end: its name, every other character an underscore.
std::string nameOf(const FrontEnd& fe)
{
    std::string name = fe.name;
    for (char& ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
}

void PrintTo(const FrontEnd& fe, std::ostream* os)
{
    *os << fe.name;
}

class WaitClientsWay : public ::testing::TestWithParam<std::tuple<FrontEnd, std::string>> {};

TEST_P(WaitClientsWay, T6WaitsThroughTheCLibraryGiveExactReadings)
{
    const auto& [fe, way] = GetParam();
    const std::string five = kCode + "\n" + kCode + "\n" + kCode + "\n" + kCode + "\n" + kCode + "\n";
    std::string dir = tempDir("t6_wait");
    RunResult r = runClient(fe, way, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, five);
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("results read: 5\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("data before t6"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(FrontEndsAndWaits, WaitClientsWay,
                         ::testing::Combine(::testing::ValuesIn(frontEnds()),
                                            ::testing::Values("usleep", "nanosleep", "clock_nanosleep",
                                                              "clock_nanosleep_abs", "select", "poll")),
                         [](const ::testing::TestParamInfo<WaitClientsWay::ParamType>& info) {
                             return nameOf(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

// The same client without its wait: the model catches it, and the strict
// setting spoils the data as the converter would.
class WaitClientsSkip : public ::testing::TestWithParam<FrontEnd> {};

TEST_P(WaitClientsSkip, AClientThatSkipsT6IsCaught)
{
    const FrontEnd& fe = GetParam();
    std::string dir = tempDir("t6_none");
    RunResult r = runClient(fe, "none", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(count(r.out, kCode + "\n"), 5u) << r.out;
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("  data before t6: 5,"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, WaitClientsSkip, ::testing::ValuesIn(frontEnds()),
                         [](const ::testing::TestParamInfo<FrontEnd>& info) { return nameOf(info.param); });

#ifdef TEST_PYTHON
// Python's time.sleep (clock_nanosleep on the monotonic clock, to an
// absolute time), select.select, time.monotonic and time.time under the
// emulation: an hour passes at once, and both clocks see it. (A real hour's
// sleep would end in the run's timeout.)
TEST(WaitClients, PythonSleepsAndClocksFollowVirtualTime)
{
    const std::string script =
        "import select, time\n"
        "w0 = time.time(); m0 = time.monotonic()\n"
        "time.sleep(3600)\n"
        "select.select([], [], [], 1.5)\n"
        "print(int(w0), round(time.monotonic() - m0, 3), round(time.time() - w0, 3))\n";
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual:1700000000"};
    o.timeoutSec = 60;
    RunResult r = runPython(script, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1700000000 3601.5 3601.5\n");
}
#endif

} // namespace
