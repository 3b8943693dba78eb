// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel board's line layer and the board's start on it, in this very
// test process on the emulated kernel devices (preloaded by the test): a
// line whose info cannot be read is neither free nor in use, and the board
// does not start on it. DEV_LinesUsed is wrapped at link time (--wrap), so
// that a test can have it fail for one line as an unreadable line's does.
// And DRDY's falls as the board gives them from the line's edge events:
// their time stamps are the converter's fall instants, their count the
// converter's results, on either libgpiod.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <time.h>

#include <bcm2835.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "DEV_Config.h"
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

// The converter after power-up converts at 30,000 SPS: a result every
// 256 cycles of its 7.68 MHz clock.
constexpr double kPeriodNs = 1e9 / 30000;

int64_t monotonicNs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

void sleepUntilNs(int64_t t)
{
    struct timespec at = {(time_t)(t / 1000000000), (long)(t % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// The board started with its three lines, the converter running free (its
// results left unread: DRDY low but for a short pulse before each next).
class DrdyFalls : public KernelLines {
protected:
    void SetUp() override
    {
        KernelLines::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(bcm2835_init(), 1);
        bcm2835_gpio_fsel(PIN_RESET, BCM2835_GPIO_FSEL_OUTP);
        bcm2835_gpio_fsel(PIN_CS, BCM2835_GPIO_FSEL_OUTP);
        bcm2835_gpio_fsel(PIN_DRDY, BCM2835_GPIO_FSEL_INPT);
    }
    void TearDown() override
    {
        bcm2835_close();
        KernelLines::TearDown();
    }
    // The next fall the board can vouch for. A host held up for 16 periods
    // (a loaded machine) overflows the first version's queue, which then
    // drops the new falls: the one after is known again.
    DEV_DrdyFall next()
    {
        DEV_DrdyFall f{};
        for (int tries = 0; tries < 10; ++tries) {
            EXPECT_EQ(DEV_DrdyWaitFall(100000000, &f), DEV_DRDY_FELL);
            if (f.exact)
                return f;
            EXPECT_EQ(ADS1256_GPIOD_API, 1) << "only the first version drops the new falls";
        }
        ADD_FAILURE() << "no fall known exactly in 10";
        return f;
    }
};

// Each fall is stamped when the converter let DRDY fall: between the last
// look that found DRDY high and the first that found it low, and a period
// after the one before, to the nanosecond.
TEST_F(DrdyFalls, StampedAtTheConvertersFalls)
{
    DEV_DrdyFall f{};
    DEV_DrdyWaitFall(0, &f); // what came since the line was requested
    // Bracketed by looks: where the host was held up for a period between
    // the high look and the queue's read, a later fall may be the newest,
    // and the bracket says nothing (a loaded machine); most are not.
    int bracketed = 0;
    for (int i = 0; i < 40; ++i) {
        // The time before a look that found DRDY high (the pulse before a
        // result; in virtual time that look may move on to the fall).
        int64_t high = 0;
        for (;;) {
            const int64_t look = monotonicNs();
            if (bcm2835_gpio_lev(PIN_DRDY) == HIGH) {
                high = look;
                break;
            }
        }
        for (;;) {
            const int64_t look = monotonicNs();
            if (bcm2835_gpio_lev(PIN_DRDY) == LOW)
                break;
            high = look;
        }
        const int64_t low = monotonicNs();
        ASSERT_EQ(DEV_DrdyWaitFall(0, &f), DEV_DRDY_FELL) << i;
        if ((double)(monotonicNs() - high) >= kPeriodNs || !f.exact)
            continue;
        ++bracketed;
        EXPECT_GE(f.atNs, high) << i;
        EXPECT_LE(f.atNs, low) << i;
    }
    EXPECT_GE(bracketed, 20);
    // The falls waited for: as many as periods went by (the host may be
    // slower than one a period), each on the converter's time line.
    DEV_DrdyFall previous = next();
    for (int i = 0; i < 100; ++i) {
        DEV_DrdyFall f2{};
        ASSERT_EQ(DEV_DrdyWaitFall(100000000, &f2), DEV_DRDY_FELL);
        if (!f2.exact) {
            EXPECT_EQ(ADS1256_GPIOD_API, 1) << "only the first version drops the new falls";
            previous = next();
            continue;
        }
        ASSERT_GT(f2.falls, previous.falls) << i;
        const double periods = (double)(f2.falls - previous.falls);
        EXPECT_NEAR((double)(f2.atNs - previous.atNs), periods * kPeriodNs, 2.0 + periods * kPeriodNs * 1e-4)
            << i;
        previous = f2;
    }
}

// A host away for N periods or more (its sleep ends when the scheduler
// lets it) finds the newest fall, and the kernel's count says how many came
// and went unread, to the period the time stamps say; a queue that
// overflowed says so where it drops the new ones (the first version of the
// interface) and still counts right where it drops the oldest (the second).
class DrdyStall : public DrdyFalls, public ::testing::WithParamInterface<int> {};

TEST_P(DrdyStall, ShowsTheFallsPassedUnread)
{
    const int periods = GetParam();
    const DEV_DrdyFall before = next();
    sleepUntilNs(before.atNs + (int64_t)((periods + 0.5) * kPeriodNs));
    const int64_t back = monotonicNs();
    DEV_DrdyFall f{};
    ASSERT_EQ(DEV_DrdyWaitFall(0, &f), DEV_DRDY_FELL);
    const int64_t drained = monotonicNs();
    const double away = (double)(back - before.atNs) / kPeriodNs;
    ASSERT_GE(away, periods + 0.4); // (the converter's period is a whole number of ns)
    if (!f.exact) {
        // Only the first version drops, and only with its 16 queued.
        EXPECT_EQ(ADS1256_GPIOD_API, 1);
        EXPECT_GE(away, 16.0);
        // The queue's 16, and any that came while it was being drained.
        EXPECT_LE(f.falls - before.falls, 16u + (uint64_t)((double)(drained - back) / kPeriodNs) + 1);
    } else {
        if (ADS1256_GPIOD_API == 1) {
            EXPECT_LT(away, 17.0);
        }
        const uint64_t came = f.falls - before.falls;
        EXPECT_GE(came, (uint64_t)periods);
        // Its time stamp a whole number of periods on: the unread ones are
        // those between (the converter's crystal within 100 ppm).
        EXPECT_NEAR((double)(f.atNs - before.atNs), (double)came * kPeriodNs, 2.0 + came * kPeriodNs * 1e-4);
        // The newest: the next was still to come when the queue was read.
        EXPECT_LE(f.atNs, back);
        EXPECT_GT((double)f.atNs + kPeriodNs, (double)back) << "an older fall than the last";
        EXPECT_LE(back, drained);
    }
    // Nothing queued now: the next is the next fall, a period on.
    const int64_t asked = monotonicNs();
    const DEV_DrdyFall after = next();
    EXPECT_GT(after.atNs, before.atNs);
    EXPECT_LE((double)after.atNs, (double)monotonicNs());
    EXPECT_GE((double)after.atNs, (double)asked - kPeriodNs);
}

INSTANTIATE_TEST_SUITE_P(Periods, DrdyStall, ::testing::Values(1, 5, 40),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param); });

// A line requested as an output, or none at all: no falls to wait for.
TEST_F(KernelLines, NoFallsWithoutDrdyAsAnInput)
{
    DEV_DrdyFall f{};
    EXPECT_EQ(DEV_DrdyWaitFall(0, &f), DEV_DRDY_NONE);
    ASSERT_EQ(bcm2835_init(), 1);
    EXPECT_EQ(DEV_DrdyWaitFall(0, &f), DEV_DRDY_NONE);
    bcm2835_gpio_fsel(PIN_DRDY, BCM2835_GPIO_FSEL_OUTP);
    EXPECT_EQ(DEV_DrdyWaitFall(0, &f), DEV_DRDY_NONE);
    bcm2835_gpio_fsel(PIN_DRDY, BCM2835_GPIO_FSEL_INPT);
    EXPECT_NE(DEV_DrdyWaitFall(0, &f), DEV_DRDY_NONE);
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
