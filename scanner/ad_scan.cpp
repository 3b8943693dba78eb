// SPDX-License-Identifier: GPL-3.0-or-later
// ad_scan: the eight single-ended inputs AIN0..AIN7, each against AINCOM,
// read over and over and redrawn in place as eight lines of volts.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ADS1256.h"
#include "DEV_Config.h"

static const char END_BANNER[] = "\r\nEND                  \r\n";

// Ctrl-C may land anywhere: inside printf, inside a frame, inside a data-ready
// wait. So the banner goes straight to the descriptor (stdio may hold its
// lock), and the process ends without exit-time clean-up. Nothing that was
// interrupted is resumed.
static void Handler(int signo)
{
    (void)signo;
    ssize_t ignored = write(STDOUT_FILENO, END_BANNER, sizeof END_BANNER - 1);
    (void)ignored;
    DEV_ModuleExit();
    _exit(0);
}

// Ctrl-C, kill's SIGTERM, a closing terminal (SIGHUP), Ctrl-\ (SIGQUIT) and
// a display that has gone away (SIGPIPE: `ad_scan | head`) all end the scan
// the same way: the board is released. One at a time: the handler runs with
// all of them blocked.
static void InstallHandler(void)
{
    static const int ends[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    for (int sig : ends)
        sigaddset(&sa.sa_mask, sig);
    sa.sa_handler = Handler;
    for (int sig : ends)
        sigaction(sig, &sa, NULL);
}

int main(void)
{
    uint32_t ADC[8];
    uint32_t i;

    printf("demo\r\n");
    // A board that cannot start has mapped nothing: no pin, SPI or exit call
    // may follow.
    if (DEV_ModuleInit() == 1)
        return 1;

    InstallHandler();

    if (ADS1256_init() == 1) {
        // No converter answered: say so and fail, rather than end like a
        // clean Ctrl-C.
        printf("%s", END_BANNER);
        DEV_ModuleExit();
        return 1;
    }

    for (;;) {
        ADS1256_GetAll(ADC);
        for (i = 0; i < 8; i++) {
            // 8388607, not 2^23: full scale shows as exactly 5 V, and since
            // the scanner form never returns a negative code every line is
            // ten characters and covers the one it replaces.
            printf("%d %f\r\n", (int)i, ADC[i] * 5.0 / 8388607.0);
        }
        printf("\33[8A");
    }
}
