// SPDX-License-Identifier: GPL-3.0-or-later
// Start-ups that fail, the same way in all three programs: a converter that
// does not identify says so, ends with the banner, gives the board back and
// exits 1; a board that cannot start says why and touches nothing more.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "board_trace.h"
#include "run_program.h"

using namespace testsupport;

namespace {

struct Failure {
    const char* name;
    const char* fault;
    std::string out, err;
    bool boardReleased; // false: not one pin write, frame or shut-down reached the board
};

const Failure kFailures[] = {
    {"wrong_identity", "id=5", kBoardStarted + "ID Read failed \r\n" + kEndBanner, "", true},
    // A dead converter: DRDY never falls (one time-out) and the bus is pulled
    // high, so STATUS reads 0xFF, identity 15.
    {"dead_converter", "dead", kBoardStarted + "Time Out ...\r\nID Read failed \r\n" + kEndBanner, "", true},
    // An empty header: the Pi's pull-downs hold DRDY low and MISO reads 0x00,
    // identity 0, no time-out.
    {"no_converter", "absent", kBoardStarted + "ID Read failed \r\n" + kEndBanner, "", true},
    {"no_peripheral_memory", "no-mem", "demo\r\nbcm2835 init failed  !!! \r\n",
     "bcm2835_init: Unable to open /dev/mem: No such file or directory\n", false},
    {"no_root_rights", "no-root", kBoardStarted + "bcm2835 SPI0 start failed, root rights needed !!! \r\n",
     "", false},
};

void PrintTo(const Failure& f, std::ostream* os)
{
    *os << f.name;
}

const std::string kPrograms[] = {"ad_scan", "ad_logger", "ad_logger_3col"};

class StartupFailure : public ::testing::TestWithParam<std::tuple<std::string, Failure>> {};

TEST_P(StartupFailure, EndsWithStatus1)
{
    const std::string prog = std::get<0>(GetParam());
    const Failure& f = std::get<1>(GetParam());
    std::string dir = tempDir("startup");
    RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual", std::string("ADS1256_SIM_FAULT=") + f.fault,
             "ADS1256_SIM_TRACE=" + dir + "/trace.txt"};
    o.input = "1\nn\n"; // a logger that went on would calibrate and record
    o.workdir = dir;
    o.timeoutSec = 120;
    RunResult r = run(program(prog.c_str()), o);
    EXPECT_EQ(r.out, f.out);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.status, 1);
    std::string trace = readFile(dir + "/trace.txt");
    if (f.boardReleased) {
        EXPECT_NE(trace.find(kTraceSpiReleased), std::string::npos) << "board not released";
        EXPECT_NE(trace.find(kTraceBoardReleased), std::string::npos) << "board not released";
    } else {
        // The trace's own words for a pin write and a frame on the bus.
        EXPECT_EQ(trace.find(" PIN "), std::string::npos) << trace;
        EXPECT_EQ(trace.find(" FRAME"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("bcm2835_spi_setDataMode"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("bcm2835_spi_end"), std::string::npos) << trace;
    }
    EXPECT_EQ(readFile(dir + "/MyFile2.csv"), "") << "nothing logged";
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, StartupFailure,
                         ::testing::Combine(::testing::ValuesIn(kPrograms), ::testing::ValuesIn(kFailures)),
                         [](const ::testing::TestParamInfo<StartupFailure::ParamType>& info) {
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
