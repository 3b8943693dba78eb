// SPDX-License-Identifier: GPL-3.0-or-later
// Every block reaches the storage before the logger reads on, and goes out
// under the append's lock: each logger built with write, fdatasync and
// close wrapped (sync_count.cpp) reports, for every block, whether an
// fdatasync followed its last write, and for every write whether the file
// was locked.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;

namespace {

// One channel; at the first continue prompt, end calibration.
RunOptions oneChannel(const std::string &dir)
{
    return loggertest::onBench("1\nn\n", dir);
}

void expectEveryBlockSynced(const RunResult &r, const std::string &dir, size_t atLeastBlocks)
{
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    size_t blocks = count(readFile(dir + "/MyFile2.csv"), "\n,,"); // trailer lines
    EXPECT_GE(blocks, atLeastBlocks);
    EXPECT_EQ(count(r.err, "sync-count: block synced\n"), blocks) << r.err.substr(0, 2000);
    EXPECT_EQ(count(r.err, "NOT synced"), 0u) << r.err.substr(0, 2000);
    EXPECT_GE(count(r.err, "sync-count: write under the lock\n"), blocks) << r.err.substr(0, 2000);
    EXPECT_EQ(count(r.err, "WITHOUT the lock"), 0u) << r.err.substr(0, 2000);
}

// A whole run: 99 full blocks and the shorter 100th.
TEST(LoggerSync, AdLoggerWholeRun)
{
    std::string dir = tempDir("sync-2col");
    RunResult r = run(program("ad_logger_synccount"), oneChannel(dir));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(count(readFile(dir + "/MyFile2.csv"), "\n,,"), 100u);
    expectEveryBlockSynced(r, dir, 100);
}

// A full block, then the final one written by the handler on SIGTERM.
TEST(LoggerSync, AdLogger3ColBlockAndFinalBlockOnSigterm)
{
    std::string dir = tempDir("sync-3col");
    RunOptions o = oneChannel(dir);
    o.interruptSignal = SIGTERM;
    const std::string afterFirstBlock = "    10000\r\n";
    o.interruptWhen = [&](const std::string &out) { return out.find(afterFirstBlock) != std::string::npos; };
    RunResult r = run(program("ad_logger_3col_synccount"), o);
    ASSERT_TRUE(r.interrupted);
    expectEveryBlockSynced(r, dir, 2);
}

} // namespace
