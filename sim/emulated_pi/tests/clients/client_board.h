// SPDX-License-Identifier: GPL-3.0-or-later
// What every converter client here does first, as a program of its own on
// the bcm2835 library would: start the library and SPI0 (mode 1, the given
// divider, chip select driven by hand on GPIO 22, since CE0 would rise in
// the middle of a register read), RESET and CS outputs held high, DRDY an
// input.
#pragma once

#include <bcm2835.h>

#include <cstdint>

constexpr uint8_t kPinDrdy = 17, kPinReset = 18, kPinCs = 22;
constexpr uint8_t kWreg = 0x50, kRreg = 0x10, kMux = 0x01;

inline bool clientBoardBegin(uint16_t divider)
{
    if (!bcm2835_init() || !bcm2835_spi_begin())
        return false;
    bcm2835_spi_setDataMode(BCM2835_SPI_MODE1);
    bcm2835_spi_setClockDivider(divider);
    bcm2835_spi_chipSelect(BCM2835_SPI_CS_NONE);
    bcm2835_gpio_fsel(kPinReset, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(kPinCs, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(kPinDrdy, BCM2835_GPIO_FSEL_INPT);
    bcm2835_gpio_write(kPinReset, HIGH);
    bcm2835_gpio_write(kPinCs, HIGH);
    return true;
}

// DRDY low within a bounded number of reads: a converter that has finished
// its first conversion.
inline bool drdyLow()
{
    for (int i = 0; i < 1000000; ++i)
        if (bcm2835_gpio_lev(kPinDrdy) == LOW)
            return true;
    return false;
}

// The MUX register read back in a frame of its own (RREG, t6, one byte).
inline unsigned readMux()
{
    char cmd[2] = {(char)(kRreg | kMux), 0};
    bcm2835_gpio_write(kPinCs, LOW);
    bcm2835_spi_writenb(cmd, 2);
    bcm2835_delayMicroseconds(10); // t6
    unsigned v = bcm2835_spi_transfer(0xFF);
    bcm2835_gpio_write(kPinCs, HIGH);
    return v;
}

// `count` WREG MUX commands in one buffer, a MUX value of its own each, so
// that the value read back tells how far a long transfer got.
inline uint32_t wregTrain(uint8_t* buf, uint32_t count, unsigned first)
{
    for (uint32_t i = 0; i < count; ++i) {
        buf[3 * i] = kWreg | kMux;
        buf[3 * i + 1] = 0;
        buf[3 * i + 2] = (uint8_t)((first + i) & 0x77);
    }
    return 3 * count;
}
