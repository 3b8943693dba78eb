// SPDX-License-Identifier: GPL-3.0-or-later
// The shared logger module in-process: the clock, the block write's row
// numbers past 2^31 - 1, and what the Ctrl-C handler leaves in the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <bcm2835.h>

#include "DEV_Config.h"
#include "LOG_Logger.h"
#include "logger_expect.h"
#include "run_program.h"
#include "backdoor.h"

using namespace testsupport;
using namespace loggertest;

namespace {

// Each test works in a directory of its own: the block write appends to
// MyFile2.csv in the working directory.
class LoggerModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        dir_ = tempDir("module");
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        sim::Config config;
        config.wallStartSec = 2240524800; // 2041: the milliseconds need 64 bits
        sim::start(config);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }

    // A recording in progress: `sweeps` complete sweeps of one channel, the
    // raw code of each equal to its sweep position, after `blocks` blocks.
    void recording(LOG_LAYOUT layout, int sweeps, int32_t blocks = 0)
    {
        LOG.layout = layout;
        LOG.blockSweeps = layout == LOG_THREE_COLUMN ? 10000 : 1000;
        LOG.num = 1;
        LOG.conversion = 1.0;
        LOG.offset[0] = 0.5f;
        LOG.n = blocks;
        LOG_StartRecording();
        for (int s = 0; s < sweeps; s++) {
            LOG.dataBufferSignal[0][LOG.j] = s;
            LOG_CompleteSweep();
        }
    }

    std::string log() const { return readFile(dir_ + "/MyFile2.csv"); }

    std::string dir_;
    char previous_[4096];
};

TEST_F(LoggerModule, MillisecondsDropTheSubMillisecondPart)
{
    const int64_t startMs = 2240524800LL * 1000;
    bcm2835_delayMicroseconds(999);
    EXPECT_EQ(timeInMilliseconds(), startMs);
    bcm2835_delay(2000);
    bcm2835_delayMicroseconds(1);
    EXPECT_EQ(timeInMilliseconds(), startMs + 2001);
}

// The sweep number keeps counting past 2^31 - 1 instead of wrapping.
TEST_F(LoggerModule, RowNumbersPastTheLargest32BitValue)
{
    recording(LOG_THREE_COLUMN, 10000, 214748); // first row 2,147,480,000
    EXPECT_EQ(LOG.l, 10001) << "the sweep counter counts from 1";
    LOG_WriteBlock();
    EXPECT_EQ(LOG.j, 0);
    EXPECT_EQ(LOG.n, 214749);
    EXPECT_EQ(LOG.k, 10000) << "the live display shows the write's row counter";

    Log written = parseLog(log());
    ASSERT_EQ(written.blocks.size(), 1u);
    const auto& rows = written.blocks[0].rows;
    ASSERT_EQ(rows.size(), 10000u);
    EXPECT_EQ(rows[0], "0,2147480000,-0.500000");
    EXPECT_EQ(rows[3647], "0,2147483647,3646.500000");
    EXPECT_EQ(rows[3648], "0,2147483648,3647.500000");
    EXPECT_EQ(rows[9999], "0,2147489999,9998.500000");
}

// What Ctrl-C leaves behind, by the state it finds the logger in: the
// complete sweeps not yet written become a final block with its trailer;
// with none, or before recording, the file is not touched.
struct HandlerCase {
    const char* name;
    LOG_LAYOUT layout;
    int sweeps;
    bool recording;
    std::string rows;
};

