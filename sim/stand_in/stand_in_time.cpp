// SPDX-License-Identifier: GPL-3.0-or-later
// The program's clocks and waits on the simulated board (sim_wait.h says
// what each becomes).
//
// Two ways to stand in for the C library's functions. A dynamically linked
// program gets these definitions of the names (the program's own come first)
// and reaches the C library's through dlsym(RTLD_NEXT). A statically linked
// one (the emulated ARM test builds) cannot define them: the static C
// library defines them in the same objects as other functions it needs, and
// there is no dynamic linker to ask for "the next" definition. There every
// call is redirected at link time instead (--wrap=<name>, set in
// sim/CMakeLists.txt), to __wrap_<name> here, and __real_<name> is the C
// library's. A 32-bit target built with 64-bit time_t calls the time64 names.
//
// These must be defined after the headers, with the headers' types.
#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "sim_wait.h"

#ifndef SIM_CLOCK_WRAPPED
#include <dlfcn.h>
#endif

#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define SIM_TIME_NAME(plain, time64) time64
#else
#define SIM_TIME_NAME(plain, time64) plain
#endif

#ifdef SIM_CLOCK_WRAPPED
#define SIM_ENTRY(name) __asm__("__wrap_" name)
#define SIM_REAL(Fn, name, real) (static_cast<Fn>(real))
#else
#define SIM_ENTRY(name) __asm__(name)
#define SIM_REAL(Fn, name, real) (reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)))
#endif

#define SIM_CLOCK_GETTIME SIM_TIME_NAME("clock_gettime", "__clock_gettime64")
#define SIM_GETTIMEOFDAY SIM_TIME_NAME("gettimeofday", "__gettimeofday64")
#define SIM_TIME SIM_TIME_NAME("time", "__time64")
#define SIM_NANOSLEEP SIM_TIME_NAME("nanosleep", "__nanosleep64")
#define SIM_CLOCK_NANOSLEEP SIM_TIME_NAME("clock_nanosleep", "__clock_nanosleep_time64")
#define SIM_SELECT SIM_TIME_NAME("select", "__select64")
#define SIM_PPOLL SIM_TIME_NAME("ppoll", "__ppoll64")

extern "C" {
int simClockGettime(clockid_t id, struct timespec* tp) noexcept SIM_ENTRY(SIM_CLOCK_GETTIME);
int simGettimeofday(struct timeval* tv, void* tz) noexcept SIM_ENTRY(SIM_GETTIMEOFDAY);
time_t simTime(time_t* out) noexcept SIM_ENTRY(SIM_TIME);
clock_t simClock(void) noexcept SIM_ENTRY("clock");
int simNanosleep(const struct timespec* req, struct timespec* rem) SIM_ENTRY(SIM_NANOSLEEP);
int simClockNanosleep(clockid_t id, int flags, const struct timespec* req, struct timespec* rem)
    SIM_ENTRY(SIM_CLOCK_NANOSLEEP);
int simUsleep(useconds_t us) SIM_ENTRY("usleep");
unsigned simSleep(unsigned seconds) SIM_ENTRY("sleep");
int simSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) SIM_ENTRY(SIM_SELECT);
int simPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs) SIM_ENTRY("poll");
int simPpoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* mask)
    SIM_ENTRY(SIM_PPOLL);
#ifdef SIM_CLOCK_WRAPPED
int simRealClockGettime(clockid_t, struct timespec*) __asm__("__real_" SIM_CLOCK_GETTIME);
int simRealGettimeofday(struct timeval*, void*) __asm__("__real_" SIM_GETTIMEOFDAY);
time_t simRealTime(time_t*) __asm__("__real_" SIM_TIME);
clock_t simRealClock(void) __asm__("__real_clock");
#endif
}

using namespace sim::wait;

int simClockGettime(clockid_t id, struct timespec* tp) noexcept
{
    return onClockGettime(id, tp, [](clockid_t i, struct timespec* t) {
        using Fn = int (*)(clockid_t, struct timespec*);
        static Fn real = SIM_REAL(Fn, SIM_CLOCK_GETTIME, simRealClockGettime);
        return real(i, t);
    });
}

int simGettimeofday(struct timeval* tv, void* tz) noexcept
{
    return onGettimeofday(tv, tz, [](struct timeval* t, void* z) {
        using Fn = int (*)(struct timeval*, void*);
        static Fn real = SIM_REAL(Fn, SIM_GETTIMEOFDAY, simRealGettimeofday);
        return real(t, z);
    });
}

time_t simTime(time_t* out) noexcept
{
    return onTime(out, [](time_t* o) {
        using Fn = time_t (*)(time_t*);
        static Fn real = SIM_REAL(Fn, SIM_TIME, simRealTime);
        return real(o);
    });
}

clock_t simClock(void) noexcept
{
    return onClock<clock_t>([] {
        using Fn = clock_t (*)(void);
        static Fn real = SIM_REAL(Fn, "clock", simRealClock);
        return real();
    });
}

int simNanosleep(const struct timespec* req, struct timespec* rem)
{
    return onNanosleep(req, rem);
}

int simClockNanosleep(clockid_t id, int flags, const struct timespec* req, struct timespec* rem)
{
    return onClockNanosleep(id, flags, req, rem);
}

int simUsleep(useconds_t us)
{
    return onUsleep(us);
}

unsigned simSleep(unsigned seconds)
{
    return onSleep(seconds);
}

int simSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout)
{
    return onSelect(nfds, r, w, e, timeout);
}

int simPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs)
{
    return onPoll(fds, nfds, timeoutMs);
}

int simPpoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* mask)
{
    return onPpoll(fds, nfds, timeout, mask);
}
