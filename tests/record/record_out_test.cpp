// SPDX-License-Identifier: GPL-3.0-or-later
// Where ad_record's recording goes and how it ends: the output opened once
// (a renamed file, a named pipe, a socket, closed standard streams), the
// binary header, the summary against what is in the file, stops that come
// while the output stalls (a reader, a lock, a stopped terminal), one
// recording's settings per CSV file, and the start time. In real time where
// the fault is one of real time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "board_trace.h"
#include "record_files.h"
#include "run_program.h"

using namespace testsupport;

namespace {

const std::string kInputs = "ADS1256_SIM_INPUTS=AIN0=0.5,AIN1=0.25,AIN2=-0.0123,AIN3=0.04,AIN7=1.2";

double monotonicS()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The summary line: sweeps in the output, lost, and those that could not be
// written (0 when the line does not mention them).
struct Summary {
    unsigned long long sweeps = 0, lost = 0, unwritten = 0;
    bool found = false;
};
Summary summaryOf(const std::string& err)
{
    Summary s;
    const size_t at = err.rfind("ad_record: ");
    if (at == std::string::npos)
        return s;
    double secs, rate;
    s.found = sscanf(err.c_str() + at, "ad_record: %llu sweeps in %lf s, %lf readings/s, lost %llu",
                     &s.sweeps, &secs, &rate, &s.lost) == 4;
    // Only within the summary's own line: an emulation may say more after it.
    const size_t end = err.find('\n', at);
    const size_t more = err.find("; ", at);
    if (more != std::string::npos && more < end)
        s.found &= sscanf(err.c_str() + more, "; %llu sweeps could not be written", &s.unwritten) == 1;
    return s;
}

// The rows of a CSV text (lines that start with a digit), split at commas.
std::vector<std::vector<std::string>> rowsOf(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines(text)) {
        if (line.empty() || line[0] < '0' || line[0] > '9')
            continue;
        std::vector<std::string> cells;
        size_t from = 0;
        for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1)
            cells.push_back(line.substr(from, comma - from));
        cells.push_back(line.substr(from));
        rows.push_back(cells);
    }
    return rows;
}

// Runs ad_record through the shell with `redirect` on its command line
// ("2>&-", ">>file"): the standard streams as a user's shell leaves them.
RunResult runRedirected(const std::string& redirect, RunOptions o)
{
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + redirect, program("ad_record")};
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.args = args;
    return run("/bin/sh", o);
}

bool emulatedTarget()
{
    const char* e = getenv("TEST_PROGRAM_EMULATOR");
    return e && *e;
}

// The binary header's fields at their offsets.
struct BinaryHeader {
    uint32_t flags = 0;
    int64_t start = 0;
    std::string zero;
};
BinaryHeader headerOf(const std::string& data)
{
    BinaryHeader h;
    if (data.size() < 64)
        return h;
    memcpy(&h.flags, data.data() + 36, 4);
    memcpy(&h.start, data.data() + 48, 8);
    h.zero = data.substr(56, 8);
    return h;
}

} // namespace

// Each flag where the header says it is, and the start the instant of
// sweep 0 on the board's wall clock (virtual: 1766336400 s at the board's
// time 0, sweep 0 a few milliseconds after).
class RecordOutBinaryFlags : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(RecordOutBinaryFlags, HeaderSaysWhatRan)
{
    const auto [buffer, calibration] = GetParam();
    std::string dir = tempDir("rec-out-flags");
    RunOptions o = simulated({kInputs});
    o.env[0] = "ADS1256_SIM_TIME=virtual:1766336400";
    o.args = {"-i", "0,1", "-n", "3", "-f", "binary", "-o", dir + "/r.bin"};
    if (buffer)
        o.args.push_back("--buffer");
    if (!calibration)
        o.args.push_back("--no-calibration");
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = readFile(dir + "/r.bin");
    ASSERT_EQ(data.size(), 64u + 3 * 16);
    const BinaryHeader h = headerOf(data);
    EXPECT_EQ(h.flags, (buffer ? 1u : 0u) | (calibration ? 2u : 0u));
    EXPECT_EQ(h.zero, std::string(8, '\0'));
    EXPECT_GT(h.start, 1766336400LL * 1000000000);
    EXPECT_LT(h.start, 1766336402LL * 1000000000);
    int64_t first;
    memcpy(&first, data.data() + 64, 8);
    EXPECT_EQ(first, 0); // times count from sweep 0
}

