// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim_clock.h"
#include "pi_constants.h"

// The interposers below must be defined after these headers, so that on
// 32-bit targets built with 64-bit time_t they pick up the headers' asm
// labels (__gettimeofday64, __time64, __clock_gettime64) and replace exactly
// the symbols the programs call.
#include <sys/time.h>
#include <time.h>

#include <errno.h>

#ifndef SIM_CLOCK_WRAPPED
#include <dlfcn.h>
#endif

#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define SIM_NAME_GETTIMEOFDAY "__gettimeofday64"
#define SIM_NAME_TIME "__time64"
#define SIM_NAME_CLOCK_GETTIME "__clock_gettime64"
#else
#define SIM_NAME_GETTIMEOFDAY "gettimeofday"
#define SIM_NAME_TIME "time"
#define SIM_NAME_CLOCK_GETTIME "clock_gettime"
#endif

// Two ways to stand in for the C library's clocks. A dynamically linked
// program gets this library's definitions of the names (the dynamic linker
// finds them first) and reaches the C library's through dlsym(RTLD_NEXT). A
// statically linked one (the emulated ARM test builds) cannot define them: the
// static C library defines them in the same objects as other functions it
// needs, and there is no dynamic linker to ask for "the next" definition. There
// every call is redirected at link time instead (--wrap=<name>, set in
// sim/CMakeLists.txt), to __wrap_<name> here, and __real_<name> is the C
// library's.
#ifdef SIM_CLOCK_WRAPPED
#define SIM_ENTRY(fn) simWrapped_##fn
extern "C" {
int simWrapped_gettimeofday(struct timeval*, void*) noexcept __asm__("__wrap_" SIM_NAME_GETTIMEOFDAY);
time_t simWrapped_time(time_t*) noexcept __asm__("__wrap_" SIM_NAME_TIME);
int simWrapped_clock_gettime(clockid_t, struct timespec*) noexcept __asm__("__wrap_" SIM_NAME_CLOCK_GETTIME);
clock_t simWrapped_clock(void) noexcept __asm__("__wrap_clock");
int simReal_gettimeofday(struct timeval*, void*) __asm__("__real_" SIM_NAME_GETTIMEOFDAY);
time_t simReal_time(time_t*) __asm__("__real_" SIM_NAME_TIME);
int simReal_clock_gettime(clockid_t, struct timespec*) __asm__("__real_" SIM_NAME_CLOCK_GETTIME);
clock_t simReal_clock(void) __asm__("__real_clock");
}
#define SIM_NEXT(Fn, fn, name) (static_cast<Fn>(simReal_##fn))
#else
#define SIM_ENTRY(fn) fn
#define SIM_NEXT(Fn, fn, name) (next<Fn>(name))
#endif

namespace {

bool g_virtual = false;
uint64_t g_vnow = 0;            // virtual: ns since the time line started
int64_t g_wallStart = 0;        // virtual wall clock at 0, ns since the epoch
uint64_t g_monoStart = 0;       // real: CLOCK_MONOTONIC at 0
bool g_followMonotonic = false; // virtual: the program's CLOCK_MONOTONIC too

using GettimeofdayFn = int (*)(struct timeval*, void*);
using TimeFn = time_t (*)(time_t*);
using ClockGettimeFn = int (*)(clockid_t, struct timespec*);
using ClockFn = clock_t (*)(void);

#ifndef SIM_CLOCK_WRAPPED
template <typename Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
#endif

ClockGettimeFn realClockGettime()
{
    static ClockGettimeFn fn = SIM_NEXT(ClockGettimeFn, clock_gettime, SIM_NAME_CLOCK_GETTIME);
    return fn;
}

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
    struct timespec ts;
    ts.tv_sec = (time_t)(ns / 1000000000ull);
    ts.tv_nsec = (long)(ns % 1000000000ull);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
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
uint64_t programMonotonicNs()
{
    return g_monoStart + g_vnow;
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

// ---- The process clocks ------------------------------------------------------
// The programs busy-poll the converter, so in virtual time their processor
// time is taken to be the time elapsed since the board started.

extern "C" int SIM_ENTRY(gettimeofday)(struct timeval* __restrict tv, void* __restrict tz) noexcept
{
    if (!g_virtual) {
        static GettimeofdayFn fn = SIM_NEXT(GettimeofdayFn, gettimeofday, SIM_NAME_GETTIMEOFDAY);
        return fn(tv, tz);
    }
    int64_t ns = virtualWallNs();
    tv->tv_sec = (time_t)(ns / 1000000000ll);
    tv->tv_usec = (suseconds_t)((ns % 1000000000ll) / 1000);
    if (tz) {
        struct timezone* z = static_cast<struct timezone*>(tz);
        z->tz_minuteswest = 0;
        z->tz_dsttime = 0;
    }
    return 0;
}

extern "C" time_t SIM_ENTRY(time)(time_t* out) noexcept
{
    if (!g_virtual) {
        static TimeFn fn = SIM_NEXT(TimeFn, time, SIM_NAME_TIME);
        return fn(out);
    }
    time_t t = (time_t)(virtualWallNs() / 1000000000ll);
    if (out)
        *out = t;
    return t;
}

extern "C" int SIM_ENTRY(clock_gettime)(clockid_t id, struct timespec* tp) noexcept
{
    if (g_virtual && (id == CLOCK_REALTIME || id == CLOCK_PROCESS_CPUTIME_ID)) {
        int64_t ns = id == CLOCK_REALTIME ? virtualWallNs() : (int64_t)g_vnow;
        tp->tv_sec = (time_t)(ns / 1000000000ll);
        tp->tv_nsec = (long)(ns % 1000000000ll);
        return 0;
    }
    if (g_virtual && g_followMonotonic &&
        (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
         id == CLOCK_BOOTTIME)) {
        g_vnow += sim::k::kClockReadNs;
        uint64_t ns = sim::clk::programMonotonicNs();
        tp->tv_sec = (time_t)(ns / 1000000000ull);
        tp->tv_nsec = (long)(ns % 1000000000ull);
        return 0;
    }
    return realClockGettime()(id, tp);
}

extern "C" clock_t SIM_ENTRY(clock)(void) noexcept
{
    if (!g_virtual) {
        static ClockFn fn = SIM_NEXT(ClockFn, clock, "clock");
        return fn();
    }
    return (clock_t)(g_vnow / (1000000000ull / CLOCKS_PER_SEC));
}
