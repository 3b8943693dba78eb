// SPDX-License-Identifier: GPL-3.0-or-later
// The real-board programs on a machine that is not a Pi: the bcm2835 library
// cannot map the peripherals, says why on stderr, and the program must stop
// before touching anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "run_program.h"

using namespace testsupport;

TEST(HardwareBoard, AdScanWithoutDevMemFailsCleanly)
{
    // Never run a real-board build where the library could actually map
    // peripheral registers.
    if (access("/dev/mem", F_OK) == 0)
        GTEST_SKIP() << "/dev/mem exists: not running the real-board program here";

    RunResult r = run(program("ad_scan"), {});
    const char* device = geteuid() == 0 ? "/dev/mem" : "/dev/gpiomem";
    EXPECT_EQ(r.err, std::string("bcm2835_init: Unable to open ") + device + ": " + strerror(ENOENT) + "\n");
    EXPECT_EQ(r.out, "demo\r\nbcm2835 init failed  !!! \r\n");
    EXPECT_EQ(r.status, 1);
}