INSTANTIATE_TEST_SUITE_P(Table, RecordOutBinaryFlags,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// CSV: the start in microseconds, and --unix-time's column is that start
// plus time_s on every row.
TEST(RecordOut, StartAndUnixTimeColumn)
{
    std::string dir = tempDir("rec-out-time");
    RunOptions o = simulated({kInputs});
    o.env[0] = "ADS1256_SIM_TIME=virtual:1766336400";
    o.args = {"-i", "0", "-r", "100", "-n", "20", "--unix-time", "-o", dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(dir + "/r.csv");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\n# start 2025-12-21T17:00:0(\\d)\\.(\\d{6})Z\n")))
        << text;
    const int64_t startUs = 1766336400LL * 1000000 + std::stoll(m[1]) * 1000000 + std::stoll(m[2]);
    EXPECT_NE(text.find("\nsweep,time_s,unix_time_s,AIN0-AINCOM_V\n"), std::string::npos) << text;
    const auto rows = rowsOf(text);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0][1], "0.000000");
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u);
        const size_t dot = row[2].find('.');
        ASSERT_EQ(row[2].size() - dot, 7u) << row[2];
        const int64_t unixUs =
            std::stoll(row[2].substr(0, dot)) * 1000000 + std::stoll(row[2].substr(dot + 1));
        const int64_t sinceUs = std::llround(std::stod(row[1]) * 1e6);
        EXPECT_LE(std::llabs(unixUs - (startUs + sinceUs)), 1) << row[1] << " " << row[2];
    }
}

// A host that falls behind in a binary recording: one record per lost
// conversion, all of its codes INT32_MIN, so that record k is still
// conversion k; their number is the summary's.
TEST(RecordOut, BinaryGapIsOneRecordPerLostConversion)
{
    std::string dir = tempDir("rec-out-bingap");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", kInputs};
    o.args = {"-i", "0", "-r", "1000", "-d", "0.6", "-f", "binary", "-o", dir + "/r.bin"};
    o.onStart = [](pid_t pid) {
        usleep(250000);
        kill(pid, SIGSTOP);
        usleep(100000);
        kill(pid, SIGCONT);
    };
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    ASSERT_GE(s.lost, 60u) << r.err;
    const std::string data = readFile(dir + "/r.bin");
    ASSERT_EQ((data.size() - 64) % 12, 0u);
    const size_t records = (data.size() - 64) / 12;
    EXPECT_EQ(records, s.sweeps + s.lost);
    uint64_t marked = 0;
    int64_t last = -1;
    for (size_t k = 0; k < records; ++k) {
        int64_t t;
        int32_t c;
        memcpy(&t, data.data() + 64 + k * 12, 8);
        memcpy(&c, data.data() + 64 + k * 12 + 8, 4);
        marked += c == INT32_MIN;
        EXPECT_GT(t, last) << "record " << k;
        last = t;
    }
    EXPECT_EQ(marked, s.lost);
}

// A block that fails, then a small last one that would fit: it stays out,
// so that the file has no hole (about 1 MB per second of recording here,
// the limit between the second block's end and the third's).
TEST(RecordOut, NothingAfterAFailedBlock)
{
    std::string dir = tempDir("rec-out-hole");
    RunOptions o = simulated({kInputs});
    o.args = {"-i", "0", "-r", "30000", "-d", "3.05", "-o", dir + "/r.csv"};
    o.rlimits = {{RLIMIT_FSIZE, 2500000}};
    o.ignoreSigxfsz = true;
    RunResult r = run(program("ad_record"), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    const auto rows = rowsOf(readFile(dir + "/r.csv"));
    ASSERT_GE(rows.size(), 60000u);
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i][0], std::to_string(i)) << "a hole after row " << i;
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(s.sweeps, rows.size());
    EXPECT_GT(s.unwritten, 0u);
}