void PrintTo(const HandlerCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoggerModuleHandler : public LoggerModule, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(LoggerModuleHandler, AppendsTheUnwrittenSweeps)
{
    const HandlerCase& c = GetParam();
    recording(c.layout, c.sweeps);
    LOG.recording = c.recording;
    EXPECT_EXIT(Handler(SIGINT), ::testing::ExitedWithCode(0), "");
    std::string text = log();
    if (c.rows.empty()) {
        EXPECT_EQ(text, "");
    } else {
        ASSERT_EQ(text.compare(0, c.rows.size(), c.rows), 0) << text;
        Log written = parseLog(text);
        EXPECT_TRUE(written.endsWithTrailer);
        EXPECT_EQ(written.blocks.size(), 1u);
    }
}

const HandlerCase kHandlerCases[] = {
    {"two_column", LOG_TWO_COLUMN, 3, true, "0,-0.500000\n0,0.500000\n0,1.500000\n"},
    {"three_column", LOG_THREE_COLUMN, 2, true, "0,0,-0.500000\n0,1,0.500000\n"},
    {"nothing_unwritten", LOG_TWO_COLUMN, 0, true, ""},
    {"still_calibrating", LOG_TWO_COLUMN, 5, false, ""},
};
INSTANTIATE_TEST_SUITE_P(States, LoggerModuleHandler, ::testing::ValuesIn(kHandlerCases),
                         [](const ::testing::TestParamInfo<HandlerCase>& info) { return info.param.name; });

// The live display of SweepShownIsKept: a stream of the test's own in place
// of stdout. It keeps what it is given in display.txt, and it raises SIGTERM
// from inside the write of the second channel's reading, the last of the
// sweep: a stop signal that lands while that reading is shown.
ssize_t displayWrite(void*, const char* buf, size_t size)
{
    static std::string shown;
    static bool raised = false;
    int fd = open("display.txt", O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0 || write(fd, buf, size) != (ssize_t)size)
        _exit(4);
    close(fd);
    shown.append(buf, size);
    size_t last = shown.find(kUp + " 1 ");
    if (!raised && last != std::string::npos && shown.find("\r\n", last) != std::string::npos) {
        raised = true;
        raise(SIGTERM);
    }
    return (ssize_t)size;
}

// A stop signal while a sweep's last reading is shown keeps that sweep: the
// sweep joins the block as its last reading is stored, before it is shown,
// so the handler appends it with the very values on the display.
TEST_F(LoggerModule, SweepShownIsKept)
{
    auto sweepStoppedWhileShown = [this] {
        if (DEV_ModuleInit() != 0)
            _exit(2);
        recording(LOG_TWO_COLUMN, 0);
        LOG.num = 2;
        signal(SIGTERM, Handler);
        cookie_io_functions_t io = {nullptr, displayWrite, nullptr, nullptr};
        FILE* display = fopencookie(nullptr, "w", io);
        if (!display)
            _exit(2);
        setvbuf(display, nullptr, _IONBF, 0);
        stdout = display;
        LOG_Sweep();
        _exit(3); // the handler has not ended the run
    };
    EXPECT_EXIT(sweepStoppedWhileShown(), ::testing::ExitedWithCode(0), "");

    // The two readings as the display showed them.
    std::string shown = readFile(dir_ + "/display.txt");
    double value[2];
    int k[2];
    ASSERT_EQ(
        sscanf(shown.c_str(), " 0 %lf mV    %d\r\n\33[1A 1 %lf mV    %d", &value[0], &k[0], &value[1], &k[1]),
        4)
        << shown;
    Log written = parseLog(log());
    EXPECT_TRUE(written.endsWithTrailer);
    ASSERT_EQ(written.blocks.size(), 1u) << "the sweep on the display is missing from the log";
    ASSERT_EQ(written.blocks[0].rows.size(), 2u);
    for (int ch = 0; ch < 2; ch++) {
        char row[64];
        snprintf(row, sizeof row, "%d,%f", ch, value[ch]);
        EXPECT_EQ(written.blocks[0].rows[ch], row);
    }
}

// Rows too long for the block (values of 1e16 mV and more, which no converter
// code gives at the logger's scales) end the run with status 1, and the block
// taken so far is kept.
TEST_F(LoggerModule, SweepThatDoesNotFitEndsTheRunKeepingTheBlock)
{
    recording(LOG_TWO_COLUMN, 0);
    LOG.conversion = 1e300;
    auto fill = [] {
        for (int s = 1;; s++) {
            LOG.dataBufferSignal[0][LOG.j] = s;
            LOG_CompleteSweep();
        }
    };
    EXPECT_EXIT(fill(), ::testing::ExitedWithCode(1), "");
    Log written = parseLog(log());
    EXPECT_TRUE(written.endsWithTrailer);
    ASSERT_EQ(written.blocks.size(), 1u);
    ASSERT_GT(written.blocks[0].rows.size(), 1000u);
    const auto& rows = written.blocks[0].rows;
    for (size_t i = 0; i < rows.size(); i++) {
        char row[400];
        snprintf(row, sizeof row, "0,%f", (i + 1) * 1e300 - 0.5);
        ASSERT_EQ(rows[i], row) << i;
    }
}

// The handler cannot append its block: it says why, and the run fails.
TEST_F(LoggerModule, HandlerThatCannotAppendFails)
{
    recording(LOG_TWO_COLUMN, 3);
    ASSERT_EQ(unlink("MyFile2.csv"), 0);
    ASSERT_EQ(mkdir("MyFile2.csv", 0777), 0);
    EXPECT_EXIT(Handler(SIGINT), ::testing::ExitedWithCode(1), "");
}

} // namespace
