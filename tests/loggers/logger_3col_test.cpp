// SPDX-License-Identifier: GPL-3.0-or-later
// The three-column logger ad_logger_3col: blocks of 10000 sweeps with a
// running sweep number, recording until Ctrl-C.
#include <gtest/gtest.h>

#include <string>

#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;
using namespace loggertest;

namespace {

// Four channels, Ctrl-C about halfway through the third block: the file
// holds the full blocks and every complete sweep after them, numbered from 0
// on without a gap, each block closed by its trailer line.
TEST(AdLogger3Col, FourChannelsStoppedPartWayThroughABlock)
{
    std::string dir = tempDir("3col");
    RunOptions o = onBench("4\nn\n", dir, {reportInto(dir)});
    // After the first block write the counter shows 10000.
    OutputCounter afterFirstBlock{kBench.recordingLine(3, 10000)};
    o.interruptWhen = [&](const std::string& out) { return afterFirstBlock(out) >= 15000; };
    RunResult r = run(program("ad_logger_3col"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(endsWith(r.out, kEndBanner)) << lastBytes(r.out);
    EXPECT_EQ(r.out.find("Time spent"), std::string::npos);

    std::string expected = dialogueHead("4") + calibrationLines(kBench, 4, 1000) + kPrompt +
                           "ID Read success \r\n" + kBench.offsetLine() +
                           recordingSweeps(kBench, 4, 10000, 1000) + recordingSweeps(kBench, 4, 10000, 10000);
    EXPECT_EQ(firstDifference(r.out, expected), "");

    Log log = parseLog(readFile(dir + "/MyFile2.csv"));
    EXPECT_TRUE(log.endsWithTrailer);
    ASSERT_TRUE(fullBlocksThenShorter(log.blocks, 40000, 3, 4));
    long long sweep = 0;
    for (size_t b = 0; b < log.blocks.size(); b++) {
        const auto& rows = log.blocks[b].rows;
        ASSERT_EQ(rows.size() % 4, 0u) << "only whole sweeps, block " << b;
        for (size_t i = 0; i < rows.size(); i++, sweep += (i % 4 == 0))
            ASSERT_EQ(rows[i], kBench.row3(static_cast<int>(i % 4), sweep)) << "block " << b << " row " << i;
        if (b > 0) {
            EXPECT_GT(log.blocks[b].elapsedMs, log.blocks[b - 1].elapsedMs);
        }
    }
    EXPECT_GE(sweep, 25000);
    // Every sweep the converter delivered is in the file; only the one in
    // progress at the Ctrl-C (or just finished, before it was counted) is not.
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("breaches: 0"), std::string::npos) << report;
    long long taken = (resultsRead(report) - kReadingsBeforeRecording) / 4;
    EXPECT_GE(sweep, taken - 1);
    EXPECT_LE(sweep, taken);
}

// One channel past 100,000 sweeps: no sweep limit, no time report. A second
// run appends after the first and numbers its sweeps from 0 again.
TEST(AdLogger3Col, RunsPastTheSweepLimitAndRestartsNumbering)
{
    std::string dir = tempDir("3col-long");
    RunOptions o = onBench("1\nn\n", dir);
    OutputCounter sweeps{kBench.recordingLine(0, 10000)};
    o.interruptWhen = [&](const std::string& out) { return sweeps(out) >= 101000; };
    RunResult r = run(program("ad_logger_3col"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Time spent"), std::string::npos);
    const std::string firstRun = readFile(dir + "/MyFile2.csv");

    o.interruptWhen = [&](const std::string& out) {
        return out.find(kBench.recordingLine(0, 10000)) != std::string::npos;
    };
    RunResult second = run(program("ad_logger_3col"), o);
    ASSERT_TRUE(second.interrupted);
    EXPECT_EQ(second.status, 0);

    std::string both = readFile(dir + "/MyFile2.csv");
    ASSERT_EQ(both.compare(0, firstRun.size(), firstRun), 0);
    Log first = parseLog(firstRun), next = parseLog(both.substr(firstRun.size()));
    EXPECT_TRUE(first.endsWithTrailer);
    EXPECT_TRUE(next.endsWithTrailer);
    ASSERT_TRUE(fullBlocksThenShorter(first.blocks, 10000, 11, 1));
    // Each run numbers its sweeps from 0 on.
    for (const Log* log : {&first, &next}) {
        long long row = 0;
        for (const auto& b : log->blocks)
            for (const auto& line : b.rows)
                ASSERT_EQ(line, kBench.row3(0, row++));
        EXPECT_GE(row, log == &first ? 100000 : 10000);
    }
}

} // namespace