// A reader that stops reading a named pipe: a stop signal still ends the
// run within a second, the rows that went through are whole, the summary
// counts them and says how many could not be written, status 1.
TEST(RecordOut, StopWhileTheReaderStalls)
{
    std::string dir = tempDir("rec-out-stall");
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", kInputs};
    o.args = {"-i", "0", "-r", "1000", "-o", fifo};
    o.timeoutSec = 30;
    std::string got;
    double signalledAt = 0;
    int fd = -1;
    o.onStart = [&](pid_t pid) {
        // The reader opens the pipe, takes a little, and stalls.
        fd = open(fifo.c_str(), O_RDONLY);
        fcntl(fd, F_SETPIPE_SZ, 4096);
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, (size_t)n);
        usleep(2500000); // two more blocks due meanwhile
        signalledAt = monotonicS();
        kill(pid, SIGTERM);
    };
    RunResult r = run(program("ad_record"), o);
    const double endedAt = monotonicS();
    ASSERT_GE(fd, 0);
    // Only now the rest: what went through before the program ended.
    char b[65536];
    for (ssize_t k; (k = read(fd, b, sizeof b)) > 0;)
        got.append(b, (size_t)k);
    close(fd);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_LT(endedAt - signalledAt, 1.0);
    EXPECT_EQ(r.status, 1) << r.err;
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_GT(s.unwritten, 1000u) << r.err;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), '\n') << lastBytes(got);
    const auto rows = rowsOf(got);
    EXPECT_EQ(rows.size(), s.sweeps);
    // Whole rows in order (a sweep number skips conversions lost in real
    // time, each gap marked).
    long long last = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 3u) << i;
        ASSERT_GT(std::stoll(rows[i][0]), last) << i;
        last = std::stoll(rows[i][0]);
    }
}

// With standard error closed, the board's messages never reach the
// recording on standard output: the binary header stays at byte 0.
TEST(RecordOut, ClosedStandardErrorKeepsTheDataClean)
{
    if (emulatedTarget())
        GTEST_SKIP() << "the shell is the build machine's";
    RunOptions o = simulated({kInputs});
    o.args = {"-i", "0", "-n", "5", "-f", "binary", "-o", "-"};
    RunResult r = runRedirected("2>&-", o);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 64u + 5 * 12) << r.out;
    EXPECT_EQ(r.out.substr(0, 8), "ADS1256R");
    // Into a file: it must not become descriptor 2, and then standard
    // output.
    std::string dir = tempDir("rec-out-closed-err");
    o.args = {"-i", "0", "-n", "5", "-f", "binary", "-o", dir + "/r.bin"};
    RunResult toFile = runRedirected("2>&-", o);
    ASSERT_EQ(toFile.status, 0);
    const std::string data = readFile(dir + "/r.bin");
    ASSERT_EQ(data.size(), 64u + 5 * 12) << data;
    EXPECT_EQ(data.substr(0, 8), "ADS1256R");
}

