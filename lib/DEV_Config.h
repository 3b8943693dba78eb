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
#define PIN_CS    22 // output: converter chip select, active low
#define PIN_DRDY  17 // input:  converter data ready, low = result ready

// SPI0 clock = core clock / divider. Set at build time; 64 unless the build
// asks otherwise (256 keeps within the converter's 1.92 MHz on older Pis).
#ifndef ADS1256_SPI_CLOCK_DIVIDER
#define ADS1256_SPI_CLOCK_DIVIDER BCM2835_SPI_CLOCK_DIVIDER_64
#endif

// 0: library mapped, pins and SPI0 ready. 1: the board cannot be used; no
// pin or SPI call may follow and DEV_ModuleExit must not be called.
uint8_t DEV_ModuleInit(void);
void DEV_GPIOConfig(void);
void DEV_ModuleExit(void);

#endif
