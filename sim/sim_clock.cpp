#include "sim_clock.h"

// The interposers below must be defined after these headers, so that on
// 32-bit targets built with 64-bit time_t they pick up the headers' asm
// labels (__gettimeofday64, __time64, __clock_gettime64) and replace exactly
// the symbols the programs call.
#include <sys/time.h>
#include <time.h>

#include <dlfcn.h>
#include <errno.h>

#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define SIM_NAME_GETTIMEOFDAY "__gettimeofday64"
#define SIM_NAME_TIME "__time64"
#define SIM_NAME_CLOCK_GETTIME "__clock_gettime64"
#else
#define SIM_NAME_GETTIMEOFDAY "gettimeofday"
#define SIM_NAME_TIME "time"
#define SIM_NAME_CLOCK_GETTIME "clock_gettime"
#endif

namespace {

bool g_virtual = false;
uint64_t g_vnow = 0;       // virtual: ns since the time line started
int64_t g_wallStart = 0;   // virtual wall clock at 0, ns since the epoch
uint64_t g_monoStart = 0;  // real: CLOCK_MONOTONIC at 0

using GettimeofdayFn = int (*)(struct timeval*, void*);
using TimeFn = time_t (*)(time_t*);
using ClockGettimeFn = int (*)(clockid_t, struct timespec*);
using ClockFn = clock_t (*)(void);

template <typename Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

ClockGettimeFn realClockGettime()
{
    static ClockGettimeFn fn = next<ClockGettimeFn>(SIM_NAME_CLOCK_GETTIME);
    return fn;
}

int64_t virtualWallNs() { return g_wallStart + (int64_t)g_vnow; }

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

bool isVirtual() { return g_virtual; }

uint64_t now() { return g_virtual ? g_vnow : realMonotonicNs() - g_monoStart; }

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

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept
{
    if (!g_virtual) {
        static GettimeofdayFn fn = next<GettimeofdayFn>(SIM_NAME_GETTIMEOFDAY);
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

extern "C" time_t time(time_t* out) noexcept
{
    if (!g_virtual) {
        static TimeFn fn = next<TimeFn>(SIM_NAME_TIME);
        return fn(out);
    }
    time_t t = (time_t)(virtualWallNs() / 1000000000ll);
    if (out)
        *out = t;
    return t;
}

extern "C" int clock_gettime(clockid_t id, struct timespec* tp) noexcept
{
    if (g_virtual && (id == CLOCK_REALTIME || id == CLOCK_PROCESS_CPUTIME_ID)) {
        int64_t ns = id == CLOCK_REALTIME ? virtualWallNs() : (int64_t)g_vnow;
        tp->tv_sec = (time_t)(ns / 1000000000ll);
        tp->tv_nsec = (long)(ns % 1000000000ll);
        return 0;
    }
    return realClockGettime()(id, tp);
}

extern "C" clock_t clock(void) noexcept
{
    if (!g_virtual) {
        static ClockFn fn = next<ClockFn>("clock");
        return fn();
    }
    return (clock_t)(g_vnow / (1000000000ull / CLOCKS_PER_SEC));
}
