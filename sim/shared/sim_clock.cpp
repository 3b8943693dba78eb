// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim_clock.h"

#include <algorithm>
#include "pi_constants.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>

#ifndef SIM_CLOCK_WRAPPED
#include <dlfcn.h>
#endif

// The C library's clock_gettime, for the real clocks: the front ends
// define the name themselves (see sim_wait.h). A dynamically linked program,
// or an emulated machine's preload library, reaches the C library's through
// dlsym(RTLD_NEXT). A statically linked one (the emulated ARM test builds)
// has its calls redirected at link time (--wrap=<name>, set in
// sim/CMakeLists.txt), and __real_<name> is the C library's. On 32-bit
// targets built with 64-bit time_t the name is the time64 one.
#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define SIM_NAME_CLOCK_GETTIME "__clock_gettime64"
#else
#define SIM_NAME_CLOCK_GETTIME "clock_gettime"
#endif

#ifdef SIM_CLOCK_WRAPPED
extern "C" int simReal_clock_gettime(clockid_t, struct timespec*) __asm__("__real_" SIM_NAME_CLOCK_GETTIME);
#endif

namespace {

bool g_virtual = false;
uint64_t g_vnow = 0;            // virtual: ns since the time line started
int64_t g_wallStart = 0;        // virtual wall clock at 0, ns since the epoch
uint64_t g_monoStart = 0;       // real: CLOCK_MONOTONIC at 0
uint64_t g_lastMonoRead = 0;    // virtual: board time of the program's last monotonic read
bool g_monoRead = false;        // ... if any since the start
unsigned g_idleMonoReads = 0;   // reads since that found the board's clock unmoved
bool g_followMonotonic = false; // virtual: the program's CLOCK_MONOTONIC too

using ClockGettimeFn = int (*)(clockid_t, struct timespec*);

ClockGettimeFn realClockGettime()
{
#ifdef SIM_CLOCK_WRAPPED
    return simReal_clock_gettime;
#else
    static ClockGettimeFn fn = reinterpret_cast<ClockGettimeFn>(dlsym(RTLD_NEXT, SIM_NAME_CLOCK_GETTIME));
    return fn;
#endif
}

// The kernel's own timespec (64-bit seconds and nanoseconds on every
// target): 32-bit targets have the time64 system calls, 64-bit ones take
// this layout under the plain names.
struct KernelTimespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};
#ifdef SYS_clock_nanosleep_time64
constexpr long kSysClockNanosleep = SYS_clock_nanosleep_time64;
#else
constexpr long kSysClockNanosleep = SYS_clock_nanosleep;
#endif

int64_t virtualWallNs()
{
    return g_wallStart + (int64_t)g_vnow;
}

} // namespace

namespace sim {
namespace clk {

uint64_t realMonotonicNs()
{
    struct timespec ts;
    realClockGettime()(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int64_t realWallNs()
{
    struct timespec ts;
    realClockGettime()(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

void startTimeline(bool virtualTime, int64_t wallStartNs)
{
    g_virtual = virtualTime;
    g_vnow = 0;
    g_wallStart = wallStartNs;
    g_monoStart = realMonotonicNs();
    g_monoRead = false;
    g_followMonotonic = false;
}

bool isVirtual()
{
    return g_virtual;
}

uint64_t now()
{
    return g_virtual ? g_vnow : realMonotonicNs() - g_monoStart;
}

void advance(uint64_t ns)
{
    if (g_virtual) {
        g_vnow += ns;
        return;
    }
    uint64_t left = ns;
    while (realSleep(CLOCK_MONOTONIC, 0, left, &left) == EINTR) {
    }
}

int realSleep(clockid_t id, int flags, uint64_t ns, uint64_t* left)
{
    KernelTimespec req{(int64_t)(ns / 1000000000ull), (int64_t)(ns % 1000000000ull)}, rem{0, 0};
    if (syscall(kSysClockNanosleep, id, flags, &req, &rem) == 0)
        return 0;
    int e = errno;
    if (e == EINTR && left && !(flags & TIMER_ABSTIME))
        *left = (uint64_t)rem.tv_sec * 1000000000ull + (uint64_t)rem.tv_nsec;
    return e;
}

void spin(uint64_t ns)
{
    if (g_virtual) {
        g_vnow += ns;
        return;
    }
    uint64_t end = realMonotonicNs() + ns;
    while (realMonotonicNs() < end) {
    }
}

void followMonotonic(bool on)
{
    g_followMonotonic = on;
}
bool followsMonotonic()
{
    return g_virtual && g_followMonotonic;
}
// Virtual: starts at the real monotonic clock of the run's start, so that
// its values look like the machine's.
uint64_t programMonotonicRead(uint64_t busyReadNs, unsigned freeReads)
{
    if (g_virtual && g_monoRead && g_lastMonoRead == g_vnow) {
        if (++g_idleMonoReads > freeReads)
            g_vnow += busyReadNs;
    } else {
        g_idleMonoReads = 0;
    }
    g_monoRead = true;
    g_lastMonoRead = g_vnow;
    return programMonotonicNs();
}

uint64_t programMonotonicNs()
{
    return g_monoStart + g_vnow;
}
uint64_t programMonotonicAt(uint64_t t)
{
    // Real time: board time is CLOCK_MONOTONIC less its value at 0. Virtual
    // time, where the program's clock follows the board: the same; where it
    // does not, the program reads the real clock, which stands for now.
    if (!g_virtual || g_followMonotonic)
        return g_monoStart + t;
    return realMonotonicNs() - (g_vnow - std::min(t, g_vnow));
}
int64_t programWallNs()
{
    return virtualWallNs();
}

void jumpTo(uint64_t t)
{
    if (g_virtual && t > g_vnow)
        g_vnow = t;
}

} // namespace clk
} // namespace sim
