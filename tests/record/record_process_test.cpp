// SPDX-License-Identifier: GPL-3.0-or-later
// ad_record as a user runs it, on the simulated board in virtual time (and,
// in the kernel board's suite, on the emulated kernel devices).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "board_trace.h"
#include "record_files.h"
#include "run_program.h"

using namespace testsupport;
using namespace recordfiles;

namespace {

const std::string kInputs = "ADS1256_SIM_INPUTS=AIN0=0.5,AIN1=0.25,AIN2=-0.0123,AIN3=0.04,AIN7=1.2";

} // namespace

// A bad option or value names itself and the accepted values, status 2, and
// the board is never started.
struct BadOption {
    const char* name;
    std::vector<std::string> args;
    const char* said;
};

// Named in the test list by its case, not by its bytes.
void PrintTo(const BadOption& c, std::ostream* os)
{
    *os << c.name;
}
class AdRecordBadOption : public ::testing::TestWithParam<BadOption> {};

TEST_P(AdRecordBadOption, RefusedBeforeTheBoard)
{
    std::string dir = tempDir("rec-bad");
    RunOptions o = simulated({"ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.args = GetParam().args;
    o.workdir = dir;
    RunResult r = run(program("ad_record"), o);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir + "/trace.txt").find("bcm2835_init"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdRecordBadOption,
    ::testing::Values(BadOption{"Rate", {"--rate", "123"}, "--rate 123: not a data rate; one of 2.5 5 10"},
                      BadOption{"Gain", {"--gain", "3"}, "--gain 3: not a gain; one of 1 2 4 8 16 32 64"},
                      BadOption{"InputOutOfRange", {"--inputs", "8"}, "--inputs 8: not a list of inputs"},
                      BadOption{"InputTwice", {"--inputs", "0-1,0-1"}, "--inputs 0-1,0-1"},
                      BadOption{"PairOfOneInput", {"--inputs", "3-3"}, "--inputs 3-3"},
                      BadOption{"NineInputs", {"--inputs", "0,1,2,3,4,5,6,7,0-1"}, "1 to 8 different inputs"},
                      BadOption{"EmptyItem", {"--inputs", "0,"}, "--inputs 0,"},
                      BadOption{"Count", {"--count", "0"}, "--count 0: not a count"},
                      BadOption{"Duration", {"--duration", "-1"}, "--duration -1: not a duration"},
                      BadOption{"Format", {"--format", "xml"}, "--format xml: not a format; csv or binary"},
                      BadOption{"Unknown", {"--colour"}, "unknown option --colour"},
                      BadOption{"MissingValue", {"--rate"}, "--rate: a value is missing"},
                      BadOption{"Argument", {"extra"}, "unexpected argument extra"}),
    [](const ::testing::TestParamInfo<BadOption>& i) { return std::string(i.param.name); });

TEST(AdRecord, HelpAndVersion)
{
    RunOptions o = simulated();
    o.args = {"--help"};
    RunResult help = run(program("ad_record"), o);
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--inputs", "--rate", "--gain", "--buffer", "--no-buffer", "--no-calibration",
                               "--count", "--duration", "--output", "--format", "--quiet", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    o.args = {"--version"};
    RunResult version = run(program("ad_record"), o);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("ad_record ", 0), 0u) << version.out;
}

// An output that cannot be written: a message, status 1, the board untouched.
TEST(AdRecord, UnwritableOutputBeforeTheBoard)
{
    std::string dir = tempDir("rec-unwritable");
    RunOptions o = simulated({"ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.args = {"--output", dir + "/no/such/dir/x.csv"};
    RunResult r = run(program("ad_record"), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ad_record: cannot write " + dir + "/no/such/dir/x.csv: No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(dir + "/trace.txt").find("bcm2835_init"), std::string::npos);
}

// The CSV file: comments with version, start and settings, the columns with
// units, one row per sweep in the chosen order, every code exact.
TEST(AdRecord, CsvRowsHoldEveryCodeExactly)
{
    std::string dir = tempDir("rec-csv");
    RunOptions o = simulated({kInputs});
    o.env[0] = "ADS1256_SIM_TIME=virtual:1766336400"; // the board's wall clock at 2025-12-21 17:00 UTC
    o.args = {"--inputs", "7,0-1,2-3", "--rate", "1000", "--gain",
              "2",        "--count",   "50",     "-o",   dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    ASSERT_EQ(csv.comments.size(), 3u);
    EXPECT_EQ(csv.comments[0].rfind("# ad_record ", 0), 0u);
    // Sweep 0's instant, to the microsecond: after the start-up.
    EXPECT_EQ(csv.comments[1].rfind("# start 2025-12-21T17:00:00.", 0), 0u) << csv.comments[1];
    EXPECT_EQ(csv.comments[1].size(), std::string("# start 2025-12-21T17:00:00.000000Z").size());
    EXPECT_NE(csv.comments[1], "# start 2025-12-21T17:00:00.000000Z");
    EXPECT_EQ(csv.comments[2],
              "# inputs AIN7-AINCOM,AIN0-AIN1,AIN2-AIN3, rate 1000 SPS, gain 2, buffer off, calibration on");
    EXPECT_EQ(csv.header,
              (std::vector<std::string>{"sweep", "time_s", "AIN7-AINCOM_V", "AIN0-AIN1_V", "AIN2-AIN3_V"}));
    ASSERT_EQ(csv.rows.size(), 50u);
    double lastTime = -1;
    for (size_t i = 0; i < csv.rows.size(); ++i) {
        const std::vector<double>& row = csv.rows[i];
        ASSERT_EQ(row.size(), 5u);
        EXPECT_EQ(row[0], (double)i);
        EXPECT_GT(row[1], lastTime);
        lastTime = row[1];
        EXPECT_EQ(codeOf(row[2], 2), codeFor(1.2, 2));
        EXPECT_EQ(codeOf(row[3], 2), codeFor(0.25, 2));
        EXPECT_EQ(codeOf(row[4], 2), codeFor(-0.0523, 2));
    }
    // Three inputs cycled at 1000 SPS: a reading per settling time, about
    // 1.2 ms, so 50 sweeps take about 0.18 s.
    EXPECT_NEAR(lastTime - csv.rows[0][1], 49 * 3 * 1.18e-3, 49 * 3 * 0.1e-3);
    EXPECT_NE(r.err.find("ad_record: 50 sweeps in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" readings/s, lost 0\n"), std::string::npos) << r.err;
}

// Every data rate and gain: each value within 1 LSB of its input, for one
// input read continuously and for two cycled.
class AdRecordRateGain : public ::testing::TestWithParam<std::tuple<const char*, int, bool>> {};

TEST_P(AdRecordRateGain, ValuesWithinOneLsb)
{
    const auto [rate, gain, cycled] = GetParam();
    const double full = 5.0 / gain;
    const double a = 0.7 * full, b = -0.33 * full;
    std::string dir = tempDir("rec-rate");
    char inputs[96];
    snprintf(inputs, sizeof inputs, "ADS1256_SIM_INPUTS=AIN4=%.17g,AIN5=%.17g", a, b);
    RunOptions o = simulated({inputs});
    o.args = {"--inputs", cycled ? "4,5" : "4", "--rate",  rate,
              "--gain",   std::to_string(gain), "--count", "4",
              "-o",       dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    ASSERT_EQ(csv.rows.size(), 4u);
    for (const std::vector<double>& row : csv.rows) {
        EXPECT_LE(std::abs(codeOf(row[2], gain) - codeFor(a, gain)), 1) << row[2];
        if (cycled) {
            EXPECT_LE(std::abs(codeOf(row[3], gain) - codeFor(b, gain)), 1) << row[3];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AdRecordRateGain,
                         ::testing::Combine(::testing::Values("2.5", "5", "10", "15", "25", "30", "50", "60",
                                                              "100", "500", "1000", "2000", "3750", "7500",
                                                              "15000", "30000"),
                                            ::testing::Values(1, 2, 4, 8, 16, 32, 64), ::testing::Bool()),
                         [](const auto& i) {
                             std::string rate = std::get<0>(i.param);
                             std::replace(rate.begin(), rate.end(), '.', 'd');
                             return rate + "sps_gain" + std::to_string(std::get<1>(i.param)) +
                                    (std::get<2>(i.param) ? "_cycled" : "_continuous");
                         });

// One input at 30,000 SPS: every conversion read once, none lost, on the
// strict converter model.
TEST(AdRecord, ContinuousReadKeepsEveryConversion)
{
    std::string dir = tempDir("rec-30k");
    RunOptions o =
        simulated({kInputs, "ADS1256_SIM_STRICT=all", "ADS1256_SIM_REPORT=" + dir + "/report.txt"});
    o.args = {"--inputs", "0", "--rate", "30000", "--duration", "1", "-o", dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    ASSERT_GE(csv.rows.size(), 29990u);
    for (size_t i = 0; i < csv.rows.size(); ++i)
        ASSERT_EQ(csv.rows[i][0], (double)i);
    EXPECT_EQ(std::count_if(csv.comments.begin(), csv.comments.end(),
                            [](const std::string& c) { return c.find("lost") != std::string::npos; }),
              0);
    const std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("results read: " + std::to_string(csv.rows.size()) + "\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("breaches: 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("reads colliding with a data update: 0 of"), std::string::npos) << report;
    EXPECT_NE(r.err.find(", lost 0\n"), std::string::npos) << r.err;
}

// A host that falls behind (stopped for a while, in real time): the lost
// conversions are counted, marked in the file, and the sweep numbers skip
// them.
TEST(AdRecord, LostConversionsAreMarked)
{
    std::string dir = tempDir("rec-lost");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", kInputs};
    o.args = {"--inputs", "0", "--rate", "1000", "--duration", "0.6", "-o", dir + "/r.csv"};
    o.onStart = [](pid_t pid) {
        usleep(250000);
        kill(pid, SIGSTOP);
        usleep(100000);
        kill(pid, SIGCONT);
    };
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    uint64_t marked = 0;
    for (const std::string& c : csv.comments) {
        unsigned long long n, before;
        if (sscanf(c.c_str(), "# lost %llu conversions before sweep %llu", &n, &before) == 2)
            marked += n;
    }
    // About 100 conversions went by while it was stopped.
    EXPECT_GE(marked, 60u) << readFile(dir + "/r.csv").substr(0, 400);
    ASSERT_FALSE(csv.rows.empty());
    EXPECT_EQ(csv.rows.back()[0] + 1, (double)(csv.rows.size() + marked));
    EXPECT_NE(r.err.find(", lost " + std::to_string(marked) + "\n"), std::string::npos) << r.err;
}

// Every way a recording is stopped keeps each complete sweep: status 0, the
// summary, the board given back.
class AdRecordStop : public ::testing::TestWithParam<int> {};

TEST_P(AdRecordStop, KeepsEveryCompleteSweep)
{
    std::string dir = tempDir("rec-stop");
    RunOptions o = simulated({kInputs, "ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.args = {"--inputs", "0-1,2", "--rate", "100", "-o", dir + "/r.csv"};
    // Nothing on standard output to wait for: the signal goes once the file
    // has a few blocks.
    const int sig = GetParam();
    // (At most a minute: a program that ends or hangs before must not hold
    // the test here.)
    o.onStart = [&](pid_t pid) {
        for (int ms = 0; ms < 60000 && readFile(dir + "/r.csv").size() < 3000; ++ms)
            usleep(1000);
        kill(pid, sig);
    };
    RunResult r = run(program("ad_record"), o);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    unsigned long long sweeps = 0;
    const size_t at = r.err.rfind("ad_record: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(sscanf(r.err.c_str() + at, "ad_record: %llu sweeps in", &sweeps), 1) << r.err;
    EXPECT_EQ(csv.rows.size(), sweeps);
    for (const std::vector<double>& row : csv.rows)
        ASSERT_EQ(row.size(), 4u);
    const std::string trace = readFile(dir + "/trace.txt");
    EXPECT_NE(trace.find(kTraceSpiReleased), std::string::npos) << "board not released";
    EXPECT_NE(trace.find(kTraceBoardReleased), std::string::npos) << "board not released";
}

INSTANTIATE_TEST_SUITE_P(Signals, AdRecordStop, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(sigabbrev_np(i.param));
                         });

// A converter that stops delivering is a time-out, never a value; when it
// comes back the recording goes on.
TEST(AdRecord, StoppedConverterIsATimeOut)
{
    std::string dir = tempDir("rec-stuck");
    RunOptions o = simulated({kInputs, "ADS1256_SIM_FAULT=drdy-stuck-after=20:2500"});
    o.args = {"--inputs", "0,1", "--rate", "1000", "--count", "30", "-o", dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(count(r.err, "Time Out ...\r\n"), 2u) << r.err;
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    ASSERT_EQ(csv.rows.size(), 30u);
    for (const std::vector<double>& row : csv.rows) {
        EXPECT_EQ(codeOf(row[2], 1), codeFor(0.5, 1));
        EXPECT_EQ(codeOf(row[3], 1), codeFor(0.25, 1));
    }
}

// No converter, or no access: the other programs' messages, status 1.
struct StartFailure {
    const char *name, *fault, *said;
};
// Named in the test list by its case, not by its bytes.
void PrintTo(const StartFailure& c, std::ostream* os)
{
    *os << c.name;
}
class AdRecordStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(AdRecordStartFailure, SaysWhyAndEnds)
{
    std::string dir = tempDir("rec-fail");
    RunOptions o = simulated({std::string("ADS1256_SIM_FAULT=") + GetParam().fault});
    o.args = {"-o", dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(GetParam().said), std::string::npos) << r.err;
    // No file left behind: neither the one named nor one of ad_record's
    // own names.
    struct stat st;
    EXPECT_NE(stat((dir + "/r.csv").c_str(), &st), 0);
    o.args = {};
    o.workdir = dir;
    EXPECT_EQ(run(program("ad_record"), o).status, 1);
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "files left in " << dir;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdRecordStartFailure,
    ::testing::Values(StartFailure{"Absent", "absent", "ID Read failed \r\n"},
                      StartFailure{"WrongIdentity", "id=5", "ID Read failed \r\n"},
#ifndef TEST_KERNEL_BOARD
                      StartFailure{"NoRoot", "no-root",
                                   "bcm2835 SPI0 start failed, root rights needed !!! \r\n"},
#endif
                      StartFailure{"Dead", "dead", "Time Out ...\r\n"}),
    [](const ::testing::TestParamInfo<StartFailure>& i) { return std::string(i.param.name); });

// Standard output as the file: rows there, messages on standard error.
TEST(AdRecord, StandardOutputCarriesOnlyTheRows)
{
    RunOptions o = simulated({kInputs});
    o.args = {"--inputs", "3", "--count", "5", "-o", "-"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    Csv csv = parseCsv(r.out);
    ASSERT_EQ(csv.rows.size(), 5u);
    EXPECT_EQ(codeOf(csv.rows[0][2], 1), codeFor(0.04, 1));
    EXPECT_NE(r.err.find("bcm2835 init success !!! \r\n"), std::string::npos) << r.err;
}

// The binary form: its header, one record per sweep, read back as numpy
// would.
TEST(AdRecord, BinaryRecordsAndHeader)
{
    std::string dir = tempDir("rec-bin");
    RunOptions o = simulated({kInputs});
    o.args = {"--inputs", "0-1,7", "--gain",   "4",      "--rate", "2000",
              "--count",  "10",    "--format", "binary", "-o",     dir + "/r.bin"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = readFile(dir + "/r.bin");
    ASSERT_EQ(data.size(), 64u + 10 * (8 + 2 * 4));
    EXPECT_EQ(data.substr(0, 8), "ADS1256R");
    uint32_t version, inputs, gain;
    double rate, voltsPerCode;
    memcpy(&version, data.data() + 8, 4);
    memcpy(&inputs, data.data() + 12, 4);
    memcpy(&rate, data.data() + 16, 8);
    memcpy(&voltsPerCode, data.data() + 24, 8);
    memcpy(&gain, data.data() + 32, 4);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(inputs, 2u);
    EXPECT_EQ(rate, 2000.0);
    EXPECT_EQ(gain, 4u);
    EXPECT_DOUBLE_EQ(voltsPerCode, 5.0 / (4 * 8388607.0));
    EXPECT_EQ((uint8_t)data[40], 0x01);
    EXPECT_EQ((uint8_t)data[41], 0x78);
    int64_t last = -1;
    for (int k = 0; k < 10; ++k) {
        int64_t t;
        int32_t c[2];
        memcpy(&t, data.data() + 64 + k * 16, 8);
        memcpy(c, data.data() + 64 + k * 16 + 8, 8);
        EXPECT_GT(t, last);
        last = t;
        EXPECT_EQ(c[0], codeFor(0.25, 4));
        EXPECT_EQ(c[1], codeFor(1.2, 4));
    }
    // A binary recording starts a file of its own.
    RunResult again = run(program("ad_record"), o);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("is not empty"), std::string::npos) << again.err;
}

// A file that cannot take a block (its size limit): a message, status 1, and
// the blocks before it kept whole.
TEST(AdRecord, FailedAppendKeepsTheBlocksBefore)
{
    std::string dir = tempDir("rec-full");
    RunOptions o = simulated({kInputs});
    o.args = {"--inputs", "0", "--rate", "30000", "--duration", "30", "-o", dir + "/r.csv"};
    o.rlimits = {{RLIMIT_FSIZE, 3000000}};
    o.ignoreSigxfsz = true;
    RunResult r = run(program("ad_record"), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ad_record: cannot append to " + dir + "/r.csv: File too large"), std::string::npos)
        << r.err;
    const std::string text = readFile(dir + "/r.csv");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LE(text.size(), 3000000u);
    Csv csv = parseCsv(text);
    // Whole blocks of about a second each, every sweep of them in order; the
    // block that did not fit is not there at all.
    ASSERT_GE(csv.rows.size(), 30000u);
    for (size_t i = 0; i < csv.rows.size(); ++i)
        ASSERT_EQ(csv.rows[i][0], (double)i);
    // The summary counts the sweeps in the file, and apart those that are
    // not: the failed block's, about a second of them, and the few read
    // while the failure was seen (recording stops at once).
    unsigned long long sweeps = 0, unwritten = 0;
    const char* summary = r.err.c_str() + r.err.rfind("ad_record: ");
    ASSERT_EQ(sscanf(summary, "ad_record: %llu sweeps", &sweeps), 1) << r.err;
    EXPECT_EQ(sweeps, csv.rows.size());
    ASSERT_NE(strchr(summary, ';'), nullptr) << r.err;
    ASSERT_EQ(sscanf(strchr(summary, ';'), "; %llu sweeps could not be written", &unwritten), 1) << r.err;
    EXPECT_GE(unwritten, 20000u) << r.err;
    EXPECT_LE(unwritten, 60000u) << r.err;
}
