// SPDX-License-Identifier: GPL-3.0-or-later
// Every way a logger run can end, and what it keeps: each stop signal at a
// random moment of recording and during a block write, a display that goes
// away, a file-size limit with SIGXFSZ at its default, a full file system, a
// converter that stops (and one that comes back), a log whose last line was
// cut, two loggers on one file. In each case the log must hold whole blocks
// of right values, and exactly the sweeps the display showed as complete
// (plus at most the one whose last reading was stored but not yet shown).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "logger_expect.h"
#include "run_program.h"

using namespace testsupport;
using namespace loggertest;

namespace {

struct Logger {
    const char *name;
    bool threeColumn;
    int blockSweeps() const { return threeColumn ? 10000 : 1000; }
};
const Logger kAdLogger{"ad_logger", false};
const Logger kAdLogger3{"ad_logger_3col", true};

// `num` channels, calibration ended at the first prompt, the board's report
// in `dir`.
RunOptions onBench(const std::string &dir, int num, std::vector<std::string> extra = {})
{
    extra.push_back(reportInto(dir));
    return loggertest::onBench(std::to_string(num) + "\nn\n", dir, extra);
}

// The live line of a sweep's last reading, without the cursor-up that
// follows it (that one may still sit in stdio's buffer at the end).
std::string lastReadingLine(int num, int k)
{
    return format(" %d %f mV    %i\r\n", num - 1, kBench.recorded(num - 1), k);
}

// Sweeps the display showed in full: the counter field is 1000 until the
// first block write of the three-column logger, the block size after it.
size_t shownSweeps(const std::string &out, const Logger &lg, int num)
{
    size_t n = count(out, lastReadingLine(num, 1000));
    if (lg.threeColumn)
        n += count(out, lastReadingLine(num, 10000));
    return n;
}

// The log holds only whole blocks closed by their trailers (full ones, the
// last one possibly shorter), each row the right channel, sweep number and
// value, trailers growing. `sweeps` gets the number of sweeps in it.
::testing::AssertionResult wholeBlocksOfRightValues(const Log &log, const Logger &lg, int num,
                                                    long long *sweeps)
{
    if (!log.endsWithTrailer)
        return ::testing::AssertionFailure() << "cut after the last trailer: '" << log.tail << "'";
    const size_t full = (size_t)lg.blockSweeps() * num;
    long long sweep = 0;
    for (size_t b = 0; b < log.blocks.size(); b++) {
        const auto &rows = log.blocks[b].rows;
        if (rows.empty() || rows.size() % num != 0 || rows.size() > full ||
            (b + 1 < log.blocks.size() && rows.size() != full))
            return ::testing::AssertionFailure() << "block " << b << " has " << rows.size() << " rows";
        if (b > 0 && log.blocks[b].elapsedMs < log.blocks[b - 1].elapsedMs)
            return ::testing::AssertionFailure() << "trailer of block " << b << " goes back";
        for (size_t i = 0; i < rows.size(); i++) {
            int ch = (int)(i % num);
            long long s = sweep + (long long)(i / num);
            std::string expected = lg.threeColumn ? kBench.row3(ch, s) : kBench.row2(ch);
            if (rows[i] != expected)
                return ::testing::AssertionFailure() << "block " << b << " row " << i << ": '" << rows[i]
                                                     << "', expected '" << expected << "'";
        }
        sweep += (long long)(rows.size() / num);
    }
    *sweeps = sweep;
    return ::testing::AssertionSuccess();
}

// A run ended by a signal: status 0, the banner last, whole blocks of right
// values, and every sweep the display showed complete in the log.
void expectCleanEndKeepingEverySweep(const RunResult &r, const std::string &dir, const Logger &lg, int num)
{
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(endsWith(r.out, kEndBanner)) << lastBytes(r.out);
    long long logged = -1;
    Log log = parseLog(readFile(dir + "/MyFile2.csv"));
    ASSERT_TRUE(wholeBlocksOfRightValues(log, lg, num, &logged));
    long long shown = (long long)shownSweeps(r.out, lg, num);
    EXPECT_GE(logged, shown) << "a sweep the display showed complete is missing";
    EXPECT_LE(logged, shown + 1);
    // And against the converter: every complete sweep it delivered.
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("breaches: 0"), std::string::npos) << report;
    long long taken = (resultsRead(report) - kReadingsBeforeRecording) / num;
    EXPECT_GE(logged, taken - 1);
    EXPECT_LE(logged, taken);
}

