// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel board's line layer and the board's start on it, in this very
// test process on the emulated kernel devices (preloaded by the test): a
// line whose info cannot be read is neither free nor in use, and the board
// does not start on it. DEV_LinesUsed is wrapped at link time (--wrap), so
// that a test can have it fail for one line as an unreadable line's does.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>

#include <bcm2835.h>

#include <cstring>
#include <string>

#include "kernel_lines.h"

// The layer's function by its C++ symbol (size_t is "m" on 64-bit
// targets, "j" on 32-bit ones), as the linker's --wrap names it.
#if __SIZEOF_SIZE_T__ == 8
#define LINES_USED_SYMBOL "_Z13DEV_LinesUsedP10gpiod_chipjPcm"
#else
#define LINES_USED_SYMBOL "_Z13DEV_LinesUsedP10gpiod_chipjPcj"
#endif
int realLinesUsed(struct gpiod_chip* chip, unsigned offset, char* consumer,
                  size_t size) __asm__("__real_" LINES_USED_SYMBOL);
int wrappedLinesUsed(struct gpiod_chip* chip, unsigned offset, char* consumer,
                     size_t size) __asm__("__wrap_" LINES_USED_SYMBOL);

namespace {

// The line whose info the wrapped DEV_LinesUsed cannot read (-1: none).
int unreadableLine = -1;

// Whether this process's ioctl is the emulated devices' one: the test must
// never reach a machine's own GPIO chips.
bool onEmulatedDevices()
{
    void* ioctlFn = dlsym(RTLD_DEFAULT, "ioctl");
    Dl_info info;
    return ioctlFn && dladdr(ioctlFn, &info) && info.dli_fname &&
           std::strstr(info.dli_fname, "ads1256_kernel_devices") != nullptr;
}

class KernelLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!onEmulatedDevices())
            GTEST_SKIP() << "the emulated kernel devices are not preloaded into this process";
        unreadableLine = -1;
    }
    void TearDown() override { unreadableLine = -1; }
};

// Free, or not known: the layer says which, on either libgpiod.
TEST_F(KernelLines, LineWhoseInfoCannotBeReadIsNeitherFreeNorUsed)
{
    struct gpiod_chip* chip = DEV_LinesOpenChip("/dev/gpiochip0");
    ASSERT_NE(chip, nullptr) << strerror(errno);
    const int drdy = DEV_LinesFind(chip, "GPIO17");
    ASSERT_EQ(drdy, 17);
    char consumer[64] = "";
    EXPECT_EQ(realLinesUsed(chip, (unsigned)drdy, consumer, sizeof consumer), 0);
    // The Pi 4's header chip has 58 lines: there is no info of a 59th to read.
    errno = 0;
    EXPECT_EQ(realLinesUsed(chip, 58, consumer, sizeof consumer), -1);
    EXPECT_EQ(errno, EINVAL);
    DEV_LinesCloseChip(chip);
}

// A converter line whose state cannot be read may be held by someone else:
// the board says so and does not start, and requests no line.
TEST_F(KernelLines, BoardDoesNotStartOnALineWhoseInfoCannotBeRead)
{
    unreadableLine = 22;
    ::testing::internal::CaptureStderr();
    const int started = bcm2835_init();
    const std::string err = ::testing::internal::GetCapturedStderr();
    unreadableLine = -1;
    if (started)
        bcm2835_close();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(err, "bcm2835_init: GPIO22 (/dev/gpiochip0 line 22): cannot read whether it is in use: "
                   "Input/output error\n");

    // Nothing was kept: the lines are free, and the board starts as usual.
    struct gpiod_chip* chip = DEV_LinesOpenChip("/dev/gpiochip0");
    ASSERT_NE(chip, nullptr) << strerror(errno);
    char consumer[64] = "";
    for (unsigned line : {17u, 18u, 22u})
        EXPECT_EQ(realLinesUsed(chip, line, consumer, sizeof consumer), 0) << line << " " << consumer;
    DEV_LinesCloseChip(chip);
    ASSERT_EQ(bcm2835_init(), 1);
    bcm2835_close();
}

} // namespace

int wrappedLinesUsed(struct gpiod_chip* chip, unsigned offset, char* consumer, size_t size)
{
    if ((int)offset == unreadableLine) {
        errno = EIO;
        return -1;
    }
    return realLinesUsed(chip, offset, consumer, size);
}
