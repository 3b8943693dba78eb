// SPDX-License-Identifier: GPL-3.0-or-later
// How the loggers end: Ctrl-C at each stage, a converter or board that fails
// at start-up or mid-recording, and a log file that cannot take a block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "logger_expect.h"
#include "board_trace.h"
#include "run_program.h"

using namespace testsupport;
using namespace loggertest;

namespace {

RunOptions onBench(const std::string &input, const std::string &dir, std::vector<std::string> extra = {})
{
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual", kBench.setting()};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    o.input = input;
    o.workdir = dir;
    o.timeoutSec = 120;
    return o;
}

bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const char *const kPrograms[] = {"ad_logger", "ad_logger_3col"};

TEST(LoggerStop, CtrlCAtTheCountPrompt)
{
    for (const char *prog : kPrograms) {
        SCOPED_TRACE(prog);
        std::string dir = tempDir("stop-prompt");
        RunOptions o = onBench("", dir, {"ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
        o.closeInput = false;
        o.ttyOutput = true; // line-buffered: the prompt is seen as it is printed
        const std::string prompt = kStartUp + "\r\n Introduce the number of channels to read (1-4):\r\n";
        o.interruptWhen = [&](const std::string &out) { return out == prompt; };
        RunResult r = run(program(prog), o);
        ASSERT_TRUE(r.interrupted);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, prompt + kBanner);
        EXPECT_NE(readFile(dir + "/trace.txt").find(kTraceBoardReleased), std::string::npos) << "board released";
        EXPECT_FALSE(access((dir + "/MyFile2.csv").c_str(), F_OK) == 0);
    }
}

TEST(LoggerStop, CtrlCDuringCalibration)
{
    for (const char *prog : kPrograms) {
        SCOPED_TRACE(prog);
        std::string dir = tempDir("stop-cal");
        RunOptions o = onBench("2\n", dir, {"ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
        o.closeInput = false;
        o.interruptWhen = [](const std::string &out) { return out.find(kBench.calibrationLine(1, 199)) != std::string::npos; };
        RunResult r = run(program(prog), o);
        ASSERT_TRUE(r.interrupted);
        EXPECT_EQ(r.status, 0) << "signal " << r.signal;
        EXPECT_TRUE(endsWith(r.out, kBanner));
        EXPECT_EQ(r.out.find("Continue calibration"), std::string::npos);
        EXPECT_NE(readFile(dir + "/trace.txt").find(kTraceBoardReleased), std::string::npos);
        EXPECT_FALSE(access((dir + "/MyFile2.csv").c_str(), F_OK) == 0) << "nothing recorded yet";
    }
}

// MyFile2.csv is a FIFO with a small pipe buffer, read slowly: the block
// write is still going on when Ctrl-C arrives. The block must reach the
// reader whole, trailer included, before the program ends.
TEST(LoggerStop, CtrlCDuringABlockWrite)
{
    std::string dir = tempDir("stop-fifo");
    const std::string fifo = dir + "/MyFile2.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GT(fcntl(fd, F_SETPIPE_SZ, 4096), 0);

    std::atomic<pid_t> child{0};
    std::string received;
    bool sentDuringWrite = false;
    std::thread reader([&] {
        char buf[512];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 60000) > 0) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                received.append(buf, static_cast<size_t>(got));
                if (!sentDuringWrite && received.size() >= 1024) {
                    kill(child.load(), SIGINT);
                    sentDuringWrite = true;
                    usleep(200 * 1000); // the program stays blocked in its write
                }
            } else if (got == 0 || errno != EAGAIN) {
                break; // the writer has closed the file
            }
        }
    });
    RunOptions o = onBench("1\nn\n", dir);
    o.onStart = [&](pid_t pid) { child = pid; };
    RunResult r = run(program("ad_logger"), o);
    reader.join();
    close(fd);

    EXPECT_TRUE(sentDuringWrite);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(endsWith(r.out, kBanner));
    EXPECT_GT(received.size(), 4096u + 1024u) << "the block was larger than what the pipe held at the Ctrl-C";
    Log log = parseLog(received);
    EXPECT_TRUE(log.endsWithTrailer) << log.tail;
    ASSERT_EQ(log.blocks.size(), 1u);
    EXPECT_EQ(log.blocks[0].rows.size(), 1000u);
    for (const auto &row : log.blocks[0].rows)
        ASSERT_EQ(row, kBench.row2(0));
}

// A converter that does not identify: its verdict, the banner, the board
// released, and a status that tells the failure from a clean Ctrl-C.
TEST(LoggerStop, ConverterThatDoesNotIdentify)
{
    struct Case {
        const char *fault;
        std::string out;
    } cases[] = {
        {"ADS1256_SIM_FAULT=id=5", "demo\r\nbcm2835 init success !!! \r\nID Read failed \r\n" + kBanner},
        {"ADS1256_SIM_FAULT=absent",
         "demo\r\nbcm2835 init success !!! \r\nTime Out ...\r\nID Read failed \r\n" + kBanner},
    };
    for (const char *prog : kPrograms) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(prog) + " " + c.fault);
            std::string dir = tempDir("stop-id");
            RunResult r = run(program(prog), onBench("1\nn\n", dir, {c.fault, "ADS1256_SIM_TRACE=" + dir + "/trace.txt"}));
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.status, 1);
            std::string trace = readFile(dir + "/trace.txt");
            EXPECT_NE(trace.find(kTraceSpiReleased), std::string::npos);
            EXPECT_NE(trace.find(kTraceBoardReleased), std::string::npos);
        }
    }
}

