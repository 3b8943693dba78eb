// SPDX-License-Identifier: GPL-3.0-or-later
// The interposition layer's clocks and waits: every C library entry point
// through which a program reads the time or waits, on the board's time line
// (sim_wait.h says what each becomes).
//
// Like the layer's other entry points they are defined under the C library's
// names through asm labels. On a 32-bit target a name exists twice: the
// native one with 32-bit time_t (what a library built without 64-bit time
// calls: Debian 12's libbcm2835, python3) and the time64 one (what this
// project's programs call). Each gets the types of its own layout.
#include "preload.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "sim_wait.h"

namespace {

using sim::preload::next;

// The native layouts: time_t is a long on every Linux target.
struct NativeTimespec {
    long tv_sec;
    long tv_nsec;
};
struct NativeTimeval {
    long tv_sec;
    long tv_usec;
};
using NativeTime = long;

// The C library's clock_gettime. A sanitizer's allocator reads the
// monotonic clock while it holds its own lock (gcc 14's AddressSanitizer
// does): a lazy lookup there (dlsym allocates, and a function-local static
// under construction throws when it is entered again) would wait for that
// lock forever. So the definition is found when the library is loaded, in a
// constant-initialised atomic, and until then the clock is read with the
// system call itself, which needs nothing.
template <typename TS> using ClockFn = int (*)(clockid_t, TS*);
std::atomic<ClockFn<NativeTimespec>> nativeClock{nullptr};

template <typename TS> int readClock(const std::atomic<ClockFn<TS>>& fn, long number, clockid_t id, TS* tp)
{
    if (ClockFn<TS> real = fn.load(std::memory_order_acquire))
        return real(id, tp);
    return (int)syscall(number, id, tp);
}

__attribute__((constructor)) void findClock()
{
    nativeClock.store(next<ClockFn<NativeTimespec>>("clock_gettime"), std::memory_order_release);
}

// Readiness of the machine's descriptors comes from the machine.
__attribute__((constructor)) void takeOwnDescriptors()
{
    sim::wait::setOwnDescriptors([](int fd) { return sim::preload::devicePathOf(fd) != nullptr; },
                                 sim::preload::pollOwn);
}

} // namespace

using namespace sim::wait;

extern "C" {
int simClockGettime(clockid_t id, NativeTimespec* tp) __asm__("clock_gettime");
int simGettimeofday(NativeTimeval* tv, void* tz) __asm__("gettimeofday");
NativeTime simTime(NativeTime* out) __asm__("time");
clock_t simClock(void) __asm__("clock");
int simNanosleep(const NativeTimespec* req, NativeTimespec* rem) __asm__("nanosleep");
int simClockNanosleep(clockid_t id, int flags, const NativeTimespec* req,
                      NativeTimespec* rem) __asm__("clock_nanosleep");
int simUsleep(useconds_t us) __asm__("usleep");
unsigned simSleep(unsigned seconds) __asm__("sleep");
int simSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, NativeTimeval* timeout) __asm__("select");
int simPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs) __asm__("poll");
int simPpoll(struct pollfd* fds, nfds_t nfds, const NativeTimespec* timeout,
             const sigset_t* mask) __asm__("ppoll");
}

int simClockGettime(clockid_t id, NativeTimespec* tp)
{
    return onClockGettime(id, tp, [](clockid_t i, NativeTimespec* t) {
        return readClock(nativeClock, SYS_clock_gettime, i, t);
    });
}

int simGettimeofday(NativeTimeval* tv, void* tz)
{
    return onGettimeofday(tv, tz, [](NativeTimeval* t, void* z) {
        using Fn = int (*)(NativeTimeval*, void*);
        static Fn real = next<Fn>("gettimeofday");
        return real(t, z);
    });
}

NativeTime simTime(NativeTime* out)
{
    return onTime(out, [](NativeTime* o) {
        using Fn = NativeTime (*)(NativeTime*);
        static Fn real = next<Fn>("time");
        return real(o);
    });
}

clock_t simClock(void)
{
    return onClock<clock_t>([] {
        using Fn = clock_t (*)(void);
        static Fn real = next<Fn>("clock");
        return real();
    });
}

int simNanosleep(const NativeTimespec* req, NativeTimespec* rem)
{
    return onNanosleep(req, rem);
}

int simClockNanosleep(clockid_t id, int flags, const NativeTimespec* req, NativeTimespec* rem)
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

int simSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, NativeTimeval* timeout)
{
    return onSelect(nfds, r, w, e, timeout);
}

int simPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs)
{
    return onPoll(fds, nfds, timeoutMs);
}

int simPpoll(struct pollfd* fds, nfds_t nfds, const NativeTimespec* timeout, const sigset_t* mask)
{
    return onPpoll(fds, nfds, timeout, mask);
}

#if defined(__arm__) || defined(__i386__)
// The time64 layouts of a 32-bit target (glibc's __timespec64 and
// __timeval64).
namespace {
struct Timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t pad;
};
struct Timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};
std::atomic<ClockFn<Timespec64>> clock64{nullptr};
__attribute__((constructor)) void findClock64()
{
    clock64.store(next<ClockFn<Timespec64>>("__clock_gettime64"), std::memory_order_release);
}
} // namespace

extern "C" {
int simClockGettime64(clockid_t id, Timespec64* tp) __asm__("__clock_gettime64");
int simGettimeofday64(Timeval64* tv, void* tz) __asm__("__gettimeofday64");
int64_t simTime64(int64_t* out) __asm__("__time64");
int simNanosleep64(const Timespec64* req, Timespec64* rem) __asm__("__nanosleep64");
int simClockNanosleep64(clockid_t id, int flags, const Timespec64* req,
                        Timespec64* rem) __asm__("__clock_nanosleep_time64");
int simSelect64(int nfds, fd_set* r, fd_set* w, fd_set* e, Timeval64* timeout) __asm__("__select64");
int simPpoll64(struct pollfd* fds, nfds_t nfds, const Timespec64* timeout,
               const sigset_t* mask) __asm__("__ppoll64");
}

int simClockGettime64(clockid_t id, Timespec64* tp)
{
    return onClockGettime(
        id, tp, [](clockid_t i, Timespec64* t) { return readClock(clock64, SYS_clock_gettime64, i, t); });
}

int simGettimeofday64(Timeval64* tv, void* tz)
{
    return onGettimeofday(tv, tz, [](Timeval64* t, void* z) {
        using Fn = int (*)(Timeval64*, void*);
        static Fn real = next<Fn>("__gettimeofday64");
        return real(t, z);
    });
}

int64_t simTime64(int64_t* out)
{
    return onTime(out, [](int64_t* o) {
        using Fn = int64_t (*)(int64_t*);
        static Fn real = next<Fn>("__time64");
        return real(o);
    });
}

int simNanosleep64(const Timespec64* req, Timespec64* rem)
{
    return onNanosleep(req, rem);
}

int simClockNanosleep64(clockid_t id, int flags, const Timespec64* req, Timespec64* rem)
{
    return onClockNanosleep(id, flags, req, rem);
}

int simSelect64(int nfds, fd_set* r, fd_set* w, fd_set* e, Timeval64* timeout)
{
    return onSelect(nfds, r, w, e, timeout);
}

int simPpoll64(struct pollfd* fds, nfds_t nfds, const Timespec64* timeout, const sigset_t* mask)
{
    return onPpoll(fds, nfds, timeout, mask);
}
#endif
