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
#include <functional>
#include <ostream>
#include <tuple>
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
    const char* name;
    bool threeColumn;
    int blockSweeps() const { return threeColumn ? 10000 : 1000; }
};
const Logger kAdLogger{"ad_logger", false};
const Logger kAdLogger3{"ad_logger_3col", true};
const Logger kLoggers[] = {kAdLogger, kAdLogger3};

void PrintTo(const Logger& lg, std::ostream* os)
{
    *os << lg.name;
}

// The stop signals, each by its name.
struct StopSignal {
    int number;
    const char* name;
};
const StopSignal kStopSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

void PrintTo(const StopSignal& sig, std::ostream* os)
{
    *os << sig.name;
}

// `num` channels, calibration ended at the first prompt, the board's report
// in `dir`.
RunOptions onBench(const std::string& dir, int num, std::vector<std::string> extra = {})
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
size_t shownSweeps(const std::string& out, const Logger& lg, int num)
{
    size_t n = count(out, lastReadingLine(num, 1000));
    if (lg.threeColumn)
        n += count(out, lastReadingLine(num, 10000));
    return n;
}

// The log holds only whole blocks closed by their trailers (full ones, the
// last one possibly shorter), each row the right channel, sweep number and
// value, trailers growing. `sweeps` gets the number of sweeps in it.
::testing::AssertionResult wholeBlocksOfRightValues(const Log& log, const Logger& lg, int num,
                                                    long long* sweeps)
{
    if (!log.endsWithTrailer)
        return ::testing::AssertionFailure() << "cut after the last trailer: '" << log.tail << "'";
    const size_t full = (size_t)lg.blockSweeps() * num;
    long long sweep = 0;
    for (size_t b = 0; b < log.blocks.size(); b++) {
        const auto& rows = log.blocks[b].rows;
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
void expectCleanEndKeepingEverySweep(const RunResult& r, const std::string& dir, const Logger& lg, int num)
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
// The moment comes from the run's seed (ADS1256_TEST_SEED) and the case.
class LoggerEndsAtRandom : public ::testing::TestWithParam<std::tuple<Logger, StopSignal>> {};

TEST_P(LoggerEndsAtRandom, EachStopSignalAtARandomMomentKeepsEverySweep)
{
    const Logger& lg = std::get<0>(GetParam());
    const StopSignal& sig = std::get<1>(GetParam());
    const unsigned seed = testSeed();
    std::seed_seq seq{seed, (unsigned)lg.threeColumn, (unsigned)sig.number};
    std::mt19937 rng(seq);
    // Past the first block write (and into the third block of ad_logger).
    std::uniform_int_distribution<size_t> at(1, lg.threeColumn ? 12000 : 2500);
    const size_t when = at(rng);
    SCOPED_TRACE(std::string(lg.name) + " " + sig.name + " after " + std::to_string(when) +
                 " sweeps shown (ADS1256_TEST_SEED=" + std::to_string(seed) + ")");
    std::string dir = tempDir("ends-signal");
    RunOptions o = onBench(dir, 2);
    o.ttyOutput = true;
    o.interruptSignal = sig.number;
    OutputCounter first{lastReadingLine(2, 1000)}, later{lastReadingLine(2, 10000)};
    o.interruptWhen = [&](const std::string& out) { return first(out) + later(out) >= when; };
    RunResult r = run(program(lg.name), o);
    expectCleanEndKeepingEverySweep(r, dir, lg, 2);
}

INSTANTIATE_TEST_SUITE_P(LoggersAndSignals, LoggerEndsAtRandom,
                         ::testing::Combine(::testing::ValuesIn(kLoggers), ::testing::ValuesIn(kStopSignals)),
                         [](const ::testing::TestParamInfo<LoggerEndsAtRandom::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// MyFile2.csv in `dir` as a FIFO with a pipe buffer of 4096 bytes, read
// slowly by a thread of the test: once `after` bytes have come, `then` runs
// (once) and the reader pauses for 200 ms, so that the writer stays blocked
// in its write meanwhile. Reading ends when the writer closes the file after
// writing to it.
class SlowLogReader {
public:
    ::testing::AssertionResult open(const std::string& dir)
    {
        const std::string fifo = dir + "/MyFile2.csv";
        if (mkfifo(fifo.c_str(), 0666) != 0)
            return ::testing::AssertionFailure() << "mkfifo: " << strerror(errno);
        fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd_ < 0)
            return ::testing::AssertionFailure() << "open: " << strerror(errno);
        if (fcntl(fd_, F_SETPIPE_SZ, 4096) <= 0)
            return ::testing::AssertionFailure() << "F_SETPIPE_SZ: " << strerror(errno);
        return ::testing::AssertionSuccess();
    }

    void start(size_t after, std::function<void()> then)
    {
        thread_ = std::thread([this, after, then] {
            char buf[512];
            pollfd p{fd_, POLLIN, 0};
            while (poll(&p, 1, 60000) > 0) {
                ssize_t got = read(fd_, buf, sizeof buf);
                if (got > 0) {
                    received_.append(buf, static_cast<size_t>(got));
                    if (!fired_ && received_.size() >= after) {
                        then();
                        fired_ = true;
                        usleep(200 * 1000); // the program stays blocked in its write
                    }
                } else if (got == 0 && received_.empty()) {
                    usleep(1000); // only the start-up check has opened and closed it
                } else if (got == 0 || errno != EAGAIN) {
                    break; // the writer has closed the file
                }
            }
        });
    }

    // Everything the logger wrote, once it has closed the file.
    std::string finish()
    {
        thread_.join();
        ::close(fd_);
        fd_ = -1;
        return received_;
    }

    bool fired() const { return fired_; }

    ~SlowLogReader()
    {
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
    std::string received_;
    bool fired_ = false;
};

// MyFile2.csv is a FIFO with a small pipe buffer, read slowly: the block
// write is going on when the signal comes. The block must reach the reader
// whole, trailer included, before the program ends, whatever the signal.
class LoggerEndsDuringABlockWrite : public ::testing::TestWithParam<StopSignal> {};

TEST_P(LoggerEndsDuringABlockWrite, StopSignalWaitsForTheBlock)
{
    const int sig = GetParam().number;
    std::string dir = tempDir("ends-fifo");
    SlowLogReader reader;
    ASSERT_TRUE(reader.open(dir));
    std::atomic<pid_t> child{0};
    reader.start(1024, [&] { kill(child.load(), sig); });
    RunOptions o = onBench(dir, 1);
    o.onStart = [&](pid_t pid) { child = pid; };
    RunResult r = run(program("ad_logger"), o);
    std::string received = reader.finish();

    EXPECT_TRUE(reader.fired());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(endsWith(r.out, kEndBanner));
    EXPECT_GT(received.size(), 4096u + 1024u) << "the block was larger than what the pipe held at the signal";
    Log log = parseLog(received);
    long long sweeps = 0;
    EXPECT_TRUE(wholeBlocksOfRightValues(log, kAdLogger, 1, &sweeps));
    EXPECT_EQ(sweeps, 1000) << "the block in the write, and no sweep after it";
}

INSTANTIATE_TEST_SUITE_P(Signals, LoggerEndsDuringABlockWrite, ::testing::ValuesIn(kStopSignals),
                         [](const ::testing::TestParamInfo<StopSignal>& info) { return info.param.name; });

// Ctrl-C, then the terminal closes while the handler is still appending the
// last sweeps (SIGINT, then SIGHUP): the second signal waits, and the
// sweeps go to the log once. The three-column logger with one channel has
// no block of its own to write in the first 10000 sweeps, so everything the
// FIFO receives is the handler's.
TEST(LoggerEnds, SecondStopSignalDuringTheHandlersAppendAppendsNothingTwice)
{
    std::string dir = tempDir("ends-twice");
    SlowLogReader reader;
    ASSERT_TRUE(reader.open(dir));
    std::atomic<pid_t> child{0};
    reader.start(1024, [&] { kill(child.load(), SIGHUP); });
    RunOptions o = onBench(dir, 1);
    o.onStart = [&](pid_t pid) { child = pid; };
    o.interruptSignal = SIGINT;
    OutputCounter shown{lastReadingLine(1, 1000)};
    o.interruptWhen = [&](const std::string& out) { return shown(out) >= 2000; };
    RunResult r = run(program("ad_logger_3col"), o);
    std::string received = reader.finish();

    EXPECT_TRUE(r.interrupted);
    EXPECT_TRUE(reader.fired());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(endsWith(r.out, kEndBanner));
    EXPECT_EQ(count(r.out, kEndBanner), 1u) << "the handler ran twice";
    EXPECT_GT(received.size(), 4096u + 1024u) << "the block was larger than what the pipe held at SIGHUP";
    Log log = parseLog(received);
    long long sweeps = 0;
    EXPECT_TRUE(wholeBlocksOfRightValues(log, kAdLogger3, 1, &sweeps)) << received.substr(0, 200);
    EXPECT_EQ(log.blocks.size(), 1u);
    EXPECT_GE(sweeps, 2000);
}

// The display goes away (`| head`): the recording goes on unharmed. ad_logger
// runs to its normal end; the three-column logger is then stopped by kill.
TEST(LoggerEnds, DisplayThatGoesAwayDoesNotStopTheRecording)
{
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

TEST(LoggerEnds, DisplayThatGoesAwayThenSigtermKeepsEverySweep)
{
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

// The log cannot take a block: a file-size limit (SIGXFSZ at its default,
// and ignored) or a full file system. The block is cut back, the message
// names the reason, status 1; the file keeps every block before it whole.
void expectFailedAppendKeepingWholeBlocks(const RunResult& r, const std::string& dir, const Logger& lg,
                                          const std::string& reason, size_t atLeastBlocks)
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

class LoggerEndsAtTheSizeLimit : public ::testing::TestWithParam<std::tuple<Logger, bool>> {};

TEST_P(LoggerEndsAtTheSizeLimit, FileSizeLimitAtEitherSigxfszDisposition)
{
    const Logger& lg = std::get<0>(GetParam());
    const bool ignored = std::get<1>(GetParam());
    std::string dir = tempDir("ends-fsize");
    RunOptions o = onBench(dir, 1);
    o.rlimits = {{RLIMIT_FSIZE, lg.threeColumn ? 250000 : 17000}}; // 1.5 blocks
    o.ignoreSigxfsz = ignored;
    RunResult r = run(program(lg.name), o);
    expectFailedAppendKeepingWholeBlocks(r, dir, lg, "File too large", 1);
}

INSTANTIATE_TEST_SUITE_P(LoggersAndDispositions, LoggerEndsAtTheSizeLimit,
                         ::testing::Combine(::testing::ValuesIn(kLoggers), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<LoggerEndsAtTheSizeLimit::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_SIGXFSZ_ignored" : "_SIGXFSZ_default");
                         });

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
    o.interruptWhen = [&](const std::string& out) { return timeOuts(out) >= 3; };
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
class LoggerEndsEach : public ::testing::TestWithParam<Logger> {};

TEST_P(LoggerEndsEach, ConverterThatComesBackResumesTheRecording)
{
    const Logger& lg = GetParam();
    std::string dir = tempDir("ends-back");
    RunOptions o = onBench(dir, 1, {"ADS1256_SIM_FAULT=drdy-stuck-after=3500:1000"});
    o.ttyOutput = true;
    OutputCounter first{lastReadingLine(1, 1000)}, later{lastReadingLine(1, 10000)};
    o.interruptWhen = [&](const std::string& out) { return first(out) + later(out) >= 3000; };
    RunResult r = run(program(lg.name), o);
    EXPECT_EQ(count(r.out, "Time Out ...\r\n"), 2u);
    expectCleanEndKeepingEverySweep(r, dir, lg, 1);
}

INSTANTIATE_TEST_SUITE_P(Loggers, LoggerEndsEach, ::testing::ValuesIn(kLoggers),
                         [](const ::testing::TestParamInfo<Logger>& info) {
                             return std::string(info.param.name);
                         });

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
    o.interruptWhen = [&](const std::string& out) { return shown(out) >= 1500; };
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
        o.interruptWhen = [&](const std::string& out) { return first(out) + later(out) >= 25000; };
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
        const Block& block = all.blocks[b];
        size_t commas = count(block.rows.empty() ? "" : block.rows[0], ",");
        for (const auto& row : block.rows)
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
