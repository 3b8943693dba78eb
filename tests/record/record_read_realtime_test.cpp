// SPDX-License-Identifier: GPL-3.0-or-later
// ad_record in real time beside a host that falls behind: a busy process on
// the same core and random SIGSTOP/SIGCONT. Constant inputs, so that every
// value in the file can be checked; the sweeps the host could not read in
// time must be marked lost, and the count must be the converter's own.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "record_files.h"
#include "run_program.h"

using namespace testsupport;
using namespace recordfiles;

namespace {

uint64_t figure(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return UINT64_MAX;
    return std::stoull(text.substr(at + label.size()));
}

// A process that only spins, on one core.
pid_t busyOn(int cpu)
{
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        for (volatile unsigned long i = 0;; i = i + 1) {
        }
    }
    return pid;
}

// The core this test may use for both (the first it is allowed on).
int sharedCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            return c;
    return 0;
}

struct Case {
    const char* name;
    std::vector<std::string> inputs; // AIN0 alone, or the pairs 0-1 and 2-3
    const char* rate;
};
// Named in the test list by its case, not by its bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class AdRecordFallingBehind : public ::testing::TestWithParam<Case> {};

// Every value in the file is its input's; the sweep numbers count the
// conversions (continuous read) or sweeps (cycling) with the lost ones
// marked, as the converter counted them; every result the converter
// corrupted is among the readings ad_record did not write.
TEST_P(AdRecordFallingBehind, WritesOnlyRightValuesAndTrueCounts)
{
    const Case& c = GetParam();
    const std::string dir = tempDir("rec-behind");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=real", "ADS1256_SIM_STRICT=all",
             "ADS1256_SIM_INPUTS=AIN0=0.5,AIN1=0.25,AIN2=-0.0123,AIN3=0.04",
             "ADS1256_SIM_REPORT=" + dir + "/report.txt"};
    std::string list;
    for (const std::string& i : c.inputs)
        list += (list.empty() ? "" : ",") + i;
    o.args = {"--inputs", list, "--rate", c.rate, "--duration", "3", "-q", "-o", dir + "/r.csv"};
    const int cpu = sharedCore();
    const unsigned seed = testSeed();
    pid_t busy = -1;
    o.onStart = [&](pid_t pid) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(pid, sizeof set, &set);
        busy = busyOn(cpu);
        // Stopped and continued at random while it records.
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> gap(20000, 200000), hold(1000, 30000);
        usleep(300000);
        for (int i = 0; i < 12; ++i) {
            usleep(gap(rng));
            kill(pid, SIGSTOP);
            usleep(hold(rng));
            kill(pid, SIGCONT);
        }
    };
    RunResult r = run(program("ad_record"), o);
    if (busy > 0) {
        kill(busy, SIGKILL);
        waitpid(busy, nullptr, 0);
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const Csv csv = parseCsv(readFile(dir + "/r.csv"));
    // Under qemu-user the program may run far slower than any Pi: where no
    // read can be proven whole (each takes longer than a period), nothing
    // is kept, and ad_record says so; the counts below hold all the same.
    const char* emulator = getenv("TEST_PROGRAM_EMULATOR");
    if (emulator && *emulator && csv.rows.empty()) {
        EXPECT_NE(r.err.find("no reading was proven whole"), std::string::npos) << r.err;
    } else {
        ASSERT_GT(csv.rows.size(), 100u) << r.err;
    }
    size_t wrong = 0;
    for (const std::vector<double>& row : csv.rows) {
        ASSERT_EQ(row.size(), 2 + c.inputs.size());
        if (c.inputs.size() == 1) {
            wrong += codeOf(row[2]) != codeFor(0.5);
        } else {
            wrong += codeOf(row[2]) != codeFor(0.5 - 0.25);
            wrong += codeOf(row[3]) != codeFor(-0.0123 - 0.04);
        }
    }
    EXPECT_EQ(wrong, 0u) << "of " << csv.rows.size() << " rows";
    // Sweep numbers: every one either in the file or marked lost.
    if (!csv.rows.empty()) {
        EXPECT_EQ(csv.rows.back()[0] + 1, (double)(csv.rows.size() + csv.marked));
    }
    EXPECT_NE(r.err.find(", lost " + std::to_string(csv.marked)), std::string::npos) << r.err;
    uint64_t replaced = 0, dropped = 0, outside = 0;
    const size_t at = r.err.find(" conversions replaced unread, ");
    if (csv.marked > 0 || at != std::string::npos) {
        ASSERT_NE(at, std::string::npos) << r.err;
        const size_t from = r.err.rfind("ad_record: ", at) + 11;
        unsigned long long a = 0, b = 0, c2 = 0;
        ASSERT_EQ(sscanf(r.err.c_str() + from,
                         "%llu conversions replaced unread, %llu readings dropped, %llu conversions before",
                         &a, &b, &c2),
                  3)
            << r.err;
        replaced = a, dropped = b, outside = c2;
    }
    EXPECT_EQ(replaced + dropped, csv.marked);
    // Where the host was too slow at the start or the end to bracket DRDY's
    // fall closely (qemu-user: the first continuous read's path takes
    // several periods there), ad_record says by how many the conversions
    // outside the recording may be off; the counts inside it stay exact.
    uint64_t spread = 0;
    if (const size_t w = r.err.find(" after the last are counted to within "); w != std::string::npos)
        spread = std::stoull(r.err.substr(w + std::string(" after the last are counted to within ").size()));
    EXPECT_EQ(r.err.find("counts of lost conversions not proven"), std::string::npos) << r.err;
    const std::string report = readFile(dir + "/report.txt");
    const uint64_t corrupted = figure(report, "results corrupted: ");
    ASSERT_NE(corrupted, UINT64_MAX) << report;
    // Each corrupted read was dropped, or was one of a conversion outside
    // the recording (a read before sweep 0 that only found the time line).
    EXPECT_LE(corrupted, dropped + outside + spread) << report;
    if (c.inputs.size() == 1) {
        // Sweep k is conversion k: each conversion the converter made from
        // the first read on is a row, or counted lost (replaced unread, or
        // read and dropped), or said to lie before sweep 0 (a first read
        // may only find when results come) or after the last.
        const uint64_t overwritten = figure(report, "conversions overwritten unread: ");
        const uint64_t made = figure(report, "conversions read: ") + overwritten;
        const uint64_t counted = csv.rows.size() + csv.marked + outside;
        // One at most apart: the continuous read ends with SDATAC as soon
        // as DRDY falls, and a host held up between that look and SDATAC's
        // clocks lets one more result replace the held one, which the
        // converter counts and the host cannot see.
        EXPECT_LE(std::max(made, counted) - std::min(made, counted), 1u + spread) << report << r.err;
        // Every conversion overwritten unread is marked lost, or lies before
        // sweep 0 or after the last.
        EXPECT_GE(csv.marked + outside + spread, overwritten) << report << r.err;
    }
    RecordProperty("rows", std::to_string(csv.rows.size()));
    RecordProperty("lost", std::to_string(csv.marked));
    RecordProperty("dropped", std::to_string(dropped));
    RecordProperty("overwritten", std::to_string(figure(report, "conversions overwritten unread: ")));
    RecordProperty("corrupted", std::to_string(corrupted));
    RecordProperty("outside_spread", std::to_string(spread));
}

INSTANTIATE_TEST_SUITE_P(Table, AdRecordFallingBehind,
                         ::testing::Values(Case{"Continuous30000", {"0"}, "30000"},
                                           Case{"Cycled30000", {"0-1", "2-3"}, "30000"},
                                           Case{"Cycled1000", {"0-1", "2-3"}, "1000"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

} // namespace
