// SPDX-License-Identifier: GPL-3.0-or-later
// The ways a program waits and reads the time, on the board's time line.
//
// A program run's front end (the library stand-in, an emulated machine's
// preload library) catches the C library's clocks and waits: time,
// gettimeofday, clock_gettime and clock; nanosleep, clock_nanosleep, usleep
// and sleep; select, poll and ppoll. Each entry point converts its
// arguments and comes here. In virtual time every wait is a step of the
// board's clock and every clock the program reads follows it, consistently:
// CLOCK_REALTIME = gettimeofday = time = the virtual wall clock,
// CLOCK_MONOTONIC (and _RAW, _COARSE, CLOCK_BOOTTIME) = the machine's
// monotonic clock at the run's start plus the board time, the process's and
// thread's processor time = the board time. In real time the C library's
// clocks stand, and waits are real waits (through the kernel directly, so
// that a front end's own entry points are not met again).
//
// Nothing here allocates: a wait may be made by a signal handler.
#ifndef SIM_WAIT_H
#define SIM_WAIT_H

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

#include <errno.h>

#include <cstdint>

namespace sim {
namespace wait {

constexpr int64_t kForever = -1;

// The time a program reads on clock `id`, in ns since the epoch of that
// clock; false when the clock is not one the time line stands in for now
// (real time, or a clock it does not emulate): the C library's answers.
bool programClock(clockid_t id, int64_t* ns);

// A wait of `ns` (nanosleep, usleep, sleep): 0, or an errno value (EINTR,
// with `*left` what remained, when a signal cut a real sleep short). The
// trace records it as a WAIT.
int sleepFor(uint64_t ns, uint64_t* left);

// clock_nanosleep: `ns` is the wait (relative) or the time on clock `id` to
// wait for (absolute). 0 or an errno value (EINVAL for a clock that cannot
// be slept on); `*left` as for sleepFor, for a relative wait.
int clockSleep(clockid_t id, bool absolute, int64_t ns, uint64_t* left);

// poll and ppoll: `timeoutNs` kForever or >= 0; `mask` (may be null) the
// signal mask during the wait. The number of ready entries, or -1 with errno.
// Descriptors of the emulated machine (see setOwnDescriptors) are asked for
// their readiness by the machine; all others by the kernel. In virtual time
// the clock moves on to the timeout, or to the next change of the
// converter's DRDY while an own descriptor is waited on (a line event may
// come of it).
int pollFor(struct pollfd* fds, unsigned long nfds, int64_t timeoutNs, const sigset_t* mask);

// select (and its timeout): the sets as poll would find them. `*leftNs` the
// time that remained of the timeout, as Linux leaves it.
int selectFor(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, int64_t timeoutNs,
              int64_t* leftNs);

// An emulated machine's own descriptors: `owns` says which are, `ready`
// fills revents of those entries of `fds` and returns how many are ready.
void setOwnDescriptors(bool (*owns)(int fd), int (*ready)(struct pollfd* fds, unsigned long nfds));

// ---- The entry points, for each layout of the C library's time types ----
// A front end binds the C library's names to these (on a 32-bit target
// both the native and the time64 layouts), `real` being the C library's own
// function of the same layout.

// Seconds and a fraction of `unit` ns as ns; false when that is no valid
// wait (negative, or the fraction out of range).
inline bool waitNs(int64_t sec, int64_t fraction, int64_t unit, int64_t* ns)
{
    if (sec < 0 || fraction < 0 || fraction * unit > 999999999)
        return false;
    *ns = sec * 1000000000ll + fraction * unit;
    return true;
}

template <typename TS> void putTimespec(TS* ts, int64_t ns)
{
    ts->tv_sec = (decltype(ts->tv_sec))(ns / 1000000000ll);
    ts->tv_nsec = (decltype(ts->tv_nsec))(ns % 1000000000ll);
}

template <typename TS, typename Real> int onClockGettime(clockid_t id, TS* tp, Real real)
{
    int64_t ns;
    if (!tp || !programClock(id, &ns))
        return real(id, tp);
    putTimespec(tp, ns);
    return 0;
}

template <typename TV, typename Real> int onGettimeofday(TV* tv, void* tz, Real real)
{
    int64_t ns;
    if (!programClock(CLOCK_REALTIME, &ns))
        return real(tv, tz);
    if (tv) {
        tv->tv_sec = (decltype(tv->tv_sec))(ns / 1000000000ll);
        tv->tv_usec = (decltype(tv->tv_usec))((ns % 1000000000ll) / 1000);
    }
    if (tz) // struct timezone: minutes west, DST kind
        static_cast<int*>(tz)[0] = static_cast<int*>(tz)[1] = 0;
    return 0;
}

template <typename T, typename Real> T onTime(T* out, Real real)
{
    int64_t ns;
    if (!programClock(CLOCK_REALTIME, &ns))
        return real(out);
    T t = (T)(ns / 1000000000ll);
    if (out)
        *out = t;
    return t;
}

template <typename C, typename Real> C onClock(Real real)
{
    int64_t ns;
    if (!programClock(CLOCK_PROCESS_CPUTIME_ID, &ns))
        return real();
    return (C)(ns / (1000000000ll / CLOCKS_PER_SEC));
}

template <typename TS> int onNanosleep(const TS* req, TS* rem)
{
    int64_t ns;
    if (!req || !waitNs(req->tv_sec, req->tv_nsec, 1, &ns)) {
        errno = EINVAL;
        return -1;
    }
    uint64_t left;
    if (int e = sleepFor((uint64_t)ns, &left)) {
        if (rem && e == EINTR)
            putTimespec(rem, (int64_t)left);
        errno = e;
        return -1;
    }
    return 0;
}

// Returns an errno value, as clock_nanosleep does.
template <typename TS> int onClockNanosleep(clockid_t id, int flags, const TS* req, TS* rem)
{
    int64_t ns;
    bool absolute = flags & TIMER_ABSTIME;
    if (!req || (int64_t)req->tv_nsec < 0 || req->tv_nsec > 999999999 || (!absolute && req->tv_sec < 0))
        return EINVAL;
    if (req->tv_sec < 0)
        return 0; // a time long past
    waitNs(req->tv_sec, req->tv_nsec, 1, &ns);
    uint64_t left;
    int e = clockSleep(id, absolute, ns, &left);
    if (e == EINTR && rem && !absolute)
        putTimespec(rem, (int64_t)left);
    return e;
}

inline int onUsleep(unsigned long us)
{
    uint64_t left;
    if (int e = sleepFor((uint64_t)us * 1000ull, &left)) {
        errno = e;
        return -1;
    }
    return 0;
}

inline unsigned onSleep(unsigned seconds)
{
    uint64_t left;
    if (sleepFor((uint64_t)seconds * 1000000000ull, &left) == 0)
        return 0;
    // The C library's rounding of what remained.
    return (unsigned)(left / 1000000000ull) + (left % 1000000000ull >= 500000000ull);
}

inline int onPoll(struct pollfd* fds, unsigned long nfds, int timeoutMs)
{
    return pollFor(fds, nfds, timeoutMs < 0 ? kForever : (int64_t)timeoutMs * 1000000ll, nullptr);
}

template <typename TS>
int onPpoll(struct pollfd* fds, unsigned long nfds, const TS* timeout, const sigset_t* mask)
{
    int64_t ns = kForever;
    if (timeout && !waitNs(timeout->tv_sec, timeout->tv_nsec, 1, &ns)) {
        errno = EINVAL;
        return -1;
    }
    return pollFor(fds, nfds, ns, mask);
}

template <typename TV> int onSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, TV* timeout)
{
    int64_t ns = kForever, left;
    if (timeout && !waitNs(timeout->tv_sec, timeout->tv_usec, 1000, &ns)) {
        errno = EINVAL;
        return -1;
    }
    int n = selectFor(nfds, r, w, e, ns, &left);
    if (timeout && n >= 0) { // Linux leaves what remained
        timeout->tv_sec = (decltype(timeout->tv_sec))(left / 1000000000ll);
        timeout->tv_usec = (decltype(timeout->tv_usec))((left % 1000000000ll) / 1000);
    }
    return n;
}

} // namespace wait
} // namespace sim

#endif
