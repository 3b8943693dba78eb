// SPDX-License-Identifier: GPL-3.0-or-later
// Every way a program waits or reads the time, on the board's virtual time
// line: this test program is itself linked with the stand-in, so the C
// library calls below are the stand-in's (link-time wrapped in the static
// cross builds).
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#include <bcm2835.h>

#include "backdoor.h"
#include "sim_clock.h"

namespace {

constexpr int64_t kWallStartSec = 2240524800; // 2041: past the 32-bit time_t limit

// A fresh virtual board whose monotonic clock follows it, as in a program run.
void startVirtual()
{
    sim::Config c;
    c.wallStartSec = kWallStartSec;
    sim::start(c);
    sim::clk::followMonotonic(true);
}

int64_t ns(const struct timespec& ts)
{
    return (int64_t)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

int64_t monotonic()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ns(ts);
}

struct Wait {
    const char* name;
    std::function<int()> wait; // 0 when the call reported success
    uint64_t expectNs;
};

// A wait of each kind moves the board's clock by exactly its length, and the
// wall clock, the monotonic clock, the processor time, gettimeofday and time
// move with it.
const Wait kWaits[] = {
    {"usleep", [] { return usleep(1500); }, 1500000},
    {"sleep", [] { return (int)sleep(2); }, 2000000000},
    {"nanosleep",
     [] {
         struct timespec ts = {1, 250};
         return nanosleep(&ts, nullptr);
     },
     1000000250},
    {"clock_nanosleep monotonic",
     [] {
         struct timespec ts = {0, 7000};
         return clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
     },
     7000},
    {"clock_nanosleep realtime",
     [] {
         struct timespec ts = {0, 9000};
         return clock_nanosleep(CLOCK_REALTIME, 0, &ts, nullptr);
     },
     9000},
    {"clock_nanosleep monotonic absolute",
     [] {
         struct timespec ts;
         clock_gettime(CLOCK_MONOTONIC, &ts);
         ts.tv_sec += 3;
         return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
     },
     3000000000},
    {"clock_nanosleep realtime absolute",
     [] {
         struct timespec ts = {(time_t)kWallStartSec + 5, 0};
         return clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
     },
     5000000000},
    {"clock_nanosleep absolute, in the past",
     [] {
         struct timespec ts = {(time_t)kWallStartSec - 1, 0};
         return clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
     },
     0},
    {"select without descriptors",
     [] {
         struct timeval tv = {0, 20};
         return select(0, nullptr, nullptr, nullptr, &tv);
     },
     20000},
    {"poll without descriptors", [] { return poll(nullptr, 0, 4); }, 4000000},
    {"ppoll without descriptors",
     [] {
         struct timespec ts = {0, 30000};
         return ppoll(nullptr, 0, &ts, nullptr);
     },
     30000},
};

void PrintTo(const Wait& w, std::ostream* os)
{
    *os << w.name;
}

class WaitKinds : public ::testing::TestWithParam<Wait> {};

TEST_P(WaitKinds, EachIsAStepOfTheBoardClock)
{
    const Wait& w = GetParam();
    startVirtual();
    int64_t mono0 = monotonic();
    struct timespec wall0, cpu0;
    clock_gettime(CLOCK_REALTIME, &wall0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    uint64_t t0 = sim::nowNs();
    EXPECT_EQ(w.wait(), 0);
    EXPECT_EQ(sim::nowNs() - t0, w.expectNs);

    // All the clocks agree on what passed.
    int64_t passed = (int64_t)w.expectNs;
    EXPECT_EQ(monotonic() - mono0, passed);
    struct timespec wall, cpu;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    EXPECT_EQ(ns(wall) - ns(wall0), passed);
    EXPECT_EQ(ns(cpu) - ns(cpu0), passed);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    EXPECT_EQ(tv.tv_sec, (time_t)(ns(wall) / 1000000000));
    EXPECT_EQ(tv.tv_usec, (suseconds_t)(ns(wall) % 1000000000 / 1000));
    EXPECT_EQ(time(nullptr), tv.tv_sec);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitKinds, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<Wait>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return name;
                         });

// A busy-wait on the monotonic clock comes to an end: past 16 reads in a
// row that find the clock unmoved each takes a microsecond; a read after
// other work takes none.
TEST(Waits, ABusyWaitOnTheMonotonicClockEnds)
{
    startVirtual();
    int64_t start = monotonic();
    int reads = 0;
    while (monotonic() - start < 50000)
        ++reads;
    EXPECT_EQ(reads, 16 + 49);
    EXPECT_EQ(sim::nowNs(), 50000u);
    bcm2835_delayMicroseconds(10);
    monotonic();
    EXPECT_EQ(sim::nowNs(), 60000u);
}

TEST(Waits, MalformedWaitsAreRefusedAsTheCLibraryRefusesThem)
{
    startVirtual();
    struct timespec bad = {0, 1000000000};
    errno = 0;
    EXPECT_EQ(nanosleep(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr), EINVAL);
    struct timespec negative = {-1, 0};
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &negative, nullptr), EINVAL);
    // The thread's processor-time clock cannot be slept on.
    struct timespec ok = {0, 1000};
    EXPECT_EQ(clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &ok, nullptr), EINVAL);
    struct timeval tv = {0, 1000000};
    errno = 0;
    EXPECT_EQ(select(0, nullptr, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sim::nowNs(), 0u);
}

// A descriptor that is ready ends the wait at once; one that is not lets the
// whole timeout pass on the board's clock, and select leaves no time over.
TEST(Waits, SelectAndPollOnTheKernelsDescriptors)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    startVirtual();

    fd_set r;
    FD_ZERO(&r);
    FD_SET(p[0], &r);
    struct timeval tv = {2, 0};
    EXPECT_EQ(select(p[0] + 1, &r, nullptr, nullptr, &tv), 0);
    EXPECT_FALSE(FD_ISSET(p[0], &r));
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(sim::nowNs(), 2000000000u);

    ASSERT_EQ(write(p[1], "x", 1), 1);
    FD_ZERO(&r);
    FD_SET(p[0], &r);
    fd_set w;
    FD_ZERO(&w);
    FD_SET(p[1], &w);
    tv = {2, 0};
    EXPECT_EQ(select(p[1] + 1, &r, &w, nullptr, &tv), 2);
    EXPECT_TRUE(FD_ISSET(p[0], &r));
    EXPECT_TRUE(FD_ISSET(p[1], &w));
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(sim::nowNs(), 2000000000u);

    struct pollfd fds[2] = {{p[0], POLLIN, 0}, {-1, POLLIN, 7}};
    EXPECT_EQ(poll(fds, 2, 1000), 1);
    EXPECT_EQ(fds[0].revents, POLLIN);
    EXPECT_EQ(fds[1].revents, 0);
    EXPECT_EQ(sim::nowNs(), 2000000000u);

    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    struct timespec ts = {0, 500000};
    EXPECT_EQ(ppoll(fds, 1, &ts, nullptr), 0);
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(sim::nowNs(), 2000500000u);
    close(p[0]);
    close(p[1]);
}

// In real time the waits are real waits.
TEST(Waits, RealTimeWaitsTakeRealTime)
{
    sim::Config c;
    c.time = sim::TimeMode::Real;
    sim::start(c);
    int64_t before = monotonic();
    EXPECT_EQ(usleep(20000), 0);
    struct timespec ts = {0, 20000000};
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr), 0);
    EXPECT_EQ(poll(nullptr, 0, 20), 0);
    EXPECT_GE(monotonic() - before, 60000000);
}

} // namespace