// A board that cannot start: its own line, then nothing touches the
// converter and the layer is not shut down a second time.
TEST(LoggerStop, BoardThatCannotStart)
{
    struct Case {
        const char *fault;
        std::string out;
    } cases[] = {
        {"ADS1256_SIM_FAULT=no-mem", "demo\r\nbcm2835 init failed  !!! \r\n"},
        {"ADS1256_SIM_FAULT=no-root",
         "demo\r\nbcm2835 init success !!! \r\nbcm2835 SPI0 start failed, root rights needed !!! \r\n"},
    };
    for (const char *prog : kPrograms) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(prog) + " " + c.fault);
            std::string dir = tempDir("stop-board");
            RunResult r = run(program(prog), onBench("1\nn\n", dir, {c.fault, "ADS1256_SIM_TRACE=" + dir + "/trace.txt"}));
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.status, 1);
            std::string trace = readFile(dir + "/trace.txt");
            EXPECT_EQ(trace.find("bcm2835_gpio_write"), std::string::npos) << trace;
            EXPECT_EQ(trace.find("bcm2835_spi_transfer"), std::string::npos) << trace;
            EXPECT_EQ(trace.find("bcm2835_spi_end"), std::string::npos) << trace;
        }
    }
}

// The converter stops 1500 sweeps into recording: every reading then times
// out, the program goes on until Ctrl-C, and the file keeps what was taken.
TEST(LoggerStop, ConverterStopsMidRecording)
{
    std::string dir = tempDir("stop-drdy");
    // 1000 calibration readings, 1000 for the offset, then 1500 sweeps.
    RunOptions o = onBench("1\nn\n", dir, {"ADS1256_SIM_FAULT=drdy-stuck-after=3500"});
    o.ttyOutput = true; // the first time-out is seen at once
    o.interruptWhen = [](const std::string &out) { return out.find("Time Out ...\r\n") != std::string::npos; };
    RunResult r = run(program("ad_logger"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(endsWith(r.out, kBanner));

    Log log = parseLog(readFile(dir + "/MyFile2.csv"));
    EXPECT_TRUE(log.endsWithTrailer);
    ASSERT_EQ(log.blocks.size(), 2u);
    ASSERT_EQ(log.blocks[0].rows.size(), 1000u);
    ASSERT_GE(log.blocks[1].rows.size(), 500u);
    for (const auto &row : log.blocks[0].rows)
        ASSERT_EQ(row, kBench.row2(0));
    for (size_t i = 0; i < 500; i++)
        ASSERT_EQ(log.blocks[1].rows[i], kBench.row2(0)) << i;
}

// Blocks that cannot be appended: one message line naming the file and the
// reason, the banner, the board released, status 1, and only whole blocks
// in the file.
TEST(LoggerStop, LogFileThatCannotTakeABlock)
{
    for (const char *prog : kPrograms) {
        SCOPED_TRACE(prog);
        {
            SCOPED_TRACE("MyFile2.csv is a directory");
            std::string dir = tempDir("stop-isdir");
            ASSERT_EQ(mkdir((dir + "/MyFile2.csv").c_str(), 0777), 0);
            RunResult r = run(program(prog), onBench("1\nn\n", dir, {"ADS1256_SIM_TRACE=" + dir + "/trace.txt"}));
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(endsWith(r.out, kBench.recordingLine(0, 1000) + "Cannot append to MyFile2.csv: Is a directory \r\n" + kBanner))
                << r.out.substr(r.out.size() - 200);
            EXPECT_NE(readFile(dir + "/trace.txt").find(kTraceBoardReleased), std::string::npos);
        }
        {
            // The file-size limit cuts the second block off part way.
            SCOPED_TRACE("file size limit");
            std::string dir = tempDir("stop-fsize");
            RunOptions o = onBench("1\nn\n", dir);
            const bool threeColumn = std::string(prog) == "ad_logger_3col";
            const rlim_t limit = threeColumn ? 250000 : 17000; // 1.5 blocks
            o.rlimits = {{RLIMIT_FSIZE, limit}};
            o.ignoreSigxfsz = true;
            RunResult r = run(program(prog), o);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(endsWith(r.out, "Cannot append to MyFile2.csv: File too large \r\n" + kBanner))
                << r.out.substr(r.out.size() - 200);
            Log log = parseLog(readFile(dir + "/MyFile2.csv"));
            EXPECT_TRUE(log.endsWithTrailer) << log.tail;
            ASSERT_EQ(log.blocks.size(), 1u);
            EXPECT_EQ(log.blocks[0].rows.size(), threeColumn ? 10000u : 1000u);
        }
    }
}

TEST(LoggerStop, DirectoryWithoutWritePermission)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes regardless of permissions";
    std::string dir = tempDir("stop-perm");
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    RunResult r = run(program("ad_logger"), onBench("1\nn\n", dir));
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.out, "Cannot append to MyFile2.csv: Permission denied \r\n" + kBanner));
}

} // namespace
