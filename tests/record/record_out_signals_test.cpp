// SPDX-License-Identifier: GPL-3.0-or-later
// A SIGHUP ignored when a program starts (nohup) stays ignored, in
// ad_record and in both loggers; SIGTERM still ends each of them cleanly.
// A stop signal at ad_record's very first instant ends it with its summary,
// before the board is touched.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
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
// Named in the test list by the program, not by its bytes.
void PrintTo(const Program& p, std::ostream* os)
{
    *os << p.name;
}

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

// A stop signal at the first instant: pending when ad_record starts (sent
// blocked, before exec), it is taken the moment the handlers are in place,
// which is before anything else. The run ends with its summary, status 0,
// the board never touched and no file left (a named pipe's open does not
// wait for a reader then). One that was ignored when the
// program started (nohup, a shell's background job) stays ignored: the run
// records as asked.
struct EarlySignal {
    int sig;
    bool ignored;
    bool namedPipe = false; // the output a named pipe that no one reads
};
// Named in the test list by the signal, not by its bytes.
void PrintTo(const EarlySignal& e, std::ostream* os)
{
    *os << sigabbrev_np(e.sig) << (e.ignored ? " ignored" : "");
}
class RecordOutEarlySignal : public ::testing::TestWithParam<EarlySignal> {};

TEST_P(RecordOutEarlySignal, TakenBeforeTheBoard)
{
    if (const char* e = getenv("TEST_PROGRAM_EMULATOR"); e && *e)
        GTEST_SKIP() << "the emulator takes the signals first";
    const EarlySignal& p = GetParam();
    std::string dir = tempDir("rec-out-early");
    RunOptions o = simulated({"ADS1256_SIM_INPUTS=AIN0=0.5", "ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.args = {"-i", "0", "-n", "200", "-o", dir + "/r.csv"};
    if (p.namedPipe) {
        ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
        o.args.back() = dir + "/pipe";
    }
    o.pendingSignals = {p.sig};
    if (p.ignored)
        o.ignoredSignals = {p.sig};
    o.timeoutSec = 60;
    RunResult r = run(program("ad_record"), o);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string trace = readFile(dir + "/trace.txt");
    if (p.ignored) {
        EXPECT_NE(r.err.find("ad_record: 200 sweeps in "), std::string::npos) << r.err;
        const std::string text = readFile(dir + "/r.csv");
        EXPECT_EQ(count(text, "\n0,"), 1u) << text.substr(0, 300);
        EXPECT_EQ(count(text, "\n199,"), 1u) << lastBytes(text);
        return;
    }
    EXPECT_NE(r.err.find("ad_record: 0 sweeps in 0.000 s, 0.0 readings/s, lost 0\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(trace.find("bcm2835_init"), std::string::npos) << trace.substr(0, 300);
    EXPECT_EQ(trace.find("/dev/"), std::string::npos) << trace.substr(0, 300);
    EXPECT_NE(access((dir + "/r.csv").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RecordOutEarlySignal,
                         ::testing::Values(EarlySignal{SIGINT, false}, EarlySignal{SIGTERM, false},
                                           EarlySignal{SIGHUP, false}, EarlySignal{SIGQUIT, false},
                                           EarlySignal{SIGHUP, true}, EarlySignal{SIGINT, true},
                                           EarlySignal{SIGTERM, false, true}),
                         [](const ::testing::TestParamInfo<EarlySignal>& i) {
                             return std::string(sigabbrev_np(i.param.sig)) +
                                    (i.param.ignored ? "Ignored" : "") +
                                    (i.param.namedPipe ? "NamedPipe" : "");
                         });