// Each stop signal at a random sweep of recording, in both loggers, with
// two channels (so that a sweep can be cut between its readings). The
// display is a terminal (line-buffered) so that what it showed is known.
TEST(LoggerEnds, EachStopSignalAtARandomMomentKeepsEverySweep)
{
    const unsigned seed = (unsigned)std::chrono::steady_clock::now().time_since_epoch().count();
    std::mt19937 rng(seed);
    const std::pair<int, const char *> signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
    for (const Logger &lg : {kAdLogger, kAdLogger3}) {
        for (const auto &sig : signals) {
            // Past the first block write (and into the third block of ad_logger).
            std::uniform_int_distribution<size_t> at(1, lg.threeColumn ? 12000 : 2500);
            const size_t when = at(rng);
            SCOPED_TRACE(std::string(lg.name) + " " + sig.second + " after " + std::to_string(when) +
                         " sweeps shown (seed " + std::to_string(seed) + ")");
            std::string dir = tempDir("ends-signal");
            RunOptions o = onBench(dir, 2);
            o.ttyOutput = true;
            o.interruptSignal = sig.first;
            OutputCounter first{lastReadingLine(2, 1000)}, later{lastReadingLine(2, 10000)};
            o.interruptWhen = [&](const std::string &out) { return first(out) + later(out) >= when; };
            RunResult r = run(program(lg.name), o);
            expectCleanEndKeepingEverySweep(r, dir, lg, 2);
        }
    }
}

// MyFile2.csv is a FIFO with a small pipe buffer, read slowly: the block
// write is going on when the signal comes. The block must reach the reader
// whole, trailer included, before the program ends, whatever the signal.
TEST(LoggerEnds, StopSignalDuringABlockWriteWaitsForTheBlock)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        std::string dir = tempDir("ends-fifo");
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
                        kill(child.load(), sig);
                        sentDuringWrite = true;
                        usleep(200 * 1000); // the program stays blocked in its write
                    }
                } else if (got == 0 && received.empty()) {
                    usleep(1000); // only the start-up check has opened and closed it
                } else if (got == 0 || errno != EAGAIN) {
                    break; // the writer has closed the file
                }
            }
        });
        RunOptions o = onBench(dir, 1);
        o.onStart = [&](pid_t pid) { child = pid; };
        RunResult r = run(program("ad_logger"), o);
        reader.join();
        close(fd);

        EXPECT_TRUE(sentDuringWrite);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(endsWith(r.out, kEndBanner));
        EXPECT_GT(received.size(), 4096u + 1024u)
            << "the block was larger than what the pipe held at the signal";
        Log log = parseLog(received);
        long long sweeps = 0;
        EXPECT_TRUE(wholeBlocksOfRightValues(log, kAdLogger, 1, &sweeps));
        EXPECT_EQ(sweeps, 1000) << "the block in the write, and no sweep after it";
    }
}

// The display goes away (`| head`): the recording goes on unharmed. ad_logger
// runs to its normal end; the three-column logger is then stopped by kill.
TEST(LoggerEnds, DisplayThatGoesAwayDoesNotStopTheRecording)
{
    {
        SCOPED_TRACE("ad_logger");
        std::string dir = tempDir("ends-pipe");
        RunOptions o = onBench(dir, 2);
        o.closeOutputAfter = 100000; // early in recording
        RunResult r = run(program("ad_logger"), o);
        EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
        EXPECT_EQ(r.status, 0);
        long long sweeps = 0;
        Log log = parseLog(readFile(dir + "/MyFile2.csv"));
        ASSERT_TRUE(wholeBlocksOfRightValues(log, kAdLogger, 2, &sweeps));
        EXPECT_EQ(log.blocks.size(), 100u);
        EXPECT_EQ(sweeps, 99999);
    }
    {
        SCOPED_TRACE("ad_logger_3col, then SIGTERM");
        std::string dir = tempDir("ends-pipe3");
        RunOptions o = onBench(dir, 2);
        o.closeOutputAfter = 100000;
        std::atomic<pid_t> child{0};
        o.onStart = [&](pid_t pid) { child = pid; };
        std::atomic<bool> done{false}, sent{false};
        std::thread stopper([&] {
            // Once the second block is in the file, kill it.
            while (!done) {
                if (count(readFile(dir + "/MyFile2.csv"), "\n,,") >= 2) {
                    kill(child.load(), SIGTERM);
                    sent = true;
                    return;
                }
                usleep(10 * 1000);
            }
        });
        RunResult r = run(program("ad_logger_3col"), o);
        done = true;
        stopper.join();
        EXPECT_TRUE(sent);
        EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
        EXPECT_EQ(r.status, 0);
        long long sweeps = 0;
        Log log = parseLog(readFile(dir + "/MyFile2.csv"));
        ASSERT_TRUE(wholeBlocksOfRightValues(log, kAdLogger3, 2, &sweeps));
        EXPECT_GE(log.blocks.size(), 2u);
        std::string report = readFile(dir + "/report.txt");
        long long taken = (resultsRead(report) - kReadingsBeforeRecording) / 2;
        EXPECT_GE(sweeps, taken - 1);
        EXPECT_LE(sweeps, taken);
    }
}

