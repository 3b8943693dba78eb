// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into the test builds ad_logger_alloccount and
// ad_logger_3col_alloccount: takes over the C allocator's entry points and
// counts every call made from the start of recording (LOG.recording first
// seen set) to the end of the process, through block writes, the Ctrl-C
// flush and ad_logger's time report, and every call before it. The counts go to standard error when
// the process ends, whether through exit (normal end) or _exit (the SIGINT
// handler; wrapped at link time):
//   "alloc-count: before <n> during <m> recording <0|1> sim <k>\n"
// and each call during recording is also named on the spot:
//   "alloc-count: malloc during recording\n"
// operator new and delete reach malloc and free through libstdc++.
//
// The simulated board stands in for the hardware and keeps its own books on
// the heap; calls made inside it are not the logger's. Every bcm2835_* call
// of the driver and the board access layer is wrapped at link time
// (--wrap), and what is allocated within one is counted apart ("sim").
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <bcm2835.h>

#include "LOG_Logger.h"

// Two ways in. A dynamically linked program defines the allocator's names
// itself (libc, libstdc++ and the program all call them through the dynamic
// linker) and hands on to glibc's __libc_* entry points. A statically linked
// one (emulated cross builds) cannot, since libc.a defines them in the same
// object as its own code: there every reference is redirected at link time
// (--wrap=malloc and so on, ALLOC_COUNT_WRAP) and handed on to __real_*.
#ifdef ALLOC_COUNT_WRAP
#define ALLOC_ENTRY(name) __wrap_##name
#define ALLOC_NEXT(name) __real_##name
#else
#define ALLOC_ENTRY(name) name
#define ALLOC_NEXT(name) __libc_##name
#endif

extern "C" {
void* ALLOC_NEXT(malloc)(size_t);
void* ALLOC_NEXT(calloc)(size_t, size_t);
void* ALLOC_NEXT(realloc)(void*, size_t);
void ALLOC_NEXT(free)(void*);
void* ALLOC_NEXT(memalign)(size_t, size_t);
void __real__exit(int) __attribute__((noreturn));
}

namespace {

unsigned long allocBefore, allocDuring, allocSim;
int recordingSeen;
int inSim;  // depth of bcm2835_* calls under way
int closed; // the process is ending: the count is final

void putText(const char* s)
{
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(2, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= (size_t)w;
    }
}

char* putNumber(char* p, unsigned long v)
{
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

void count(const char* what)
{
    if (closed)
        return;
    if (inSim) {
        ++allocSim;
    } else if (recordingSeen || LOG.recording) {
        recordingSeen = 1;
        ++allocDuring;
        putText("alloc-count: ");
        putText(what);
        putText(" during recording\n");
    } else {
        ++allocBefore;
    }
}

void report()
{
    if (closed)
        return;
    closed = 1;
    if (LOG.recording)
        recordingSeen = 1;
    char line[128];
    char* p = line;
    memcpy(p, "alloc-count: before ", 20);
    p = putNumber(p + 20, allocBefore);
    memcpy(p, " during ", 8);
    p = putNumber(p + 8, allocDuring);
    memcpy(p, " recording ", 11);
    p = putNumber(p + 11, (unsigned long)recordingSeen);
    memcpy(p, " sim ", 5);
    p = putNumber(p + 5, allocSim);
    *p++ = '\n';
    *p = '\0';
    putText(line);
}

// The window closes when the process starts to end: exit runs this handler
// before the destructors of anything constructed earlier, among them the
// simulated board's, which free its books. It is registered from the first
// board call made while recording, when the board is long built.
// Recording, once started, counts to the end, also after ad_logger has
// cleared LOG.recording behind its last block (the time report).
int windowHandlerSet;
void closeWindow()
{
    report();
}
void setWindowHandler()
{
    if (LOG.recording)
        recordingSeen = 1;
    if (!windowHandlerSet && recordingSeen) {
        windowHandlerSet = 1;
        atexit(closeWindow);
    }
}

__attribute__((destructor)) void reportAtExit()
{
    report();
}

} // namespace

extern "C" {

void* ALLOC_ENTRY(malloc)(size_t n)
{
    count("malloc");
    return ALLOC_NEXT(malloc)(n);
}

void* ALLOC_ENTRY(calloc)(size_t n, size_t size)
{
    count("calloc");
    return ALLOC_NEXT(calloc)(n, size);
}

void* ALLOC_ENTRY(realloc)(void* p, size_t n)
{
    count("realloc");
    return ALLOC_NEXT(realloc)(p, n);
}

void ALLOC_ENTRY(free)(void* p)
{
    if (!p)
        return;
    count("free");
    ALLOC_NEXT(free)(p);
}

void* ALLOC_ENTRY(memalign)(size_t align, size_t n)
{
    count("memalign");
    return ALLOC_NEXT(memalign)(align, n);
}

void* ALLOC_ENTRY(aligned_alloc)(size_t align, size_t n)
{
    count("aligned_alloc");
    return ALLOC_NEXT(memalign)(align, n);
}

int ALLOC_ENTRY(posix_memalign)(void** out, size_t align, size_t n)
{
    count("posix_memalign");
    void* p = ALLOC_NEXT(memalign)(align, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void* ALLOC_ENTRY(valloc)(size_t n)
{
    count("valloc");
    return ALLOC_NEXT(memalign)((size_t)sysconf(_SC_PAGESIZE), n);
}

void __wrap__exit(int status)
{
    report();
    __real__exit(status);
}

// The board calls, each marked as inside the simulated board.
#define SIM_WRAP(ret, name, params, args)                                                                    \
    ret __real_##name params;                                                                                \
    ret __wrap_##name params                                                                                 \
    {                                                                                                        \
        ++inSim;                                                                                             \
        setWindowHandler();                                                                                  \
        ret r = __real_##name args;                                                                          \
        --inSim;                                                                                             \
        return r;                                                                                            \
    }
#define SIM_WRAP_VOID(name, params, args)                                                                    \
    void __real_##name params;                                                                               \
    void __wrap_##name params                                                                                \
    {                                                                                                        \
        ++inSim;                                                                                             \
        setWindowHandler();                                                                                  \
        __real_##name args;                                                                                  \
        --inSim;                                                                                             \
    }

SIM_WRAP(int, bcm2835_init, (void), ())
SIM_WRAP(int, bcm2835_close, (void), ())
SIM_WRAP_VOID(bcm2835_gpio_fsel, (uint8_t pin, uint8_t mode), (pin, mode))
SIM_WRAP_VOID(bcm2835_gpio_write, (uint8_t pin, uint8_t on), (pin, on))
SIM_WRAP(uint8_t, bcm2835_gpio_lev, (uint8_t pin), (pin))
SIM_WRAP(int, bcm2835_spi_begin, (void), ())
SIM_WRAP_VOID(bcm2835_spi_end, (void), ())
SIM_WRAP_VOID(bcm2835_spi_setBitOrder, (uint8_t order), (order))
SIM_WRAP_VOID(bcm2835_spi_setDataMode, (uint8_t mode), (mode))
SIM_WRAP_VOID(bcm2835_spi_setClockDivider, (uint16_t divider), (divider))
SIM_WRAP(uint8_t, bcm2835_spi_transfer, (uint8_t value), (value))
SIM_WRAP_VOID(bcm2835_delay, (unsigned int millis), (millis))
SIM_WRAP_VOID(bcm2835_delayMicroseconds, (uint64_t micros), (micros))

} // extern "C"
