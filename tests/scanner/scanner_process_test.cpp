// SPDX-License-Identifier: GPL-3.0-or-later
// ad_scan as an operator runs it, on the simulated board in virtual time.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "board_trace.h"
#include "run_program.h"

using namespace testsupport;

namespace {

// What the converter returns at gain 1 for an input, and how the scanner
// shows it: a negative code reads 0, the scale divides by 8388607.
std::string expectedLine(int input, double volts)
{
    long code = std::lround(volts * 8388607.0 / 5.0);
    code = std::max(-8388608L, std::min(8388607L, code));
    if (code < 0)
        code = 0;
    char buf[64];
    snprintf(buf, sizeof buf, "%d %f\r\n", input, (uint32_t)code * 5.0 / 8388607.0);
    return buf;
}

} // namespace

// Known voltages, including 0 V, mid scale, beyond full scale and below
// zero, shown as volts in place, eight lines and one cursor-up per sweep.
TEST(AdScan, SweepLinesForKnownInputs)
{
    const double volts[8] = {0.0, 2.5, 5.5, -1.0, 0.0125, 4.999999, 1e-6, 3.3};
    std::string inputs = "ADS1256_SIM_INPUTS=";
    for (int i = 0; i < 8; i++)
        inputs += (i ? ",AIN" : "AIN") + std::to_string(i) + "=" + std::to_string(volts[i]);
    std::string dir = tempDir("scan-sweep");
    RunOptions o = simulated({inputs, "ADS1256_SIM_REPORT=" + dir + "/report.txt"});
    o.interruptWhen = [](const std::string& out) { return count(out, kUp8) >= 20; };
    RunResult r = run(program("ad_scan"), o);

    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.out.size(), kEndBanner.size());
    EXPECT_TRUE(endsWith(r.out, kEndBanner)) << lastBytes(r.out);

    const std::string& head = kConverterStarted;
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    std::string sweep;
    for (int i = 0; i < 8; i++)
        sweep += expectedLine(i, volts[i]);
    sweep += kUp8;
    EXPECT_EQ(sweep.substr(0, 40), "0 0.000000\r\n1 2.500000\r\n2 5.000000\r\n3 0.");
    // Every complete sweep before the interrupt is the same eight lines.
    size_t pos = head.size();
    int sweeps = 0;
    while (r.out.compare(pos, sweep.size(), sweep) == 0) {
        pos += sweep.size();
        sweeps++;
    }
    EXPECT_GE(sweeps, 19) << r.out.substr(pos, 200);

    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("breaches: 0"), std::string::npos) << report;
}

TEST(AdScan, CtrlCWhileScanning)
{
    std::string dir = tempDir("scan-int");
    RunOptions o = simulated({"ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    o.interruptWhen = [](const std::string& out) { return count(out, kUp8) >= 2; };
    RunResult r = run(program("ad_scan"), o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(endsWith(r.out, kEndBanner)) << lastBytes(r.out);
    std::string trace = readFile(dir + "/trace.txt");
    EXPECT_NE(trace.find(kTraceBoardReleased), std::string::npos);
}

// Real time: the converter's 400 ms reset pulse keeps the program in
// start-up. The board's line comes just before the handler is put in
// place; 100 ms later the reset pulse is still going on.
TEST(AdScan, CtrlCDuringStartUp)
{
    const std::string& started = kBoardStarted;
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real"};
    o.ttyOutput = true;
    o.interruptWhen = [&](const std::string& out) { return out == started; };
    o.interruptDelayMs = 100;
    RunResult r = run(program("ad_scan"), o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, started + kEndBanner);
}

// kill's SIGTERM, a closing terminal's SIGHUP and Ctrl-\ end the scan as
// Ctrl-C does; so does a display that goes away (`ad_scan | head`): the
// board is released and the status is 0, not a death by signal.
struct EndCase {
    const char* name;
    int signal;           // sent while scanning; 0: none
    size_t closeOutputAt; // the display goes away; 0: never
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class AdScanEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(AdScanEnd, ReleasesTheBoard)
{
    const EndCase& c = GetParam();
    std::string dir = tempDir("scan-end");
    RunOptions o = simulated({"ADS1256_SIM_TRACE=" + dir + "/trace.txt"});
    if (c.signal) {
        o.interruptSignal = c.signal;
        o.interruptWhen = [](const std::string& out) { return count(out, kUp8) >= 2; };
    }
    o.closeOutputAfter = c.closeOutputAt;
    RunResult r = run(program("ad_scan"), o);
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.status, 0);
    if (c.signal) {
        EXPECT_TRUE(endsWith(r.out, kEndBanner)) << lastBytes(r.out);
    }
    EXPECT_NE(readFile(dir + "/trace.txt").find(kTraceBoardReleased), std::string::npos) << "board released";
}

const EndCase kEnds[] = {
    {"SIGTERM", SIGTERM, 0}, {"SIGHUP", SIGHUP, 0}, {"SIGQUIT", SIGQUIT, 0}, {"display_gone", 0, 2000}};
INSTANTIATE_TEST_SUITE_P(Ends, AdScanEnd, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// The converter stops after two sweeps: the scanner waits for it, saying
// "Time Out", and shows no value it did not deliver.
TEST(AdScan, StoppedConverterShowsNoFalseValue)
{
    RunOptions o = simulated({"ADS1256_SIM_FAULT=drdy-stuck-after=16", "ADS1256_SIM_INPUTS=AIN3=1.25"});
    o.ttyOutput = true;
    o.interruptWhen = [](const std::string& out) { return count(out, "Time Out ...\r\n") >= 3; };
    RunResult r = run(program("ad_scan"), o);
    ASSERT_TRUE(r.interrupted);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.out, kUp8), 2u);
    EXPECT_EQ(count(r.out, expectedLine(3, 1.25)), 2u);
    size_t stop = r.out.find("Time Out");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_EQ(r.out.find("\r\n0 ", stop), std::string::npos) << "a sweep line after the stop";
    EXPECT_EQ(r.out.substr(stop), "Time Out ...\r\nTime Out ...\r\nTime Out ...\r\n" + kEndBanner);
}
