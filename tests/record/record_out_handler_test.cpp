// SPDX-License-Identifier: GPL-3.0-or-later
// ad_record's stop handler allocates nothing, whenever a stop signal comes:
// ad_record_handlercheck counts what is allocated while a handler runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "run_program.h"

using namespace testsupport;

// Runs the instrumented recorder once per stop signal, sends the signal when the CSV file has
// grown, then reads the handler and allocation counts from the report it prints on standard error
// at exit.
class RecordOutHandler : public ::testing::TestWithParam<int> {};

TEST_P(RecordOutHandler, AllocatesNothing)
{
    std::string dir = tempDir("rec-out-handler");
    RunOptions o = simulated({"ADS1256_SIM_INPUTS=AIN0=0.5,AIN1=0.25"});
    // Neither -n nor -d is given, so the recording goes on until the signal stops it.
    o.args = {"-i", "0,1", "-r", "100", "-o", dir + "/r.csv"};
    const int sig = GetParam();
    o.onStart = [&](pid_t pid) {
        // Polls each millisecond for 3000 bytes; after 60000 tries the signal is sent anyway.
        for (int ms = 0; ms < 60000 && readFile(dir + "/r.csv").size() < 3000; ++ms)
            usleep(1000);
        kill(pid, sig);
    };
    RunResult r = run(program("ad_record_handlercheck"), o);
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned long handlers = 0, allocations = 0;
    const size_t at = r.err.find("handler-check: handlers ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(
        sscanf(r.err.c_str() + at, "handler-check: handlers %lu allocations %lu", &handlers, &allocations),
        2);
    // Needed because zero allocations would also be reported if no handler had run.
    EXPECT_GE(handlers, 1u) << "the signal never reached a handler";
    EXPECT_EQ(allocations, 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, RecordOutHandler, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& i) {
                             // SIGINT becomes the test name suffix INT.
                             return std::string(sigabbrev_np(i.param));
                         });
