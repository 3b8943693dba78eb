// SPDX-License-Identifier: GPL-3.0-or-later
// The loggers allocate nothing on the heap while they record: each runs on
// the simulated board in virtual time, built with an allocator that counts
// the calls made from the start of recording to the end of the process
// (alloc_count.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;

namespace {

struct Counts {
    bool found = false;
    unsigned long before = 0, during = 0, sim = 0;
    int recording = 0;
};

Counts parseCounts(const std::string& err)
{
    Counts c;
    size_t at = err.rfind("alloc-count: before ");
    if (at == std::string::npos)
        return c;
    c.found = std::sscanf(err.c_str() + at, "alloc-count: before %lu during %lu recording %d sim %lu",
                          &c.before, &c.during, &c.recording, &c.sim) == 4;
    return c;
}

// Two channels; at the first continue prompt, end calibration.
RunOptions twoChannels(const std::string& dir)
{
    return loggertest::onBench("2\nn\n", dir);
}

// What every run must show: the counter was in place (it saw the start-up
// allocations of stdio), recording was reached, and nothing was allocated
// from then on.
void expectNoAllocationWhileRecording(const RunResult& r)
{
    Counts c = parseCounts(r.err);
    ASSERT_TRUE(c.found) << "no count reported; stderr: " << r.err.substr(0, 2000);
    EXPECT_GT(c.before, 0u) << "the counter saw no allocation at all: is it linked in?";
    EXPECT_EQ(c.recording, 1) << "recording was never reached";
    EXPECT_EQ(c.during, 0u) << r.err.substr(0, 2000);
}

TEST(LoggerAllocations, AdLoggerWholeRun)
{
    std::string dir = tempDir("alloc-2col");
    RunResult r = run(program("ad_logger_alloccount"), twoChannels(dir));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    // 99 full blocks and the shorter last one, each with its trailer.
    EXPECT_EQ(count(readFile(dir + "/MyFile2.csv"), ",,"), 100u);
    expectNoAllocationWhileRecording(r);
}

TEST(LoggerAllocations, AdLoggerCtrlCFlush)
{
    std::string dir = tempDir("alloc-2col-int");
    RunOptions o = twoChannels(dir);
    o.closeInput = false;
    // Ctrl-C some 1500 sweeps of two channels into recording: after the first
    // block of 1000, part way into the second, which the handler flushes.
    o.interruptWhen = [](const std::string& out) {
        size_t at = out.find(" offset: ");
        return at != std::string::npos && count(out.substr(at), "\n") > 2 * 1500;
    };
    RunResult r = run(program("ad_logger_alloccount"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(count(readFile(dir + "/MyFile2.csv"), ",,"), 2u) << "a block and the flushed rest";
    expectNoAllocationWhileRecording(r);
}

TEST(LoggerAllocations, ThreeColumnLoggerBlocksAndCtrlCFlush)
{
    std::string dir = tempDir("alloc-3col");
    RunOptions o = twoChannels(dir);
    o.closeInput = false;
    // Two full blocks of 10000 sweeps (k = 10000 on the display from the
    // first one on), then Ctrl-C part way into the third.
    size_t seen = 0;
    o.interruptWhen = [&](const std::string& out) {
        size_t at = out.find("mV    10000\r\n", seen);
        if (at == std::string::npos) {
            seen = out.size() > 16 ? out.size() - 16 : 0;
            return false;
        }
        seen = at;
        return count(out.substr(at), "\n") > 2 * 10000 + 500;
    };
    RunResult r = run(program("ad_logger_3col_alloccount"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(count(readFile(dir + "/MyFile2.csv"), ",,"), 2u);
    expectNoAllocationWhileRecording(r);
}

} // namespace
