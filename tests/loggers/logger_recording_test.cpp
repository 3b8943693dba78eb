// SPDX-License-Identifier: GPL-3.0-or-later
// ad_logger's recording, its log file and its time report: complete runs on
// the simulated board in virtual time with known inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;
using namespace loggertest;

namespace {

// Every block holds sweeps of channels 0 to num-1 in turn, each row exactly
// the value its code gives; the trailers count up from the start of the run.
void expectBlocks(const std::vector<Block>& blocks, int num)
{
    std::vector<std::string> rows;
    for (int ch = 0; ch < num; ch++)
        rows.push_back(kBench.row2(ch));
    long long previous = -1;
    for (size_t b = 0; b < blocks.size(); b++) {
        for (size_t i = 0; i < blocks[b].rows.size(); i++)
            ASSERT_EQ(blocks[b].rows[i], rows[i % num]) << "block " << b << " row " << i;
        EXPECT_GT(blocks[b].elapsedMs, previous) << "block " << b;
        previous = blocks[b].elapsedMs;
    }
}

struct TimeReport {
    bool found = false;
    double processorSeconds = 0, wallSeconds = 0;
};

// "\r\n Time spent: %f s\r\n " then "%.2f\n", the very end of the output:
// processor seconds with six decimals, wall seconds with two zero decimals.
TimeReport timeReport(const std::string& out)
{
    TimeReport t;
    const std::string head = "\r\n Time spent: ";
    size_t at = out.rfind(head);
    if (at == std::string::npos)
        return t;
    char processor[32], wall[32], end[8];
    int consumed = 0;
    std::string report = out.substr(at + head.size());
    if (sscanf(report.c_str(), "%31[0-9.] s\r\n %31[0-9.]%7[\n]%n", processor, wall, end, &consumed) != 3 ||
        static_cast<size_t>(consumed) != report.size())
        return t;
    std::string p = processor, w = wall;
    size_t pointP = p.find('.'), pointW = w.find('.');
    if (pointP == std::string::npos || p.size() - pointP != 7 || pointW == std::string::npos ||
        w.substr(pointW) != ".00")
        return t;
    t.found = true;
    t.processorSeconds = std::stod(p);
    t.wallSeconds = std::stod(w);
    return t;
}

void expectNoBreaches(const std::string& dir)
{
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("breaches: 0"), std::string::npos) << report;
}

// One channel, run to its end, then a second run into the same file that is
// stopped by Ctrl-C part way.
TEST(AdLoggerRecording, CompleteRunThenAnInterruptedRunAppending)
{
    std::string dir = tempDir("rec1");
    RunResult r = run(program("ad_logger"), onBench("1\nn\n", dir, {reportInto(dir)}));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // 99,999 sweeps on the console, the counter at 1000 throughout.
    EXPECT_EQ(count(r.out, kBench.recordingLine(0, 1000)), 99999u);
    EXPECT_EQ(r.out.find(kEndBanner), std::string::npos) << "a normal end shows no banner";

    const std::string firstRun = readFile(dir + "/MyFile2.csv");
    Log log = parseLog(firstRun);
    EXPECT_TRUE(log.endsWithTrailer);
    ASSERT_EQ(log.blocks.size(), 100u);
    for (size_t b = 0; b < 99; b++)
        ASSERT_EQ(log.blocks[b].rows.size(), 1000u) << b;
    EXPECT_EQ(log.blocks[99].rows.size(), 999u) << "the last sweeps as a shorter block";
    expectBlocks(log.blocks, 1);
    // Channel 0 is offset-corrected: a steady input records as about 0.
    EXPECT_LT(std::abs(kBench.recorded(0)), 0.001);

    TimeReport t = timeReport(r.out);
    ASSERT_TRUE(t.found) << lastBytes(r.out, 100);
    // Virtual time: processor time follows the recording's duration.
    double recordingSeconds = log.blocks.back().elapsedMs / 1000.0;
    EXPECT_NEAR(t.processorSeconds, recordingSeconds, 1.0);
    EXPECT_NEAR(t.wallSeconds, recordingSeconds, 2.0);
    expectNoBreaches(dir);

    // Second run: its blocks follow the first run's, its trailers restart.
    RunOptions o = onBench("1\nn\n", dir, {reportInto(dir)});
    OutputCounter sweeps{kBench.recordingLine(0, 1000)};
    o.interruptWhen = [&](const std::string& out) { return sweeps(out) >= 2500; };
    RunResult second = run(program("ad_logger"), o);
    ASSERT_TRUE(second.interrupted);
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(endsWith(second.out, kEndBanner)) << lastBytes(second.out);
    EXPECT_EQ(timeReport(second.out).found, false);

    std::string both = readFile(dir + "/MyFile2.csv");
    ASSERT_EQ(both.compare(0, firstRun.size(), firstRun), 0) << "the first run's blocks are untouched";
    Log added = parseLog(both.substr(firstRun.size()));
    EXPECT_TRUE(added.endsWithTrailer);
    ASSERT_TRUE(fullBlocksThenShorter(added.blocks, 1000, 3, 1));
    size_t rows = 0;
    for (const auto& b : added.blocks)
        rows += b.rows.size();
    long long taken = resultsRead(readFile(dir + "/report.txt")) - kReadingsBeforeRecording;
    EXPECT_GE(static_cast<long long>(rows), taken - 1) << "a sweep taken was lost";
    EXPECT_LE(static_cast<long long>(rows), taken);
    expectBlocks(added.blocks, 1);
    EXPECT_LT(added.blocks[0].elapsedMs, log.blocks.back().elapsedMs);
}

// Four channels, run to the end: about 4000 s of recording, so the
// processor-time figure must not wrap at 2147 s.
TEST(AdLoggerRecording, CompleteFourChannelRun)
{
    std::string dir = tempDir("rec4");
    RunResult r = run(program("ad_logger"), onBench("4\nn\n", dir, {reportInto(dir)}));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);

    Log log = parseLog(readFile(dir + "/MyFile2.csv"));
    EXPECT_TRUE(log.endsWithTrailer);
    ASSERT_EQ(log.blocks.size(), 100u);
    for (size_t b = 0; b < 99; b++)
        ASSERT_EQ(log.blocks[b].rows.size(), 4000u) << b;
    EXPECT_EQ(log.blocks[99].rows.size(), 4u * 999);
    expectBlocks(log.blocks, 4);
    // A negative value keeps its sign, full scale clips, no plus sign.
    EXPECT_EQ(kBench.row2(1), "1,-24.999995");
    EXPECT_EQ(kBench.row2(3), "3,78.124991");

    TimeReport t = timeReport(r.out);
    ASSERT_TRUE(t.found);
    double recordingSeconds = log.blocks.back().elapsedMs / 1000.0;
    EXPECT_GT(recordingSeconds, 2147.5);
    EXPECT_NEAR(t.processorSeconds, recordingSeconds, 2.0);
    EXPECT_NEAR(t.wallSeconds, recordingSeconds, 2.0);
    expectNoBreaches(dir);
}

} // namespace
