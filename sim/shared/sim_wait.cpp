// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim_wait.h"

#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "board.h"
#include "sim_clock.h"
#include "pi_constants.h"

namespace sim {
namespace wait {
namespace {

// The kernel's own timespec (64-bit seconds and nanoseconds on every
// target): 32-bit targets have the time64 system calls, 64-bit ones take
// this layout under the plain names.
struct KernelTimespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};
#ifdef SYS_ppoll_time64
constexpr long kSysPpoll = SYS_ppoll_time64;
constexpr long kSysPselect = SYS_pselect6_time64;
#else
constexpr long kSysPpoll = SYS_ppoll;
constexpr long kSysPselect = SYS_pselect6;
#endif
constexpr unsigned long kKernelSigsetBytes = 8; // _NSIG / 8

KernelTimespec kernelTime(uint64_t ns)
{
    return KernelTimespec{(int64_t)(ns / 1000000000ull), (int64_t)(ns % 1000000000ull)};
}

uint64_t nsOf(const KernelTimespec& ts)
{
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

bool (*g_owns)(int) = nullptr;
int (*g_ready)(struct pollfd*, unsigned long) = nullptr;

bool owned(int fd)
{
    return fd >= 0 && g_owns && g_owns(fd);
}

// The kernel's ppoll: `timeoutNs` kForever or >= 0.
int kernelPoll(struct pollfd* fds, unsigned long nfds, int64_t timeoutNs, const sigset_t* mask)
{
    KernelTimespec ts = kernelTime((uint64_t)timeoutNs);
    return (int)syscall(kSysPpoll, fds, nfds, timeoutNs == kForever ? nullptr : &ts, mask,
                        kKernelSigsetBytes);
}

// The entries of the kernel's descriptors, those of the machine's own hidden
// from it (a negative descriptor is skipped, its revents cleared): the own
// ones stand for /dev/null, which the kernel would always find ready.
int kernelPollOthers(struct pollfd* fds, unsigned long nfds, int64_t timeoutNs, const sigset_t* mask)
{
    for (unsigned long i = 0; i < nfds; ++i)
        if (owned(fds[i].fd))
            fds[i].fd = ~fds[i].fd;
    int n = kernelPoll(fds, nfds, timeoutNs, mask);
    int e = errno;
    for (unsigned long i = 0; i < nfds; ++i)
        if (fds[i].fd < -1 && owned(~fds[i].fd))
            fds[i].fd = ~fds[i].fd;
    errno = e;
    return n;
}

// Readiness now: the kernel's descriptors, then the machine's.
int readyNow(struct pollfd* fds, unsigned long nfds, const sigset_t* mask)
{
    int n = kernelPollOthers(fds, nfds, 0, mask);
    if (n < 0)
        return n;
    for (unsigned long i = 0; i < nfds; ++i)
        if (owned(fds[i].fd))
            fds[i].revents = 0;
    return n + (g_ready ? g_ready(fds, nfds) : 0);
}

// The next moment at which an input of the board changes by itself (the
// converter's DRDY), if any.
uint64_t nextChange(uint64_t t)
{
    Board& b = board();
    if (!b.adc)
        return UINT64_MAX;
    SignalHold hold(b.writesFiles);
    if (auto change = b.adc->nextDrdyChange(t))
        return *change > t ? *change : t + 1;
    return UINT64_MAX;
}

// The program's monotonic clock without the cost of a read.
int64_t monotonicNow()
{
    return (int64_t)clk::programMonotonicNs();
}

} // namespace

void setOwnDescriptors(bool (*owns)(int), int (*ready)(struct pollfd*, unsigned long))
{
    g_owns = owns;
    g_ready = ready;
}

bool programClock(clockid_t id, int64_t* ns)
{
    if (!clk::isVirtual())
        return false;
    switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
        *ns = clk::programWallNs();
        return true;
    case CLOCK_PROCESS_CPUTIME_ID:
    case CLOCK_THREAD_CPUTIME_ID:
        // The programs busy-poll the converter: their processor time is
        // taken to be the time elapsed since the board started.
        *ns = (int64_t)clk::now();
        return true;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
        if (!clk::followsMonotonic())
            return false;
        // Every read takes a little time, so that a busy-wait on the clock
        // comes to an end.
        clk::advance(k::kClockReadNs);
        *ns = monotonicNow();
        return true;
    default:
        return false;
    }
}

int sleepFor(uint64_t ns, uint64_t* left)
{
    *left = 0;
    Board& b = board();
    if (b.trace.active()) {
        SignalHold hold(b.writesFiles);
        bool millis = ns % 1000000 == 0;
        b.trace.wait(millis, millis ? ns / 1000000 : ns / 1000, clk::now());
    }
    if (clk::isVirtual()) {
        clk::advance(ns + (uint64_t)jitterNs(Jitter::Sleep));
        return 0;
    }
    return clk::realSleep(CLOCK_MONOTONIC, 0, ns, left);
}

int clockSleep(clockid_t id, bool absolute, int64_t ns, uint64_t* left)
{
    *left = 0;
    if (id == CLOCK_THREAD_CPUTIME_ID)
        return EINVAL; // as the C library answers
    if (clk::isVirtual()) {
        int64_t now;
        switch (id) {
        case CLOCK_REALTIME:
            now = clk::programWallNs();
            break;
        case CLOCK_MONOTONIC:
        case CLOCK_BOOTTIME:
            if (!clk::followsMonotonic())
                return clk::realSleep(id, absolute ? TIMER_ABSTIME : 0, (uint64_t)ns, left);
            now = monotonicNow();
            break;
        case CLOCK_PROCESS_CPUTIME_ID:
            now = (int64_t)clk::now();
            break;
        default:
            // The kernel answers for the clocks the time line does not
            // stand in for (and refuses those that cannot be slept on).
            return clk::realSleep(id, absolute ? TIMER_ABSTIME : 0, (uint64_t)ns, left);
        }
        if (!absolute)
            return sleepFor((uint64_t)ns, left);
        return ns > now ? sleepFor((uint64_t)(ns - now), left) : 0;
    }
    if (!absolute && (id == CLOCK_MONOTONIC || id == CLOCK_REALTIME))
        return sleepFor((uint64_t)ns, left);
    return clk::realSleep(id, absolute ? TIMER_ABSTIME : 0, (uint64_t)ns, left);
}

int pollFor(struct pollfd* fds, unsigned long nfds, int64_t timeoutNs, const sigset_t* mask)
{
    bool own = false, others = false;
    for (unsigned long i = 0; i < nfds; ++i) {
        if (owned(fds[i].fd))
            own = true;
        else if (fds[i].fd >= 0)
            others = true;
    }
    const bool virt = clk::isVirtual();
    if (!own && (!virt || timeoutNs == kForever))
        return kernelPoll(fds, nfds, timeoutNs, mask);
    if (!own && !others) {
        // Nothing to wait for: a sleep. A signal the mask lets through is
        // taken before it, as ppoll would.
        if (mask && kernelPoll(nullptr, 0, 0, mask) < 0)
            return -1;
        for (unsigned long i = 0; i < nfds; ++i)
            fds[i].revents = 0;
        uint64_t left;
        if (int e = sleepFor((uint64_t)timeoutNs, &left)) {
            errno = e;
            return -1;
        }
        return 0;
    }

    const uint64_t start = clk::now();
    const uint64_t deadline = timeoutNs == kForever ? UINT64_MAX : start + (uint64_t)timeoutNs;
    for (;;) {
        int n = readyNow(fds, nfds, mask);
        if (n != 0)
            return n;
        uint64_t t = clk::now();
        if (t >= deadline) {
            // A poll that finds nothing takes a little time too, so that a
            // loop of them moves on.
            if (virt && timeoutNs == 0)
                clk::advance(k::kClockReadNs);
            return 0;
        }
        uint64_t step = deadline;
        if (own) {
            uint64_t change = nextChange(t);
            if (change < step)
                step = change;
        }
        if (virt && step != UINT64_MAX) {
            clk::jumpTo(step);
            continue;
        }
        // Real time, or a wait without end in virtual time that nothing on
        // the board will end: the kernel's descriptors can still end it.
        int r = kernelPollOthers(fds, nfds, step == UINT64_MAX ? kForever : (int64_t)(step - t), mask);
        if (r < 0)
            return r;
    }
}

int selectFor(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, int64_t timeoutNs,
              int64_t* leftNs)
{
    *leftNs = 0;
    if (nfds < 0 || nfds > FD_SETSIZE) {
        errno = EINVAL;
        return -1;
    }
    bool own = false;
    for (int fd = 0; fd < nfds && !own; ++fd)
        own = owned(fd) && ((readfds && FD_ISSET(fd, readfds)) || (writefds && FD_ISSET(fd, writefds)) ||
                            (exceptfds && FD_ISSET(fd, exceptfds)));
    if (!own && (!clk::isVirtual() || timeoutNs == kForever)) {
        // The kernel's select, as the C library's would be.
        KernelTimespec ts = kernelTime((uint64_t)timeoutNs);
        int r = (int)syscall(kSysPselect, nfds, readfds, writefds, exceptfds,
                             timeoutNs == kForever ? nullptr : &ts, nullptr);
        if (timeoutNs != kForever)
            *leftNs = (int64_t)nsOf(ts);
        return r;
    }

    struct pollfd p[FD_SETSIZE];
    unsigned long m = 0;
    for (int fd = 0; fd < nfds; ++fd) {
        short ev = 0;
        if (readfds && FD_ISSET(fd, readfds))
            ev |= POLLIN;
        if (writefds && FD_ISSET(fd, writefds))
            ev |= POLLOUT;
        if (exceptfds && FD_ISSET(fd, exceptfds))
            ev |= POLLPRI;
        if (ev)
            p[m++] = pollfd{fd, ev, 0};
    }
    const uint64_t start = clk::now();
    int n = pollFor(p, m, timeoutNs, nullptr);
    if (n < 0)
        return n;
    for (unsigned long i = 0; i < m; ++i)
        if (p[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    for (int fd = 0; fd < nfds; ++fd) {
        if (readfds)
            FD_CLR(fd, readfds);
        if (writefds)
            FD_CLR(fd, writefds);
        if (exceptfds)
            FD_CLR(fd, exceptfds);
    }
    // What select counts: POLLIN_SET, POLLOUT_SET and POLLEX_SET of the
    // kernel's select, each set bit once.
    int count = 0;
    for (unsigned long i = 0; i < m; ++i) {
        short ev = p[i].events, got = p[i].revents;
        if ((ev & POLLIN) && (got & (POLLIN | POLLHUP | POLLERR))) {
            FD_SET(p[i].fd, readfds);
            ++count;
        }
        if ((ev & POLLOUT) && (got & (POLLOUT | POLLERR))) {
            FD_SET(p[i].fd, writefds);
            ++count;
        }
        if ((ev & POLLPRI) && (got & POLLPRI)) {
            FD_SET(p[i].fd, exceptfds);
            ++count;
        }
    }
    if (timeoutNs != kForever) {
        uint64_t spent = clk::now() - start;
        *leftNs = spent >= (uint64_t)timeoutNs ? 0 : timeoutNs - (int64_t)spent;
    }
    return count;
}

} // namespace wait
} // namespace sim
