// SPDX-License-Identifier: GPL-3.0-or-later
// A SIGHUP ignored when a program starts (nohup) stays ignored, in
// ad_record and in both loggers; SIGTERM still ends each of them cleanly.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;

namespace {

struct Program {
    const char* name;
    std::vector<std::string> args;
    const char* file; // grows once recording runs; "": waits at its first prompt
};

// The process's state letter in /proc (Z: ended, not yet waited for).
char stateOf(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

} // namespace

class RecordOutNohup : public ::testing::TestWithParam<Program> {};

TEST_P(RecordOutNohup, IgnoredHangupStaysIgnored)
{
    if (const char* e = getenv("TEST_PROGRAM_EMULATOR"); e && *e)
        GTEST_SKIP() << "nohup is the build machine's";
    const Program& p = GetParam();
    std::string dir = tempDir("rec-out-nohup");
    RunOptions o = loggertest::onBench("", dir, {"ADS1256_SIM_INPUTS=AIN0=0.5"});
    o.args = {program(p.name)};
    o.args.insert(o.args.end(), p.args.begin(), p.args.end());
    o.workdir = dir;
    o.closeInput = false;
    bool aliveAfterHangup = false;
    // From a thread of its own: the run's output must be read meanwhile
    // (the loggers show every sweep).
    std::thread signaller;
    o.onStart = [&](pid_t pid) {
        signaller = std::thread([&, pid] {
            // Recording, or (a logger) at its prompt with its handlers
            // installed: asleep, waiting for the operator.
            for (int ms = 0; ms < 60000 && (*p.file ? readFile(dir + "/" + p.file).size() < 3000
                                                    : stateOf(pid) != 'S' || ms < 500);
                 ++ms)
                usleep(1000);
            kill(pid, SIGHUP);
            usleep(300000);
            aliveAfterHangup = stateOf(pid) != 'Z' && stateOf(pid) != '?';
            kill(pid, SIGTERM);
        });
    };
    RunResult r = run("/usr/bin/nohup", o);
    signaller.join();
    EXPECT_TRUE(aliveAfterHangup) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, RecordOutNohup,
                         ::testing::Values(Program{"ad_record", {"-q", "-r", "100", "-o", "r.csv"}, "r.csv"},
                                           Program{"ad_logger", {}, ""}, Program{"ad_logger_3col", {}, ""}),
                         [](const ::testing::TestParamInfo<Program>& i) {
                             return std::string(i.param.name);
                         });