// The log cannot take a block: a file-size limit (SIGXFSZ at its default,
// and ignored) or a full file system. The block is cut back, the message
// names the reason, status 1; the file keeps every block before it whole.
void expectFailedAppendKeepingWholeBlocks(const RunResult &r, const std::string &dir, const Logger &lg,
                                          const std::string &reason, size_t atLeastBlocks)
{
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.out, "Cannot append to MyFile2.csv: " + reason + " \r\n" + kEndBanner))
        << lastBytes(r.out);
    long long sweeps = 0;
    Log log = parseLog(readFile(dir + "/MyFile2.csv"));
    ASSERT_TRUE(wholeBlocksOfRightValues(log, lg, 1, &sweeps));
    EXPECT_GE(log.blocks.size(), atLeastBlocks);
    EXPECT_EQ(sweeps, (long long)log.blocks.size() * lg.blockSweeps()) << "only full blocks";
}

TEST(LoggerEnds, FileSizeLimitAtEitherSigxfszDisposition)
{
    for (const Logger &lg : {kAdLogger, kAdLogger3}) {
        for (bool ignored : {false, true}) {
            SCOPED_TRACE(std::string(lg.name) + (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
            std::string dir = tempDir("ends-fsize");
            RunOptions o = onBench(dir, 1);
            o.rlimits = {{RLIMIT_FSIZE, lg.threeColumn ? 250000 : 17000}}; // 1.5 blocks
            o.ignoreSigxfsz = ignored;
            RunResult r = run(program(lg.name), o);
            expectFailedAppendKeepingWholeBlocks(r, dir, lg, "File too large", 1);
        }
    }
}

TEST(LoggerEnds, FullFileSystem)
{
    std::string dir = tempDir("ends-full");
    // A file system of 64 KiB: five one-channel blocks of ad_logger fit.
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    RunOptions o = onBench(dir, 1);
    o.env.pop_back(); // no report file: it would take space of its own
    RunResult r = run(program("ad_logger"), o);
    expectFailedAppendKeepingWholeBlocks(r, dir, kAdLogger, "No space left on device", 3);
}

// The converter stops 1500 sweeps into recording (2000 readings before
// recording, one channel). The program waits for it, saying "Time Out",
// and logs nothing it did not deliver: after three time-outs the file holds
// exactly the 1500 sweeps, and the display showed no reading after them.
TEST(LoggerEnds, ConverterThatStopsLogsNothingFalse)
{
    std::string dir = tempDir("ends-stop");
    RunOptions o = onBench(dir, 1, {"ADS1256_SIM_FAULT=drdy-stuck-after=3500"});
    o.ttyOutput = true;
    OutputCounter timeOuts{"Time Out ...\r\n"};
    o.interruptWhen = [&](const std::string &out) { return timeOuts(out) >= 3; };
    RunResult r = run(program("ad_logger"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(endsWith(r.out, kEndBanner));
    long long sweeps = 0;
    Log log = parseLog(readFile(dir + "/MyFile2.csv"));
    ASSERT_TRUE(wholeBlocksOfRightValues(log, kAdLogger, 1, &sweeps));
    EXPECT_EQ(sweeps, 1500);
    EXPECT_EQ(shownSweeps(r.out, kAdLogger, 1), 1500u);
    size_t firstTimeOut = r.out.find("Time Out");
    ASSERT_NE(firstTimeOut, std::string::npos);
    EXPECT_EQ(r.out.find(" mV ", firstTimeOut), std::string::npos) << "a reading shown after the stop";
}

// The converter stops for 1 s of its time (two rounds of the wait) and comes
// back: the recording resumes with right values and keeps every sweep.
TEST(LoggerEnds, ConverterThatComesBackResumesTheRecording)
{
    for (const Logger &lg : {kAdLogger, kAdLogger3}) {
        SCOPED_TRACE(lg.name);
        std::string dir = tempDir("ends-back");
        RunOptions o = onBench(dir, 1, {"ADS1256_SIM_FAULT=drdy-stuck-after=3500:1000"});
        o.ttyOutput = true;
        OutputCounter first{lastReadingLine(1, 1000)}, later{lastReadingLine(1, 10000)};
        o.interruptWhen = [&](const std::string &out) { return first(out) + later(out) >= 3000; };
        RunResult r = run(program(lg.name), o);
        EXPECT_EQ(count(r.out, "Time Out ...\r\n"), 2u);
        expectCleanEndKeepingEverySweep(r, dir, lg, 1);
    }
}

// A log whose last line was cut (a power loss, or SIGKILL mid-write): the
// next run starts its first block on a line of its own, and every old byte
// stays as it was.
TEST(LoggerEnds, CutLastLineIsNeverGluedOnto)
{
    const std::string old = "0,1.000000\n,,5\n3,10.00";
    std::string dir = tempDir("ends-cut");
    writeFile(dir + "/MyFile2.csv", old);
    RunOptions o = onBench(dir, 1);
    o.interruptSignal = SIGTERM;
    OutputCounter shown{lastReadingLine(1, 1000)};
    o.interruptWhen = [&](const std::string &out) { return shown(out) >= 1500; };
    RunResult r = run(program("ad_logger"), o);
    EXPECT_EQ(r.status, 0);
    std::string text = readFile(dir + "/MyFile2.csv");
    ASSERT_EQ(text.compare(0, old.size() + 1, old + "\n"), 0) << text.substr(0, 60);
    long long sweeps = 0;
    EXPECT_TRUE(wholeBlocksOfRightValues(parseLog(text.substr(old.size() + 1)), kAdLogger, 1, &sweeps));
    EXPECT_GE(sweeps, 1500);
}

// Two loggers appending to the same file at once: each one's blocks arrive
// whole and in order, none cut or mixed with the other's rows.
TEST(LoggerEnds, TwoLoggersOnOneFile)
{
    std::string dir = tempDir("ends-two");
    RunResult r2, r3;
    std::thread a([&] {
        RunOptions o = onBench(dir, 2);
        o.env.pop_back(); // one report file each would collide
        r2 = run(program("ad_logger"), o);
    });
    std::thread b([&] {
        RunOptions o = onBench(dir, 2);
        o.env.pop_back();
        OutputCounter first{lastReadingLine(2, 1000)}, later{lastReadingLine(2, 10000)};
        o.interruptWhen = [&](const std::string &out) { return first(out) + later(out) >= 25000; };
        r3 = run(program("ad_logger_3col"), o);
    });
    a.join();
    b.join();
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(r3.status, 0);
    EXPECT_TRUE(r3.interrupted);

    // Split the file into the two loggers' blocks by their row format.
    Log all = parseLog(readFile(dir + "/MyFile2.csv"));
    ASSERT_TRUE(all.endsWithTrailer) << all.tail;
    Log two, three;
    for (size_t b = 0; b < all.blocks.size(); b++) {
        const Block &block = all.blocks[b];
        size_t commas = count(block.rows.empty() ? "" : block.rows[0], ",");
        for (const auto &row : block.rows)
            ASSERT_EQ(count(row, ","), commas) << "block " << b << " mixes the two loggers' rows: '"
                                               << block.rows[0] << "' and '" << row << "'";
        (commas == 1 ? two : three).blocks.push_back(block);
    }
    long long sweeps2 = 0, sweeps3 = 0;
    EXPECT_TRUE(wholeBlocksOfRightValues(two, kAdLogger, 2, &sweeps2));
    EXPECT_TRUE(wholeBlocksOfRightValues(three, kAdLogger3, 2, &sweeps3));
    EXPECT_EQ(sweeps2, 99999);
    EXPECT_GE(sweeps3, 25000);
}

} // namespace
