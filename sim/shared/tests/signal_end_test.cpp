// SPDX-License-Identifier: GPL-3.0-or-later
// The trace and the report of a run that signals end, or that signals
// interrupt anywhere, the program's own malloc included: on every front end
// of this build the writers must neither hang nor touch the heap, and the
// files must be whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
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
    bool linkedIn;                    // the stand-in: static in the cross builds
};

std::vector<FrontEnd> frontEnds()
{
#ifdef TEST_KERNEL_BOARD
    return {{"kernel devices", {SIGNAL_CLIENT}, false}};
#else
    return {{"stand-in", {SIGNAL_CLIENT}, true},
            {"emulated Pi", {program("pi_emulator"), PI_SIGNAL_CLIENT}, false}};
#endif
}

RunOptions options(const FrontEnd& fe, const std::string& alarms, const std::string& dir)
{
    RunOptions o;
    o.args.assign(fe.command.begin() + 1, fe.command.end());
    o.args.push_back(alarms);
    // A second thread makes malloc take its lock. (Not for a dynamic program
    // under qemu-user, whose threads are not to be trusted.)
#ifdef TEST_CROSS_BUILD
    if (fe.linkedIn)
#endif
        o.args.push_back("threaded");
    o.env = {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_TRACE=" + dir + "/trace.txt",
             "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    o.timeoutSec = 60;
    return o;
}

// Whole files: the report from its first line to its notes, every trace line
// complete and stamped.
void expectWholeFiles(const std::string& dir)
{
    std::string report = readFile(dir + "/report.txt");
    EXPECT_EQ(report.rfind("ads1256-sim report\nframes: ", 0), 0u) << report;
    EXPECT_NE(report.find("\nbreaches: 0\nnotes: "), std::string::npos) << report;
    std::string trace = readFile(dir + "/trace.txt");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), '\n');
    for (const std::string& line : lines(trace)) {
        // "12.000345678 KIND ..."
        size_t dot = line.find('.');
        bool stamped = dot != std::string::npos && dot > 0 && line.size() > dot + 11 && line[dot + 10] == ' ';
        for (size_t i = 0; stamped && i < dot + 10; ++i)
            stamped = i == dot || (line[i] >= '0' && line[i] <= '9');
        ASSERT_TRUE(stamped) << line;
    }
}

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

class SignalEnd : public ::testing::TestWithParam<FrontEnd> {};

TEST_P(SignalEnd, SignalsInsideMallocNeitherHangNorCorrupt)
{
    const FrontEnd& fe = GetParam();
    std::string dir = tempDir("signal_malloc");
    RunResult r = run(fe.command[0], options(fe, "3000", dir));
    ASSERT_FALSE(r.timedOut) << "hung: " << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("ready\nalarms 30", 0), 0u) << r.out;
    expectWholeFiles(dir);
#ifndef TEST_KERNEL_BOARD
    if (std::string(fe.name) == "stand-in") { // its microsecond waits are traced ones
        EXPECT_GE(count(readFile(dir + "/trace.txt"), " WAIT 1 us\n"), 3000u);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, SignalEnd, ::testing::ValuesIn(frontEnds()),
                         [](const ::testing::TestParamInfo<FrontEnd>& info) { return nameOf(info.param); });

class SignalEndBy : public ::testing::TestWithParam<std::tuple<FrontEnd, int>> {};

TEST_P(SignalEndBy, TermIntAndHupWriteTheTraceAndTheReport)
{
    const auto& [fe, sig] = GetParam();
    std::string dir = tempDir("signal_end");
    RunOptions o = options(fe, "0", dir);
    o.interruptWhen = [](const std::string& out) { return out.find("ready\n") != std::string::npos; };
    o.interruptDelayMs = 100;
    o.interruptSignal = sig;
    RunResult r = run(fe.command[0], o);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, sig) << r.status << " " << r.err;
    expectWholeFiles(dir);
}

INSTANTIATE_TEST_SUITE_P(FrontEndsAndSignals, SignalEndBy,
                         ::testing::Combine(::testing::ValuesIn(frontEnds()),
                                            ::testing::Values(SIGTERM, SIGINT, SIGHUP)),
                         [](const ::testing::TestParamInfo<SignalEndBy::ParamType>& info) {
                             const int sig = std::get<1>(info.param);
                             return nameOf(std::get<0>(info.param)) + "_" +
                                    (sig == SIGTERM  ? "SIGTERM"
                                     : sig == SIGINT ? "SIGINT"
                                                     : "SIGHUP");
                         });

#ifdef TEST_PYTHON
// The board's own handlers stay out of the program's sight: Python finds
// the default SIGINT and puts its KeyboardInterrupt there, as on a Pi.
TEST(SignalEndPython, ProgramsStillFindTheDefaultDispositions)
{
    const std::string script = "import signal, time\n"
                               "print(signal.getsignal(signal.SIGINT) is signal.default_int_handler,\n"
                               "      signal.getsignal(signal.SIGTERM) is signal.SIG_DFL)\n";
    std::string dir = tempDir("signal_python");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    RunResult r = runPython(script, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "True True\n");
#ifndef TEST_KERNEL_BOARD
    // (The kernel devices write it for a process that opened them only.)
    EXPECT_EQ(readFile(dir + "/report.txt").rfind("ads1256-sim report\n", 0), 0u);
#endif
}
#endif

} // namespace
