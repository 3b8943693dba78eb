// SPDX-License-Identifier: GPL-3.0-or-later
// What ad_record sends the converter and what it makes of the results, in
// virtual time: the configuration bytes against the options, the rate the
// converter then runs at, the restart before the first result, the end of
// continuous read, and the counts and figures the summary gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "record_files.h"
#include "run_program.h"

using namespace testsupport;
using namespace recordfiles;

namespace {

// The first configuration write in a bus trace: WREG from STATUS, four
// registers: STATUS, MUX, ADCON, DRATE as sent.
std::vector<unsigned> configuration(const std::string& trace)
{
    const size_t at = trace.find("FRAME 50/00 03/00 ");
    if (at == std::string::npos)
        return {};
    std::vector<unsigned> bytes;
    const char* p = trace.c_str() + at + std::string("FRAME 50/00 03/00 ").size();
    for (int i = 0; i < 4; ++i) {
        unsigned v = 0;
        if (sscanf(p, "%2x/", &v) != 1)
            return {};
        bytes.push_back(v);
        p += 6;
    }
    return bytes;
}

// The median interval between rows, in seconds.
double medianInterval(const Csv& csv)
{
    std::vector<double> d;
    for (size_t i = 1; i < csv.rows.size(); ++i)
        d.push_back(csv.rows[i][1] - csv.rows[i - 1][1]);
    if (d.empty())
        return 0;
    std::nth_element(d.begin(), d.begin() + (long)d.size() / 2, d.end());
    return d[d.size() / 2];
}

struct RateCase {
    const char* text;
    double sps;
    unsigned drate;
};

const RateCase kRates[] = {
    {"30000", 30000, 0xF0}, {"15000", 15000, 0xE0}, {"7500", 7500, 0xD0}, {"3750", 3750, 0xC0},
    {"2000", 2000, 0xB0},   {"1000", 1000, 0xA1},   {"500", 500, 0x92},   {"100", 100, 0x82},
    {"60", 60, 0x72},       {"50", 50, 0x63},       {"30", 30, 0x53},     {"25", 25, 0x43},
    {"15", 15, 0x33},       {"10", 10, 0x23},       {"5", 5, 0x13},       {"2.5", 2.5, 0x03}};

std::string rateName(const ::testing::TestParamInfo<RateCase>& i)
{
    std::string n = i.param.text;
    std::replace(n.begin(), n.end(), '.', '_');
    return n + "sps";
}

} // namespace

// Without self-calibration the converter is not restarted by a calibration:
// ad_record restarts it itself after the configuration, so that the first
// row is already the input alone, not mixed with the power-up input the
// filter held (AIN0-AIN1 at gain 1, here 0.25 V against the 1.25 V asked
// for). Every rate, from the first row on; and the rate the converter runs at
// is the one asked for (the data-rate byte and the rows' spacing).
class AdRecordNoCalibration : public ::testing::TestWithParam<RateCase> {};

