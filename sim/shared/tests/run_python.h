// SPDX-License-Identifier: GPL-3.0-or-later
// A Python script run as a user on this build's board runs one: under the
// emulated Pi's launcher, or (the kernel board's build) straight, as every
// program a test starts there runs on the emulated kernel devices.
#pragma once

#include <string>

#include "run_program.h"

#ifdef TEST_PYTHON
inline testsupport::RunResult runPython(const std::string& script, testsupport::RunOptions o)
{
#ifdef TEST_KERNEL_BOARD
    o.args = {"-c", script};
    return testsupport::run(TEST_PYTHON, o);
#else
    o.args = {TEST_PYTHON, "-c", script};
    return testsupport::run(testsupport::program("pi_emulator"), o);
#endif
}
#endif
