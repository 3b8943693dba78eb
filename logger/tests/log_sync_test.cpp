// SPDX-License-Identifier: GPL-3.0-or-later
// Every block reaches the storage before the logger reads on, and goes out
// under the append's lock, and the name of a log the run creates reaches it
// before the first block: each logger built with write, fdatasync, fsync and
// close wrapped (sync_count.cpp) reports, for every block, whether an
// fdatasync followed its last write, for every write whether the file was
// locked, and every directory synced.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;

namespace {

// One channel; at the first continue prompt, end calibration.
RunOptions oneChannel(const std::string& dir)
{
    return loggertest::onBench("1\nn\n", dir);
}

void expectEveryBlockSynced(const RunResult& r, const std::string& dir, size_t atLeastBlocks)
{
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    size_t blocks = count(readFile(dir + "/MyFile2.csv"), "\n,,"); // trailer lines
    EXPECT_GE(blocks, atLeastBlocks);
    EXPECT_EQ(count(r.err, "sync-count: block synced\n"), blocks) << r.err.substr(0, 2000);
    EXPECT_EQ(count(r.err, "NOT synced"), 0u) << r.err.substr(0, 2000);
    EXPECT_GE(count(r.err, "sync-count: write under the lock\n"), blocks) << r.err.substr(0, 2000);
    EXPECT_EQ(count(r.err, "WITHOUT the lock"), 0u) << r.err.substr(0, 2000);
}

// The log's directory synced once, when the run made the file and before
// its first block; `created` false: the file was there, and no directory is
// synced at all.
void expectDirectorySyncedOnce(const RunResult& r, const std::string& dir, bool created)
{
    const std::string synced = "sync-count: directory synced ";
    if (!created) {
        EXPECT_EQ(count(r.err, synced), 0u) << r.err.substr(0, 2000);
        return;
    }
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(count(r.err, synced), 1u) << r.err.substr(0, 2000);
    size_t at = r.err.find(synced + std::to_string((unsigned long long)st.st_ino) + "\n");
    ASSERT_NE(at, std::string::npos) << "not the log's directory: " << r.err.substr(0, 2000);
    EXPECT_LT(at, r.err.find("sync-count: block synced")) << "synced only after the first block";
}

// A whole run: 99 full blocks and the shorter 100th.
TEST(LoggerSync, AdLoggerWholeRun)
{
    std::string dir = tempDir("sync-2col");
    RunResult r = run(program("ad_logger_synccount"), oneChannel(dir));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(count(readFile(dir + "/MyFile2.csv"), "\n,,"), 100u);
    expectEveryBlockSynced(r, dir, 100);
    expectDirectorySyncedOnce(r, dir, true);
}

// A full block, then the final one written by the handler on SIGTERM.
TEST(LoggerSync, AdLogger3ColBlockAndFinalBlockOnSigterm)
{
    std::string dir = tempDir("sync-3col");
    RunOptions o = oneChannel(dir);
    o.interruptSignal = SIGTERM;
    const std::string afterFirstBlock = "    10000\r\n";
    o.interruptWhen = [&](const std::string& out) { return out.find(afterFirstBlock) != std::string::npos; };
    RunResult r = run(program("ad_logger_3col_synccount"), o);
    ASSERT_TRUE(r.interrupted);
    expectEveryBlockSynced(r, dir, 2);
    expectDirectorySyncedOnce(r, dir, true);
}

// A second run appends to the log the first one made: no directory sync.
// Three channels: the live display shows 1002 until the first block is
// written and 1000 from then on, so a stop sent once a recording line with
// 1000 is shown finds at least one block in the file. How many more the virtual-time run writes
// before the stop lands is not known: the second run's synced blocks are
// counted against what it added to the file.
TEST(LoggerSync, LogThatExistsSyncsNoDirectory)
{
    std::string dir = tempDir("sync-exists");
    RunOptions o = loggertest::onBench("3\nn\n", dir);
    o.interruptSignal = SIGTERM;
    const std::string afterFirstBlock = loggertest::kBench.recordingLine(0, 1000);
    o.interruptWhen = [&](const std::string& out) { return out.find(afterFirstBlock) != std::string::npos; };
    auto trailers = [&] { return count(readFile(dir + "/MyFile2.csv"), "\n,,"); };
    RunResult first = run(program("ad_logger_synccount"), o);
    ASSERT_TRUE(first.interrupted);
    expectDirectorySyncedOnce(first, dir, true);
    const size_t before = trailers();
    ASSERT_GE(before, 1u);
    RunResult second = run(program("ad_logger_synccount"), o);
    ASSERT_TRUE(second.interrupted);
    EXPECT_EQ(second.status, 0) << second.err.substr(0, 2000);
    const size_t added = trailers() - before;
    EXPECT_GE(added, 1u) << "no block of the second run";
    EXPECT_EQ(count(second.err, "sync-count: block synced\n"), added) << second.err.substr(0, 2000);
    EXPECT_EQ(count(second.err, "NOT synced"), 0u) << second.err.substr(0, 2000);
    expectDirectorySyncedOnce(second, dir, false);
}

// The new log's name cannot be made durable: recording does not start, as
// with a log that cannot be opened.
TEST(LoggerSync, DirectoryThatCannotBeSyncedEndsTheRunAtRecordingStart)
{
    std::string dir = tempDir("sync-dirfail");
    RunOptions o = oneChannel(dir);
    o.env.push_back("SYNC_COUNT_FAIL_DIRECTORY_SYNC=1");
    RunResult r = run(program("ad_logger_synccount"), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.out, loggertest::kBench.offsetLine() +
                                    "Cannot append to MyFile2.csv: Input/output error \r\n" + kEndBanner))
        << lastBytes(r.out);
    EXPECT_EQ(readFile(dir + "/MyFile2.csv"), "");
}

} // namespace