TEST_P(AdRecordNoCalibration, ExactFromTheFirstRowAtTheRateAskedFor)
{
    const RateCase& c = GetParam();
    std::string dir = tempDir("rec-nocal");
    RunOptions o = simulated(
        {"ADS1256_SIM_INPUTS=AIN0=0.5,AIN1=0.25,AIN2=1.25", "ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.args = {"--inputs", "2", "--rate", c.text, "--no-calibration", "--count", "6", "-o", dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    ASSERT_EQ(csv.rows.size(), 6u);
    for (size_t i = 0; i < csv.rows.size(); ++i)
        EXPECT_EQ(codeOf(csv.rows[i][2], 1), codeFor(1.25, 1)) << "row " << i;
    std::vector<unsigned> conf = configuration(readFile(dir + "/trace.txt"));
    ASSERT_EQ(conf.size(), 4u);
    EXPECT_EQ(conf[3], c.drate);
    // time_s has microseconds.
    EXPECT_NEAR(medianInterval(csv), 1.0 / c.sps, 0.01 / c.sps + 1.5e-6);
}

INSTANTIATE_TEST_SUITE_P(EveryRate, AdRecordNoCalibration, ::testing::ValuesIn(kRates), rateName);

// Gain and buffer as the options say, in the bytes sent and in the values:
// the PGA code is log2 of the gain, the buffer bit set with --buffer only.
struct GainCase {
    int gain;
    bool buffer;
};

class AdRecordGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(AdRecordGain, ReachesTheConverter)
{
    const GainCase& c = GetParam();
    std::string dir = tempDir("rec-gain");
    RunOptions o =
        simulated({"ADS1256_SIM_INPUTS=AIN0=0.03,AIN1=0.0123", "ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.args = {"--inputs", "0-1", "--gain", std::to_string(c.gain), "--rate", "1000",
              "--count",  "3",   "-o",     dir + "/r.csv"};
    if (c.buffer)
        o.args.push_back("--buffer");
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<unsigned> conf = configuration(readFile(dir + "/trace.txt"));
    ASSERT_EQ(conf.size(), 4u);
    EXPECT_EQ(1 << (conf[2] & 7), c.gain) << "ADCON " << conf[2];
    EXPECT_EQ((conf[0] & 0x02) != 0, c.buffer) << "STATUS " << conf[0];
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    ASSERT_EQ(csv.rows.size(), 3u);
    for (const std::vector<double>& row : csv.rows)
        EXPECT_EQ(codeOf(row[2], c.gain), codeFor(0.03 - 0.0123, c.gain));
}

INSTANTIATE_TEST_SUITE_P(Table, AdRecordGain,
                         ::testing::Values(GainCase{1, false}, GainCase{2, true}, GainCase{4, false},
                                           GainCase{8, false}, GainCase{16, true}, GainCase{32, false},
                                           GainCase{64, false}, GainCase{64, true}),
                         [](const ::testing::TestParamInfo<GainCase>& i) {
                             return "x" + std::to_string(i.param.gain) + (i.param.buffer ? "_buffer" : "");
                         });

// The PGA's code 7 is gain 64 again: there is no gain 128 to ask for.
TEST(AdRecordGain, NoGainAbove64)
{
    std::string dir = tempDir("rec-gain128");
    RunOptions o = simulated();
    o.args = {"--gain", "128", "-o", dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(readFile(dir + "/r.csv"), "");
}

// Cycling waits t11 between SYNC and WAKEUP (the model notes a shorter gap),
// and continuous read ends with SDATAC, which the converter needs before it
// takes a register command again.
TEST(AdRecordProtocol, CyclingWaitsT11AndContinuousReadEndsWithSdatac)
{
    std::string dir = tempDir("rec-proto");
    RunOptions o =
        simulated({"ADS1256_SIM_INPUTS=AIN0=0.5,AIN1=0.25", "ADS1256_SIM_REPORT=" + dir + "/cycled.txt"});
    o.args = {"--inputs", "0,1", "--rate", "30000", "--count", "50", "-o", dir + "/c.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cycled = readFile(dir + "/cycled.txt");
    ASSERT_NE(cycled.find("results read: 100\n"), std::string::npos) << cycled;
    EXPECT_EQ(cycled.find("under t11"), std::string::npos) << cycled;

    o = simulated({"ADS1256_SIM_INPUTS=AIN0=0.5", "ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.args = {"--inputs", "0", "--rate", "30000", "--count", "50", "-o", dir + "/r.csv"};
    r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    // The continuous read: RDATAC, the results, SDATAC in the last frame.
    const std::string trace = readFile(dir + "/trace.txt");
    ASSERT_NE(trace.find("FRAME 03/00"), std::string::npos) << lastBytes(trace);
    const size_t last = trace.rfind("FRAME ");
    const std::string line = trace.substr(last, trace.find('\n', last) - last);
    EXPECT_TRUE(endsWith(line, " 0F/00")) << lastBytes(line);
}

// The summary's readings per second are those between the first sweep and
// the last: intervals, not sweeps, over the time they took.
TEST(AdRecordSummary, ReadingsPerSecondFromTheIntervals)
{
    std::string dir = tempDir("rec-rate");
    RunOptions o = simulated({"ADS1256_SIM_INPUTS=AIN0=0.5,AIN1=0.25"});
    o.args = {"--inputs", "0-1,2-3", "--rate", "100", "--count", "5", "-o", dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    ASSERT_EQ(csv.rows.size(), 5u);
    const double expected = 4 * 2 / (csv.rows[4][1] - csv.rows[0][1]);
    double said = 0;
    const size_t at = r.err.find(" readings/s");
    ASSERT_NE(at, std::string::npos) << r.err;
    const size_t from = r.err.rfind(", ", at);
    ASSERT_EQ(sscanf(r.err.c_str() + from + 2, "%lf", &said), 1) << r.err;
    // Cycling two inputs at 100 SPS: one settled reading per t18 (10.18 ms).
    EXPECT_NEAR(said, expected, expected * 0.002) << r.err;
    EXPECT_NEAR(said, 1000.0 / 10.18, 2.0) << r.err;
}

// A converter that stops for 2.5 s made no conversion meanwhile: the wait
// says "Time Out", and the stall costs no sweep, in continuous read as in
// cycling. (The first result after it may be read only to find when the
// results come again: at most that one is lost.)
TEST(AdRecordCounts, StalledConverterLosesNothing)
{
    std::string dir = tempDir("rec-stall");
    RunOptions o = simulated({"ADS1256_SIM_INPUTS=AIN0=0.5", "ADS1256_SIM_FAULT=drdy-stuck-after=20:2500"});
    o.args = {"--inputs", "0", "--rate", "30000", "--count", "40", "-o", dir + "/r.csv"};
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(count(r.err, "Time Out ...\r\n"), 2u) << r.err;
    Csv csv = parseCsv(readFile(dir + "/r.csv"));
    ASSERT_EQ(csv.rows.size(), 40u);
    EXPECT_LE(csv.marked, 1u);
    EXPECT_EQ(csv.rows.back()[0] + 1, (double)(csv.rows.size() + csv.marked));
    for (const std::vector<double>& row : csv.rows)
        EXPECT_EQ(codeOf(row[2], 1), codeFor(0.5, 1));
    EXPECT_NE(r.err.find(", lost " + std::to_string(csv.marked)), std::string::npos) << r.err;
}

// The SPI clock within the converter's rating on every core clock by
// default, and no breach on the strict model; --fast-spi keeps the built
// divider (64) and says so.
struct ClockCase {
    const char* core; // MHz
    bool fast;
    const char* sclk; // the report's MHz
};

class AdRecordSpiClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(AdRecordSpiClock, WithinTheRatingUnlessAskedOtherwise)
{
    const ClockCase& c = GetParam();
    std::string dir = tempDir("rec-sclk");
    RunOptions o = simulated({"ADS1256_SIM_INPUTS=AIN0=0.5", std::string("ADS1256_SIM_CORE_CLOCK=") + c.core,
                              "ADS1256_SIM_STRICT=all", "ADS1256_SIM_REPORT=" + dir + "/report.txt"});
    o.args = {"--inputs", "0", "--rate", "30000", "--count", "300", "-o", dir + "/r.csv"};
    if (c.fast)
        o.args.push_back("--fast-spi");
    RunResult r = run(program("ad_record"), o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = readFile(dir + "/report.txt");
#ifndef TEST_KERNEL_BOARD
    EXPECT_NE(report.find(std::string("spi clock: ") + c.sclk + " MHz\n"), std::string::npos) << report;
    EXPECT_EQ(r.err.find("above the converter's rated") != std::string::npos, c.fast) << r.err;
    if (c.fast)
        EXPECT_EQ(report.find("breaches: 0\n"), std::string::npos) << report;
    else
        EXPECT_NE(report.find("breaches: 0\n"), std::string::npos) << report;
#else
    // spidev is asked for 1.92 MHz, whatever the option.
    EXPECT_NE(report.find("spi clock: 1.920 MHz\n"), std::string::npos) << report;
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, AdRecordSpiClock,
                         ::testing::Values(ClockCase{"250", false, "1.894"}, ClockCase{"400", false, "1.905"},
                                           ClockCase{"500", false, "1.908"}, ClockCase{"250", true, "3.906"}),
                         [](const ::testing::TestParamInfo<ClockCase>& i) {
                             return std::string("core") + i.param.core + (i.param.fast ? "_fast" : "");
                         });
