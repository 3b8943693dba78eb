// SPDX-License-Identifier: GPL-3.0-or-later
// A client that spends its time in malloc and free, with its blocks checked,
// and is interrupted all the while: a real-time timer's handler reads DRDY
// and waits a microsecond through the bcm2835 library, so that the board's
// trace is written from inside a signal that may have landed in malloc. On
// the stand-in every 8th handler also closes and opens the library again,
// which writes the trace and the report there and then.
//
//   signal_client ALARMS [threaded]
//     ALARMS    stop after that many timer signals (0: never; "ready" is
//               printed once the run has started)
//     threaded  with a second thread, which blocks every signal: the C
//               library's malloc then takes its lock (a single thread's
//               does not), so a handler that allocates would deadlock
#include <bcm2835.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr uint8_t kDrdy = 17;
volatile sig_atomic_t g_alarms = 0;

void onAlarm(int)
{
    int saved = errno;
    bcm2835_gpio_lev(kDrdy);
    bcm2835_delayMicroseconds(1);
#ifdef CLIENT_ON_STAND_IN
    if (g_alarms % 8 == 7) {
        bcm2835_close();
        bcm2835_init();
        bcm2835_gpio_fsel(kDrdy, BCM2835_GPIO_FSEL_INPT);
    }
#endif
    g_alarms = g_alarms + 1;
    errno = saved;
}

void* idle(void*)
{
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    long stopAfter = argc >= 2 ? atol(argv[1]) : -1;
    bool threaded = argc == 3 && strcmp(argv[2], "threaded") == 0;
    if (stopAfter < 0 || argc > 3 || (argc == 3 && !threaded)) {
        fprintf(stderr, "usage: signal_client ALARMS [threaded]\n");
        return 2;
    }
    if (threaded) {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, idle, nullptr) != 0)
            return 5;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (!bcm2835_init())
        return 1;
    bcm2835_gpio_fsel(kDrdy, BCM2835_GPIO_FSEL_INPT);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onAlarm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval every = {{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &every, nullptr);
    printf("ready\n");
    fflush(stdout);

    enum { kBlocks = 64 };
    unsigned char* block[kBlocks] = {};
    size_t size[kBlocks] = {};
    unsigned seed = 1;
    unsigned long rounds = 0;
    while (stopAfter == 0 || g_alarms < stopAfter) {
        seed = seed * 1103515245u + 12345u;
        int i = (int)((seed >> 16) % kBlocks);
        if (block[i]) {
            for (size_t k = 0; k < 16; ++k)
                if (block[i][k] != (unsigned char)(i + k) ||
                    block[i][size[i] - 1 - k] != (unsigned char)(i - k)) {
                    fprintf(stderr, "block %d corrupted\n", i);
                    return 3;
                }
            free(block[i]);
        }
        // Beyond the per-thread caches: every call takes the heap's lock.
        size[i] = 1100 + (seed >> 4) % 3000;
        block[i] = (unsigned char*)malloc(size[i]);
        if (!block[i])
            return 4;
        for (size_t k = 0; k < 16; ++k) {
            block[i][k] = (unsigned char)(i + k);
            block[i][size[i] - 1 - k] = (unsigned char)(i - k);
        }
        if (++rounds % 256 == 0)
            bcm2835_gpio_lev(kDrdy);
    }
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    printf("alarms %ld\n", (long)g_alarms);
    bcm2835_close();
    return 0;
}
