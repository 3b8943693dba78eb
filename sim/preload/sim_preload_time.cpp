// SPDX-License-Identifier: GPL-3.0-or-later
// The preload's sleeps: in virtual time a program's nanosleep and
// clock_nanosleep move the board's time line on instead of waiting; in real
// time they are the C library's.
//
// Defined after <time.h>, so that on a 32-bit target built with 64-bit
// time_t they take the header's names (__nanosleep64,
// __clock_nanosleep_time64), the ones the programs call.
#include <time.h>

#include <dlfcn.h>
#include <errno.h>

#include "sim_bus.h"
#include "sim_clock.h"

#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define SIM_NAME_NANOSLEEP "__nanosleep64"
#define SIM_NAME_CLOCK_NANOSLEEP "__clock_nanosleep_time64"
#else
#define SIM_NAME_NANOSLEEP "nanosleep"
#define SIM_NAME_CLOCK_NANOSLEEP "clock_nanosleep"
#endif

namespace {

using NanosleepFn = int (*)(const struct timespec*, struct timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const struct timespec*, struct timespec*);

bool valid(const struct timespec* t) { return t && t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < 1000000000; }

uint64_t toNs(const struct timespec* t) { return (uint64_t)t->tv_sec * 1000000000ull + (uint64_t)t->tv_nsec; }

// A wait in virtual time: the clock moves on, as the real clock would have
// while the program slept. Traced like the library's waits, in microseconds.
void sleepVirtual(uint64_t ns)
{
    sim::SignalHold hold(sim::tracingToFile());
    sim::board().trace.wait(false, ns / 1000, sim::clk::now());
    sim::clk::advance(ns);
}

} // namespace

extern "C" int nanosleep(const struct timespec* req, struct timespec* rem)
{
    if (!sim::clk::followsMonotonic()) {
        static NanosleepFn real = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, SIM_NAME_NANOSLEEP));
        return real(req, rem);
    }
    if (!valid(req)) {
        errno = EINVAL;
        return -1;
    }
    sleepVirtual(toNs(req));
    if (rem)
        *rem = timespec{};
    return 0;
}

extern "C" int clock_nanosleep(clockid_t id, int flags, const struct timespec* req, struct timespec* rem)
{
    if (!sim::clk::followsMonotonic() || (id != CLOCK_MONOTONIC && id != CLOCK_REALTIME)) {
        static ClockNanosleepFn real =
            reinterpret_cast<ClockNanosleepFn>(dlsym(RTLD_NEXT, SIM_NAME_CLOCK_NANOSLEEP));
        return real(id, flags, req, rem);
    }
    // clock_nanosleep returns the error rather than setting errno.
    if (!valid(req))
        return EINVAL;
    uint64_t ns = toNs(req);
    if (flags & TIMER_ABSTIME) {
        uint64_t now = id == CLOCK_MONOTONIC ? sim::clk::programMonotonicNs() : (uint64_t)sim::clk::programWallNs();
        ns = ns > now ? ns - now : 0;
    } else if (rem) {
        *rem = timespec{};
    }
    sleepVirtual(ns);
    return 0;
}
