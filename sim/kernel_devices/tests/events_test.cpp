// SPDX-License-Identifier: GPL-3.0-or-later
// DRDY's edges queued as the kernel queues them while the client looks
// away: a client takes one edge, sleeps 10 ms while the converter makes 300
// results at 30 kSPS, then reads. A v2 request keeps the newest of its
// 16 per line (or its event_buffer_size, rounded up to a power of two) and
// numbers every edge, so the client sees the gap; a v1 event request keeps
// the oldest 16. A wait for the edge event is a look at DRDY.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "run_program.h"

using namespace testsupport;

namespace {

RunResult runClient(const std::vector<std::string>& args, const char* time)
{
    RunOptions o;
    o.args = args;
    o.env = {std::string("ADS1256_SIM_TIME=") + time};
    o.workdir = tempDir("kernel-events");
    o.timeoutSec = 60;
    return run(program("event_client"), o);
}

} // namespace

struct QueueCase {
    std::vector<std::string> args;
    const char* out;
};
void PrintTo(const QueueCase& c, std::ostream* os)
{
    *os << c.args[0] << " " << c.args[1] << " " << c.args[2];
}

class KernelEventQueue : public testing::TestWithParam<QueueCase> {};

TEST_P(KernelEventQueue, QueuedWhileTheClientSleeps)
{
    const QueueCase& c = GetParam();
    RunResult r = runClient(c.args, "virtual");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, KernelEventQueue,
    testing::Values(
        QueueCase{{"v2", "falling", "0"},
                  "queued 16, consecutive 15, first seqno 286 after 1, line_seqno alike\nnewest seqno 301\n"},
        QueueCase{{"v2", "both", "0"},
                  "queued 16, consecutive 15, first seqno 586 after 1, line_seqno alike\nnewest seqno 601\n"},
        QueueCase{{"v2", "falling", "10"},
                  "queued 16, consecutive 15, first seqno 286 after 1, line_seqno alike\nnewest seqno 301\n"},
        QueueCase{{"v2", "falling", "64"},
                  "queued 64, consecutive 63, first seqno 238 after 1, line_seqno alike\nnewest seqno 301\n"},
        QueueCase{{"v1", "falling", "0"}, "queued 16, the first 33 us after the one before the sleep\n"}),
    [](const testing::TestParamInfo<QueueCase>& i) {
        return i.param.args[0] + "_" + i.param.args[1] + "_" + i.param.args[2];
    });

// In real time the sleep lasts at least its 10 ms, and the edges of that
// time are numbered all the same: the gap is there, however late the
// client wakes.
TEST(KernelEvents, RealTimeSleepShowsTheGap)
{
    RunResult r = runClient({"v2", "falling", "0"}, "real");
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    unsigned queued = 0, consecutive = 0, first = 0, before = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "queued %u, consecutive %u, first seqno %u after %u", &queued,
                          &consecutive, &first, &before),
              4)
        << r.out;
    EXPECT_EQ(queued, 16u);
    EXPECT_EQ(consecutive, 15u);
    EXPECT_GE(first - before, 285u) << r.out;
}

// Edges asked for by SET_CONFIG on a request made without them are counted
// from then on: none of the converter's results before it is queued or
// numbered.
TEST(KernelEvents, EdgesAskedForLaterCountFromThen)
{
    RunResult r = runClient({"late-edges"}, "virtual");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "queued 0 after the config, next seqno 1, line_seqno 1\n");
}

// A read after a wait for DRDY's falling edge through a line event is a
// read made on a low DRDY: no breach under the strict setting.
TEST(KernelEvents, AnEdgeEventIsALookAtDrdy)
{
    std::string dir = tempDir("kernel-events");
    RunOptions o;
    o.args = {"wait-read"};
    o.env = {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_STRICT=drdy",
             "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    o.workdir = dir;
    o.timeoutSec = 60;
    RunResult r = run(program("event_client"), o);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "50 reads, 49 after a wait for the edge\n");
    std::string report = readFile(dir + "/report.txt");
    EXPECT_NE(report.find("reads made while DRDY was high: 0 of 50\n"), std::string::npos) << report;
    EXPECT_NE(report.find("breaches: 0\n"), std::string::npos) << report;
}

struct CostCase {
    const char* name;
    std::vector<std::string> env;
    const char* out;
};
void PrintTo(const CostCase& c, std::ostream* os)
{
    *os << c.name;
}

class KernelCosts : public testing::TestWithParam<CostCase> {};

// What virtual time charges a line read and an SPI message: the board's own
// times alone by default (the 32 clocks of 4 bytes at 1 MHz), a Pi model's
// estimates with ADS1256_SIM_COST=pi, or the values given.
TEST_P(KernelCosts, ChargedAsTheSettingSays)
{
    const CostCase& c = GetParam();
    RunOptions o;
    o.args = {"cost"};
    o.env = c.env;
    o.env.push_back("ADS1256_SIM_TIME=virtual");
    o.workdir = tempDir("kernel-costs");
    o.timeoutSec = 60;
    RunResult r = run(program("event_client"), o);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, KernelCosts,
    testing::Values(
        CostCase{"default", {}, "line read 0.10 us, 4-byte message 32.00 us\n"},
        CostCase{"host", {"ADS1256_SIM_COST=host"}, "line read 0.10 us, 4-byte message 32.00 us\n"},
        CostCase{"pi_1",
                 {"ADS1256_SIM_COST=pi", "ADS1256_SIM_PI=1"},
                 "line read 10.14 us, 4-byte message 94.00 us\n"},
        CostCase{"pi_3",
                 {"ADS1256_SIM_COST=pi", "ADS1256_SIM_PI=3"},
                 "line read 4.16 us, 4-byte message 57.80 us\n"},
        CostCase{"gpio_spi_call",
                 {"ADS1256_SIM_COST=gpio=1000,spi-call=5000"},
                 "line read 1.14 us, 4-byte message 37.00 us\n"},
        CostCase{
            "spi_byte", {"ADS1256_SIM_COST=spi-byte=250"}, "line read 0.10 us, 4-byte message 33.00 us\n"}),
    [](const testing::TestParamInfo<CostCase>& i) { return std::string(i.param.name); });

struct BadCost {
    const char* name;
    const char* value;
};
void PrintTo(const BadCost& c, std::ostream* os)
{
    *os << c.name;
}

class KernelCostsRefused : public testing::TestWithParam<BadCost> {};

TEST_P(KernelCostsRefused, BadValueIsRefused)
{
    const char* bad = GetParam().value;
    RunOptions o;
    o.args = {"cost"};
    o.env = {std::string("ADS1256_SIM_COST=") + bad, "ADS1256_SIM_TIME=virtual"};
    o.workdir = tempDir("kernel-costs");
    o.timeoutSec = 60;
    RunResult r = run(program("event_client"), o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("ads1256-sim: ADS1256_SIM_COST: bad value '") + bad + "'\n");
}

INSTANTIATE_TEST_SUITE_P(Values, KernelCostsRefused,
                         testing::Values(BadCost{"pi3", "pi3"}, BadCost{"gpio_empty", "gpio="},
                                         BadCost{"gpio_negative", "gpio=-1"},
                                         BadCost{"unknown_names", "register=1,cpu=2"}, BadCost{"empty", ""}),
                         [](const testing::TestParamInfo<BadCost>& i) { return std::string(i.param.name); });
