// SPDX-License-Identifier: GPL-3.0-or-later
// How the loggers end before recording: Ctrl-C at each stage, and a log
// file that cannot be opened. Every end during recording: logger_ends_test;
// start-ups that fail: tests/startup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "logger_expect.h"
#include "board_trace.h"
#include "run_program.h"

using namespace testsupport;
using namespace loggertest;

namespace {

// Each test of this suite runs once for each logger, named by its program.
class LoggerStopEach : public ::testing::TestWithParam<const char*> {};

TEST_P(LoggerStopEach, CtrlCAtTheCountPrompt)
{
    const char* prog = GetParam();
    std::string dir = tempDir("stop-prompt");
    RunOptions o = onBench("", dir, {"ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.closeInput = false;
    o.ttyOutput = true; // line-buffered: the prompt is seen as it is printed
    const std::string prompt = kConverterStarted + "\r\n Introduce the number of channels to read (1-4):\r\n";
    o.interruptWhen = [&](const std::string& out) { return out == prompt; };
    o.interruptWhenWaiting = true;
    RunResult r = run(program(prog), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, prompt + kEndBanner);
    EXPECT_NE(readFile(dir + "/trace.txt").find(kTraceBoardReleased), std::string::npos) << "board released";
    EXPECT_FALSE(access((dir + "/MyFile2.csv").c_str(), F_OK) == 0);
}

TEST_P(LoggerStopEach, CtrlCDuringCalibration)
{
    const char* prog = GetParam();
    std::string dir = tempDir("stop-cal");
    RunOptions o = onBench("2\n", dir, {"ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.closeInput = false;
    o.interruptWhen = [](const std::string& out) {
        return out.find(kBench.calibrationLine(1, 199)) != std::string::npos;
    };
    RunResult r = run(program(prog), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0) << "signal " << r.signal;
    EXPECT_TRUE(endsWith(r.out, kEndBanner));
    EXPECT_EQ(r.out.find("Continue calibration"), std::string::npos);
    EXPECT_NE(readFile(dir + "/trace.txt").find(kTraceBoardReleased), std::string::npos);
    EXPECT_FALSE(access((dir + "/MyFile2.csv").c_str(), F_OK) == 0) << "nothing recorded yet";
}

// A log that cannot be opened for appending is found out when recording
// starts, before its first reading: one message line naming the file and
// the reason, the banner, the board released, status 1. (Blocks that fail
// part way: logger_ends_test.)
TEST_P(LoggerStopEach, LogFileThatCannotBeOpened)
{
    const char* prog = GetParam();
    std::string dir = tempDir("stop-isdir");
    ASSERT_EQ(mkdir((dir + "/MyFile2.csv").c_str(), 0777), 0);
    RunResult r = run(program(prog), onBench("1\nn\n", dir, {"ADS1256_SIM_TRACE=" + dir + "/trace.txt"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.out, kBench.offsetLine() + "Cannot append to MyFile2.csv: Is a directory \r\n" +
                                    kEndBanner))
        << lastBytes(r.out, 200);
    EXPECT_NE(readFile(dir + "/trace.txt").find(kTraceBoardReleased), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loggers, LoggerStopEach, ::testing::Values("ad_logger", "ad_logger_3col"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST(LoggerStop, DirectoryWithoutWritePermission)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes regardless of permissions";
    std::string dir = tempDir("stop-perm");
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    RunResult r = run(program("ad_logger"), onBench("1\nn\n", dir));
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.out, kBench.offsetLine() + "Cannot append to MyFile2.csv: Permission denied \r\n" +
                                    kEndBanner));
}

} // namespace
