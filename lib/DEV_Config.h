// SPDX-License-Identifier: GPL-3.0-or-later
// Board access layer: the Raspberry Pi side of the ADS1256 add-on board.
//
// The converter sits on SPI0 (GPIO 7 to 11) plus three ordinary GPIO lines.
// Chip select is one of those GPIOs, not the controller's CE0, because a
// register read needs chip select held low across a wait between bytes and
// the controller releases CE0 after every byte.
#ifndef DEV_CONFIG_H
#define DEV_CONFIG_H

#include <stdint.h>
#include <bcm2835.h>

// BCM GPIO numbering, as the bcm2835 library takes its pin arguments.
#define PIN_RESET 18 // output: converter RESET, low holds it in reset
#define PIN_CS 22    // output: converter chip select, active low
#define PIN_DRDY 17  // input:  converter data ready, low = result ready

// SPI0 clock = core clock / divider. Set at build time; 64 unless the build
// asks otherwise (256 keeps within the converter's 1.92 MHz on older Pis).
#ifndef ADS1256_SPI_CLOCK_DIVIDER
#define ADS1256_SPI_CLOCK_DIVIDER BCM2835_SPI_CLOCK_DIVIDER_64
#endif

// What every program shows when it ends and gives the board back (Ctrl-C,
// a converter that does not identify): "END" and 18 spaces, so that it covers
// the live display line it lands on.
#define DEV_END_BANNER "\r\nEND                  \r\n"

// 0: library mapped, pins and SPI0 ready. 1: the board cannot be used; no
// pin or SPI call may follow and DEV_ModuleExit must not be called.
uint8_t DEV_ModuleInit(void);
void DEV_GPIOConfig(void);
void DEV_ModuleExit(void);

// DRDY's falls as the board's kernel saw them: the kernel board has its GPIO
// edge events, each time-stamped when the line fell (CLOCK_MONOTONIC) and
// counted; the bcm2835 library and the simulated board have none, and a
// program there looks at bcm2835_gpio_lev instead.
struct DEV_DrdyFall {
    int64_t atNs;   // when the newest fall happened, on CLOCK_MONOTONIC
    uint64_t falls; // DRDY's falls since its line was requested, the newest included
    // 0: the kernel's queue was full and dropped falls: `falls` is short, and
    // `atNs` may be an older fall than the last.
    uint8_t exact;
};
#define DEV_DRDY_FELL 1         // *fall holds the newest fall since the last call
#define DEV_DRDY_TIMEOUT 0      // none came in time
#define DEV_DRDY_INTERRUPTED -1 // a signal came first
#define DEV_DRDY_NONE -2        // the board has no DRDY events (or they failed): no call need follow
// The newest of DRDY's falls since the last call, at once when some came
// meanwhile; otherwise waits up to `timeoutNs` (0: not at all) for the next.
int DEV_DrdyWaitFall(int64_t timeoutNs, struct DEV_DrdyFall* fall);

#endif
