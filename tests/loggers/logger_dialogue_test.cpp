// SPDX-License-Identifier: GPL-3.0-or-later
// The calibration dialogue of ad_logger as an operator meets it, on the
// simulated board in virtual time with known inputs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;
using namespace loggertest;

namespace {

struct DialogueCase {
    const char* name;
    std::string input;
    std::string echo; // the count as echoed, before any limit
    int num;          // the count used
    int yesAnswers;   // prompts answered "y" before the last one
    bool records;     // the last prompt's answer is "n"
};

// After the prompts: either the offset line and recording, or calibration
// goes on with counters past 1000 and never asks again.
const DialogueCase kCases[] = {
    {"four", "4\nn\n", "4", 4, 0, true},
    {"nine", "9\nn\n", "9", 4, 0, true},
    {"six", "6\nn\n", "6", 4, 0, true},
    {"letter_a", "a\nn\n", "49", 4, 0, true},
    {"zero", "0\nn\n", "0", 1, 0, true},
    {"below_zero", "/\nn\n", "-1", 1, 0, true},
    {"empty_line", "\n\nn\n", "-38", 1, 0, true},
    {"yes_then_no", "1\ny\nn\n", "1", 1, 1, true},
    // The first read of the prompt takes the pending 2, the second the line end.
    {"twelve", "12\n", "1", 1, 0, false},
    {"upper_case_Y", "1\nY\n", "1", 1, 0, false},
    {"upper_case_N", "1\nN\n", "1", 1, 0, false},
    // "y" counts; the next prompt reads the pending e and s.
    {"yes", "1\nyes\n", "1", 1, 1, false},
    // No character at all: the buffers keep their "0".
    {"end_of_input", "", "0", 1, 0, false},
};

void PrintTo(const DialogueCase& c, std::ostream* os)
{
    *os << c.name;
}

class AdLoggerDialogueReply : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(AdLoggerDialogueReply, RepliesToThePrompts)
{
    const DialogueCase& c = GetParam();
    std::string dir = tempDir("dialogue");
    RunOptions o = onBench(c.input, dir);
    // Far enough to see what follows the last prompt: recording lines
    // (their counter stands at 1000), or 1000 more calibration readings.
    OutputCounter recording{" mV    1000\r\n"}, calibrating{" mV    2000\r\n"};
    o.interruptWhen = [&](const std::string& out) {
        return c.records ? recording(out) >= 8 : calibrating(out) >= 1;
    };
    RunResult r = run(program("ad_logger"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);

    std::string expected = dialogueHead(c.echo);
    for (int y = 0; y < c.yesAnswers; y++)
        expected += calibrationLines(kBench, c.num, 1000) + kPrompt;
    expected += calibrationLines(kBench, c.num, 1000) + kPrompt;
    if (c.records)
        expected += "ID Read success \r\n" + kBench.offsetLine() + recordingSweeps(kBench, c.num, 2, 1000);
    else
        expected += calibrationLines(kBench, c.num, 1001, 1000);
    EXPECT_EQ(firstDifference(r.out, expected), "");
    EXPECT_EQ(count(r.out, "Continue calibration"), static_cast<size_t>(c.yesAnswers + 1));
    EXPECT_EQ(count(r.out, " offset: "), c.records ? 1u : 0u);
    EXPECT_TRUE(endsWith(r.out, kEndBanner)) << lastBytes(r.out);
}

INSTANTIATE_TEST_SUITE_P(Replies, AdLoggerDialogueReply, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DialogueCase>& info) { return info.param.name; });

// With three channels the 1000th reading is channel 0 of a sweep: the rest of
// that sweep follows the offset line in the calibration format, at gain 64,
// counting 1000 and 1001; recording then shows 1002 until the first block is
// written, 1000 after it. Ctrl-C in the second block keeps its sweeps.
TEST(AdLoggerDialogue, ThreeChannelsPromptInsideASweep)
{
    std::string dir = tempDir("three");
    RunOptions o = onBench("3\nn\n", dir);
    OutputCounter afterFirstBlock{"    1000\r\n" + kUp + " 0 "};
    o.interruptWhen = [&](const std::string& out) { return afterFirstBlock(out) >= 300; };
    RunResult r = run(program("ad_logger"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);

    std::string expected = dialogueHead("3") + calibrationLines(kBench, 3, 1000) + kPrompt +
                           "ID Read success \r\n" + kBench.offsetLine() +
                           kBench.calibrationLine(1, 1000, 64) + kBench.calibrationLine(2, 1001, 64) +
                           recordingSweeps(kBench, 3, 1000, 1002) + recordingSweeps(kBench, 3, 200, 1000);
    EXPECT_EQ(firstDifference(r.out, expected), "");
    EXPECT_TRUE(endsWith(r.out, kEndBanner)) << lastBytes(r.out);

    Log log = parseLog(readFile(dir + "/MyFile2.csv"));
    EXPECT_TRUE(log.endsWithTrailer);
    ASSERT_TRUE(fullBlocksThenShorter(log.blocks, 3000, 2, 3));
    for (const auto& b : log.blocks)
        for (size_t i = 0; i < b.rows.size(); i++)
            ASSERT_EQ(b.rows[i], kBench.row2(static_cast<int>(i % 3))) << i;
    for (size_t b = 1; b < log.blocks.size(); b++)
        EXPECT_GT(log.blocks[b].elapsedMs, log.blocks[b - 1].elapsedMs);
}

} // namespace