// Standard output closed, the recording into a file: the file is not
// standard output's descriptor, so that the board's messages stay out of
// it; with -o - there is nothing to write to.
TEST(RecordOut, ClosedStandardOutput)
{
    if (emulatedTarget())
        GTEST_SKIP() << "the shell is the build machine's";
    std::string dir = tempDir("rec-out-closed-out");
    RunOptions o = simulated({kInputs});
    o.args = {"-i", "0", "-n", "5", "-o", dir + "/r.csv"};
    RunResult r = runRedirected(">&-", o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(dir + "/r.csv");
    EXPECT_EQ(text.rfind("# ad_record ", 0), 0u) << text;
    EXPECT_EQ(text.find("bcm2835"), std::string::npos) << text;
    EXPECT_EQ(rowsOf(text).size(), 5u);
    o.args = {"-n", "5", "-o", "-"};
    RunResult dash = runRedirected(">&-", o);
    EXPECT_EQ(dash.status, 1);
    EXPECT_NE(dash.err.find("ad_record: standard output is closed\n"), std::string::npos) << dash.err;
}

// Standard output appended to a file that holds something: a binary
// recording refuses it before the board is touched, the file unchanged.
TEST(RecordOut, BinaryRefusesANonEmptyStandardOutput)
{
    if (emulatedTarget())
        GTEST_SKIP() << "the shell is the build machine's";
    std::string dir = tempDir("rec-out-append-bin");
    writeFile(dir + "/old.bin", "something");
    RunOptions o = simulated({kInputs, "ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.args = {"-n", "5", "-f", "binary", "-o", "-"};
    RunResult r = runRedirected(">>'" + dir + "/old.bin'", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("ad_record: standard output is not empty: a binary recording starts a file of its own"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(dir + "/old.bin"), "something");
    EXPECT_EQ(readFile(dir + "/trace.txt").find("bcm2835_init"), std::string::npos);
}

// Standard output a socket, as systemd's journal gives it: the rows go
// through it.
TEST(RecordOut, StandardOutputMayBeASocket)
{
    if (emulatedTarget())
        GTEST_SKIP() << "the shell is the build machine's";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    RunOptions o = simulated({kInputs});
    o.args = {"-i", "3", "-n", "5", "-o", "-"};
    // The child gets the socket's far end as standard output and no copy of
    // this end.
    RunResult r = runRedirected(">&" + std::to_string(sv[1]) + " " + std::to_string(sv[0]) + ">&- " +
                                    std::to_string(sv[1]) + ">&-",
                                o);
    close(sv[1]);
    std::string got;
    char b[4096];
    for (ssize_t k; (k = read(sv[0], b, sizeof b)) > 0;)
        got.append(b, (size_t)k);
    close(sv[0]);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rowsOf(got).size(), 5u) << got;
}

// EPIPE: the reader of standard output goes away, the run ends at once
// with a message (no --count or --duration would end it).
TEST(RecordOut, ReaderGoneEndsTheRun)
{
    RunOptions o = simulated({kInputs});
    o.args = {"-i", "0", "-r", "30000", "-o", "-"};
    o.closeOutputAfter = 1;
    o.timeoutSec = 60;
    RunResult r = run(program("ad_record"), o);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ad_record: cannot append to standard output: Broken pipe\n"), std::string::npos)
        << r.err;
}

// A named pipe is opened once: its reader gets the header and every row,
// and end of file only at the end.
TEST(RecordOut, NamedPipeIsOpenedOnce)
{
    std::string dir = tempDir("rec-out-fifo");
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
        int fd = open(fifo.c_str(), O_RDONLY);
        char b[4096];
        for (ssize_t k; fd >= 0 && (k = read(fd, b, sizeof b)) > 0;)
            got.append(b, (size_t)k);
        if (fd >= 0)
            close(fd);
    });
    RunOptions o = simulated({kInputs});
    o.args = {"-i", "0", "-n", "2500", "-o", fifo};
    RunResult r = run(program("ad_record"), o);
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got.rfind("# ad_record ", 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(rowsOf(got).size(), 2500u);
}

// Waiting for a named pipe's reader: a stop ends the wait, the board never
// touched.
TEST(RecordOut, StopWhileANamedPipeWaits)
{
    std::string dir = tempDir("rec-out-fifo-wait");
    const std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunOptions o = simulated({kInputs, "ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.args = {"-o", fifo};
    o.timeoutSec = 30;
    o.onStart = [](pid_t pid) {
        usleep(300000);
        kill(pid, SIGINT);
    };
    RunResult r = run(program("ad_record"), o);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ad_record: 0 sweeps"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir + "/trace.txt").find("bcm2835_init"), std::string::npos);
}

// A file renamed while it is recorded into keeps receiving the recording:
// nothing appears under the old name.
TEST(RecordOut, RenamedFileKeepsTheRecording)
{
    std::string dir = tempDir("rec-out-rename");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", kInputs};
    o.args = {"-i", "0", "-r", "1000", "-d", "2.5", "-o", dir + "/r.csv"};
    o.onStart = [&](pid_t) {
        for (int ms = 0; ms < 20000 && readFile(dir + "/r.csv").empty(); ++ms)
            usleep(1000);
        rename((dir + "/r.csv").c_str(), (dir + "/moved.csv").c_str());
    };
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    EXPECT_NE(stat((dir + "/r.csv").c_str(), &st), 0) << readFile(dir + "/r.csv").substr(0, 300);
    const std::string text = readFile(dir + "/moved.csv");
    EXPECT_EQ(count(text, "sweep,time_s"), 1u);
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(rowsOf(text).size(), s.sweeps);
    // The whole run's conversions, read or counted lost, went to the moved
    // file (a loaded host or an emulator may lose some in real time).
    EXPECT_GE(s.sweeps + s.lost, 2000u) << r.err;
    EXPECT_GT(s.sweeps, 0u);
}

// --duration bounds the run by the wall clock with a converter that stops
// delivering.
TEST(RecordOut, DurationEndsARunWithAStoppedConverter)
{
    std::string dir = tempDir("rec-out-dead");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", kInputs, "ADS1256_SIM_FAULT=drdy-stuck-after=50"};
    o.args = {"-i", "0,1", "-r", "1000", "-d", "1.5", "-o", dir + "/r.csv"};
    o.timeoutSec = 20;
    const double before = monotonicS();
    RunResult r = run(program("ad_record"), o);
    const double took = monotonicS() - before;
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 1.5 + 1.0);
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(rowsOf(readFile(dir + "/r.csv")).size(), s.sweeps);
}

// One recording's settings per CSV file: a run of the same settings appends
// (its comment lines, no second column line), a run of other settings or
// columns is refused with the difference named, the file untouched and the
// board never started.
struct Append {
    const char* name;
    std::vector<std::string> args; // the second run's, beside -n 3 -o file
    const char* said;              // "" for an append
};
// Named in the test list by its case, not by its bytes.
void PrintTo(const Append& c, std::ostream* os)
{
    *os << c.name;
}
class RecordOutAppend : public ::testing::TestWithParam<Append> {};

TEST_P(RecordOutAppend, OneSettingPerFile)
{
    std::string dir = tempDir("rec-out-append");
    const std::string path = dir + "/r.csv";
    RunOptions o = simulated({kInputs});
    o.args = {"-i", "0,1", "-r", "1000", "-n", "3", "-o", path};
    ASSERT_EQ(run(program("ad_record"), o).status, 0);
    const std::string first = readFile(path);
    o.env.push_back("ADS1256_SIM_TRACE=" + dir + "/trace.txt");
    o.args = {"-n", "3", "-o", path};
    o.args.insert(o.args.end(), GetParam().args.begin(), GetParam().args.end());
    RunResult r = run(program("ad_record"), o);
    const std::string both = readFile(path);
    if (*GetParam().said == '\0') {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(both.compare(0, first.size(), first), 0);
        EXPECT_EQ(count(both, "\nsweep,time_s,"), 1u) << both;
        EXPECT_EQ(count(both, "\n# start "), 2u) << both;
        EXPECT_EQ(rowsOf(both).size(), 6u) << both;
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("ad_record: ") + path + " " + GetParam().said), std::string::npos)
        << r.err;
    EXPECT_EQ(both, first);
    EXPECT_EQ(readFile(dir + "/trace.txt").find("bcm2835_init"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordOutAppend,
    ::testing::Values(
        Append{"SameSettings", {"-i", "0,1", "-r", "1000"}, ""},
        Append{
            "OtherRate",
            {"-i", "0,1", "-r", "100"},
            "was recorded with rate 1000 SPS, this run has rate 100 SPS: a CSV file holds recordings of one "
            "setting"},
        Append{"OtherInputs",
               {"-i", "0", "-r", "1000"},
               "was recorded with inputs AIN0-AINCOM,AIN1-AINCOM, this run has inputs AIN0-AINCOM"},
        Append{"OtherColumns",
               {"-i", "0,1", "-r", "1000", "--unix-time"},
               "has the columns sweep,time_s,AIN0-AINCOM_V,AIN1-AINCOM_V, this run "
               "sweep,time_s,unix_time_s,AIN0-AINCOM_V,AIN1-AINCOM_V"}),
    [](const ::testing::TestParamInfo<Append>& i) { return std::string(i.param.name); });

// A CSV file that is no recording of ad_record is not appended to.
TEST(RecordOut, ForeignCsvIsRefused)
{
    std::string dir = tempDir("rec-out-foreign");
    writeFile(dir + "/data.csv", "a,b\n1,2\n");
    RunOptions o = simulated({kInputs});
    o.args = {"-n", "3", "-o", dir + "/data.csv"};
    RunResult r = run(program("ad_record"), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("data.csv is not a recording of ad_record"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir + "/data.csv"), "a,b\n1,2\n");
}

// Two runs started in the same second with ad_record's own names: two
// files (the board's wall clock stands still at its start here).
TEST(RecordOut, DefaultNamesAreUnique)
{
    std::string dir = tempDir("rec-out-names");
    RunOptions o = simulated({kInputs});
    o.env[0] = "ADS1256_SIM_TIME=virtual:1766336400";
    o.args = {"-n", "3"};
    o.workdir = dir;
    ASSERT_EQ(run(program("ad_record"), o).status, 0);
    RunResult second = run(program("ad_record"), o);
    ASSERT_EQ(second.status, 0) << second.err;
    const std::string a = readFile(dir + "/ad_record-20251221T170000Z.csv");
    const std::string b = readFile(dir + "/ad_record-20251221T170000Z-2.csv");
    EXPECT_EQ(rowsOf(a).size(), 3u);
    EXPECT_EQ(rowsOf(b).size(), 3u);
    EXPECT_EQ(count(a, "# start "), 1u);
}

// The status line on a 40-column terminal: every update fits the width (a
// wrapped line would stack a line per update) and shows the elapsed time
// and the output's size.
TEST(RecordOut, StatusLineFitsTheTerminal)
{
    if (emulatedTarget())
        GTEST_SKIP() << "the shell is the build machine's";
    std::string dir = tempDir("rec-out-status");
    RunOptions o = simulated({kInputs});
    o.ttyOutput = true;
    o.args = {"-i", "0", "-r", "1000", "-d", "3", "-o", dir + "/r.csv"};
    // Standard error on the terminal too, 40 columns wide.
    std::vector<std::string> args = {"-c", "stty -F /proc/self/fd/1 cols 40 && exec \"$0\" \"$@\" 2>&1",
                                     program("ad_record")};
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.args = args;
    RunResult r = run("/bin/sh", o);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> shown;
    size_t from = 0;
    for (size_t cr; (cr = r.out.find('\r', from)) != std::string::npos; from = cr + 1) {
        const size_t end = r.out.find("\33[K", cr);
        if (end != std::string::npos && end < r.out.find('\r', cr + 1))
            shown.push_back(r.out.substr(cr + 1, end - cr - 1));
    }
    ASSERT_GE(shown.size(), 4u) << r.out;
    for (const std::string& line : shown)
        EXPECT_LE(line.size(), 39u) << line;
    EXPECT_EQ(shown.back().rfind("0:00:03 ", 0), 0u) << shown.back();
    EXPECT_NE(shown.back().find(" kB"), std::string::npos) << shown.back();
}

// --realtime without the right to it: the reason and the remedy, status 1,
// before the board is touched and with no file left behind. (Root's
// CAP_SYS_NICE taken away by setpriv, RLIMIT_RTPRIO 0.)
TEST(RecordOut, RealtimeNotPermittedSaysWhy)
{
    if (emulatedTarget())
        GTEST_SKIP() << "setpriv is the build machine's";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv (util-linux)";
    std::string dir = tempDir("rec-out-rt");
    RunOptions o = simulated({kInputs, "ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.rlimits = {{RLIMIT_RTPRIO, 0}};
    o.args = {"--bounding-set=-sys_nice",
              "--inh-caps=-sys_nice",
              program("ad_record"),
              "--realtime",
              "-n",
              "5",
              "-o",
              dir + "/r.csv"};
    RunResult r = run("/usr/bin/setpriv", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("ad_record: --realtime: SCHED_FIFO 40 not permitted (Operation not permitted): it needs "
                   "CAP_SYS_NICE or an RLIMIT_RTPRIO of 40"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(dir + "/trace.txt").find("bcm2835_init"), std::string::npos);
    EXPECT_NE(access((dir + "/r.csv").c_str(), F_OK), 0);
    // With the right (root here), the same run records.
    if (geteuid() == 0) {
        o.args = {"--realtime", "-n", "5", "-o", dir + "/r.csv"};
        RunResult permitted = run(program("ad_record"), o);
        EXPECT_EQ(permitted.status, 0) << permitted.err;
        EXPECT_EQ(rowsOf(readFile(dir + "/r.csv")).size(), 5u);
    }
}

// A stop signal ends a run within a second also when the converter has
// stopped delivering (one input, read continuously).
TEST(RecordOut, StopWithAStoppedConverter)
{
    std::string dir = tempDir("rec-out-dead-stop");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", kInputs, "ADS1256_SIM_FAULT=drdy-stuck-after=50"};
    o.args = {"-i", "0", "-r", "1000", "-o", dir + "/r.csv"};
    o.timeoutSec = 30;
    double signalledAt = 0;
    o.onStart = [&](pid_t pid) {
        usleep(1500000);
        signalledAt = monotonicS();
        kill(pid, SIGTERM);
    };
    RunResult r = run(program("ad_record"), o);
    const double endedAt = monotonicS();
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(endedAt - signalledAt, 1.0);
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_EQ(rowsOf(readFile(dir + "/r.csv")).size(), s.sweeps);
}

// Another process holds the file's lock (a second program appending to it,
// or a backup tool): the blocks wait for it while recording goes on, and a
// stop still ends the run within a second. The blocks in the file before the
// lock stay whole, the summary counts them and says how many could not be
// written, status 1.
TEST(RecordOut, StopWhileAnotherProcessHoldsTheLock)
{
    std::string dir = tempDir("rec-out-lock");
    const std::string path = dir + "/r.csv";
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", kInputs};
    o.args = {"-i", "0", "-r", "1000", "-o", path};
    o.timeoutSec = 30;
    pid_t locker = -1;
    char locked = 0;
    double signalledAt = 0;
    o.onStart = [&](pid_t pid) {
        for (int ms = 0; ms < 20000 && rowsOf(readFile(path)).empty(); ++ms)
            usleep(1000);
        // A process of its own: this one's lock would go away with any
        // descriptor of the file it closes (readFile's).
        int ready[2];
        if (pipe(ready) != 0)
            return;
        locker = fork();
        if (locker == 0) {
            const int fd = open(path.c_str(), O_RDWR);
            struct flock l;
            memset(&l, 0, sizeof l);
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            const char got = fd >= 0 && fcntl(fd, F_SETLKW, &l) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &got, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        (void)!read(ready[0], &locked, 1);
        close(ready[0]);
        usleep(2500000); // two more blocks due meanwhile
        signalledAt = monotonicS();
        kill(pid, SIGTERM);
    };
    RunResult r = run(program("ad_record"), o);
    const double endedAt = monotonicS();
    const std::string text = readFile(path);
    if (locker > 0) {
        kill(locker, SIGKILL);
        waitpid(locker, nullptr, 0);
    }
    ASSERT_EQ(locked, 'y');
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_LT(endedAt - signalledAt, 1.0);
    EXPECT_EQ(r.status, 1) << r.err;
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_GT(s.unwritten, 1000u) << r.err;
    const auto rows = rowsOf(text);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.size(), s.sweeps);
    EXPECT_EQ(text.back(), '\n') << lastBytes(text);
    for (size_t i = 1; i < rows.size(); ++i)
        ASSERT_GT(std::stoll(rows[i][0]), std::stoll(rows[i - 1][0])) << i;
}

namespace {

// Stops the output of the terminal process pid writes to (Ctrl-S does the
// same), through a description of its own; -1 when it has none. Closing it
// leaves the terminal as it is.
int stopTerminalOf(pid_t pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    int t = -1;
    for (dirent* e; d && t < 0 && (e = readdir(d));) {
        if (e->d_name[0] == '.')
            continue;
        t = open((fds + "/" + e->d_name).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (t >= 0 && (!isatty(t) || tcflow(t, TCOOFF) != 0)) {
            close(t);
            t = -1;
        }
    }
    if (d)
        closedir(d);
    return t;
}

} // namespace

// Standard output a terminal whose output is stopped (Ctrl-S): a stop ends
// the run within a second; what went through is whole rows, as many as the
// summary says, the rest said not written, status 1.
TEST(RecordOut, StopWhileTheTerminalIsStopped)
{
    if (emulatedTarget())
        GTEST_SKIP() << "the terminal is the build machine's";
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", kInputs};
    o.ttyOutput = true;
    o.args = {"-i", "0", "-r", "1000", "-o", "-"};
    o.timeoutSec = 30;
    double signalledAt = 0;
    bool stopped = false;
    std::thread operatorAt;
    o.onStart = [&](pid_t pid) {
        // From a thread: the terminal is read meanwhile, by the run.
        operatorAt = std::thread([&, pid] {
            usleep(1600000); // the first block through
            const int t = stopTerminalOf(pid);
            stopped = t >= 0;
            usleep(2000000);
            signalledAt = monotonicS();
            kill(pid, SIGTERM);
            if (t >= 0)
                close(t);
        });
    };
    RunResult r = run(program("ad_record"), o);
    const double endedAt = monotonicS();
    operatorAt.join();
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_LT(endedAt - signalledAt, 1.0);
    EXPECT_EQ(r.status, 1) << r.err;
    const Summary s = summaryOf(r.err);
    ASSERT_TRUE(s.found) << r.err;
    EXPECT_GT(s.unwritten, 1000u) << r.err;
    const auto rows = rowsOf(r.out);
    EXPECT_EQ(rows.size(), s.sweeps);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n') << lastBytes(r.out);
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].size(), 3u) << i;
}

// The status line on a terminal whose output is stopped: the recording goes
// on into its file and a stop ends the run within a second, every sweep in
// the file (status 0). The summary waits for the terminal a little: resumed
// (Ctrl-Q) soon after the stop, it shows there and counts the file's rows.
class RecordOutStoppedStatusTerminal : public ::testing::TestWithParam<bool> {};

TEST_P(RecordOutStoppedStatusTerminal, NeitherRecordingNorEndWaits)
{
    if (emulatedTarget())
        GTEST_SKIP() << "the shell is the build machine's";
    const bool resumed = GetParam();
    std::string dir = tempDir("rec-out-status-stopped");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", kInputs};
    o.ttyOutput = true;
    o.timeoutSec = 30;
    // Standard error on the terminal, standard output away.
    o.args = {"-c",
              "exec \"$0\" \"$@\" 2>&1 >/dev/null",
              program("ad_record"),
              "-i",
              "0",
              "-r",
              "1000",
              "-o",
              dir + "/r.csv"};
    double signalledAt = 0;
    bool stopped = false;
    std::thread operatorAt;
    o.onStart = [&](pid_t pid) {
        operatorAt = std::thread([&, pid] {
            usleep(1000000);
            const int t = stopTerminalOf(pid);
            stopped = t >= 0;
            usleep(1500000);
            signalledAt = monotonicS();
            kill(pid, SIGTERM);
            if (t >= 0) {
                if (resumed) {
                    usleep(300000);
                    tcflow(t, TCOON);
                }
                close(t);
            }
        });
    };
    RunResult r = run("/bin/sh", o);
    const double endedAt = monotonicS();
    operatorAt.join();
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(r.timedOut) << r.out;
    EXPECT_LT(endedAt - signalledAt, 1.0);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string text = readFile(dir + "/r.csv");
    const auto rows = rowsOf(text);
    // Recorded on through the stopped terminal (sweep numbers count lost
    // conversions too): 2.5 s at 1,000 SPS.
    ASSERT_FALSE(rows.empty()) << lastBytes(r.out);
    EXPECT_GE(std::stoll(rows.back()[0]), 2000) << lastBytes(r.out);
    EXPECT_EQ(text.back(), '\n') << lastBytes(text);
    for (size_t i = 1; i < rows.size(); ++i)
        ASSERT_GT(std::stoll(rows[i][0]), std::stoll(rows[i - 1][0])) << i;
    if (resumed) {
        const Summary s = summaryOf(r.out);
        ASSERT_TRUE(s.found) << lastBytes(r.out);
        EXPECT_EQ(rows.size(), s.sweeps);
        EXPECT_EQ(s.unwritten, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RecordOutStoppedStatusTerminal, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "ResumedAfterTheStop" : "NeverResumed");
                         });
