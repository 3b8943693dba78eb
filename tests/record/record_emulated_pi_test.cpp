// SPDX-License-Identifier: GPL-3.0-or-later
// ad_record of the real-board build, Debian's bcm2835 library inside, on the
// emulated Pi: its frames go through the library's multi-byte transfer and
// the emulated SPI0, and the values come out as on the simulated board.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "run_program.h"

using namespace testsupport;

namespace {

// Runs ad_record under pi_emulator with fixed input voltages, then checks what the run leaves
// behind: its exit status and stderr summary, the CSV and the emulator's report. The directory
// passed to onPi ties the two halves together, since the test reads r.csv and report.txt back from
// it once the run has ended. Voltages are compared as integer codes, and where threads cannot run
// the tests are skipped.
RunResult onPi(std::vector<std::string> args, const std::string& dir)
{
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual", "ADS1256_SIM_REPORT=" + dir + "/report.txt",
             "ADS1256_SIM_INPUTS=AIN0=0.5,AIN1=0.25,AIN7=1.2"};
    o.args = {std::string(REAL_BOARD_DIR) + "/ad_record", "-o", dir + "/r.csv"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeoutSec = 600;
    return run(program("pi_emulator"), o);
}

int32_t code(double volts)
{
    // Rounding to the nearest step absorbs the decimal rounding of the CSV text: 0.25 V gives
    // 419430.35, so 419430.
    return (int32_t)std::lround(volts * 8388607.0 / 5.0);
}

// ad_record writes its file from a thread of its own.
class ThreadsRun : public ::testing::Environment {
public:
    // A skip raised in a global environment's SetUp skips the tests of the whole program, not just
    // one.
    void SetUp() override
    {
        const std::string why = threadsCannotRun(std::string(REAL_BOARD_DIR) + "/ad_record");
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};
::testing::Environment* const kThreadsRun = ::testing::AddGlobalTestEnvironment(new ThreadsRun);

} // namespace

TEST(AdRecordOnThePi, CycledAndContinuousReadingsAreExact)
{
    struct Case {
        std::vector<std::string> args;
        size_t rows;
        std::vector<double> volts;
    };
    // "0-1" is a differential pair, 0.5 - 0.25 = 0.25 V, so the first case expects two values per
    // row, not three.
    for (const Case& c : {Case{{"--inputs", "0-1,7", "--rate", "1000", "--count", "20"}, 20, {0.25, 1.2}},
                          Case{{"--inputs", "0", "--rate", "30000", "--count", "3000"}, 3000, {0.5}}}) {
        std::string dir = tempDir("rec-pi");
        RunResult r = onPi(c.args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(", lost 0\n"), std::string::npos) << r.err;
        std::vector<std::string> rows;
        for (const std::string& line : lines(readFile(dir + "/r.csv")))
            if (!line.empty() && line[0] != '#' && line.rfind("sweep,", 0) != 0)
                rows.push_back(line);
        ASSERT_EQ(rows.size(), c.rows);
        for (const std::string& row : rows) {
            // Starts at the second comma, passing over the first two columns; stod then stops at
            // the next comma by itself.
            size_t at = row.find(',', row.find(',') + 1);
            for (double v : c.volts) {
                ASSERT_NE(at, std::string::npos) << row;
                const double written = std::stod(row.substr(at + 1));
                EXPECT_EQ(code(written), code(v)) << row;
                at = row.find(',', at + 1);
            }
        }
        const std::string report = readFile(dir + "/report.txt");
        EXPECT_NE(report.find("breaches: 0\n"), std::string::npos) << report;
        EXPECT_NE(report.find("mapping released: yes"), std::string::npos) << report;
    }
}
