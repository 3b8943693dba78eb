// SPDX-License-Identifier: GPL-3.0-or-later
#include "DEV_Config.h"

#include <stdio.h>

void DEV_GPIOConfig(void)
{
    // Directions only: the driver's reset pulse and first frame define the
    // levels, so whatever the output latches held from an earlier run is
    // harmless.
    bcm2835_gpio_fsel(PIN_RESET, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(PIN_CS, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(PIN_DRDY, BCM2835_GPIO_FSEL_INPT);
}

uint8_t DEV_ModuleInit(void)
{
    // The library has already said why on standard error.
    if (!bcm2835_init()) {
        printf("bcm2835 init failed  !!! \r\n");
        return 1;
    }
    // Printed before any pin is touched, so the operator sees how far
    // start-up got even when a later step cannot work.
    printf("bcm2835 init success !!! \r\n");
    DEV_GPIOConfig();

    // Without root the library maps the GPIO block alone (/dev/gpiomem) and
    // SPI0 stays out of reach: every SPI setting and transfer would then go
    // nowhere, so the board counts as not started.
    if (!bcm2835_spi_begin()) {
#ifdef ADS1256_KERNEL_BOARD
        // The kernel board has said on standard error which device failed
        // and why (SPI not enabled, not in the spi group, a line taken).
        printf("SPI start failed, see the reason above !!! \r\n");
#else
        printf("bcm2835 SPI0 start failed, root rights needed !!! \r\n");
#endif
        bcm2835_close();
        return 1;
    }
    bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_MSBFIRST);
    bcm2835_spi_setDataMode(BCM2835_SPI_MODE1); // CPOL 0, CPHA 1
    bcm2835_spi_setClockDivider(ADS1256_SPI_CLOCK_DIVIDER);
    return 0;
}

void DEV_ModuleExit(void)
{
    // Also called from the SIGINT handler, possibly in the middle of a frame:
    // PIN_CS may stay low, which the next run's first frame puts right.
    bcm2835_spi_end();
    bcm2835_close();
}

#ifndef ADS1256_KERNEL_BOARD
// The bcm2835 library (Debian's, or the simulated board standing in for it)
// reads the GPIO level registers and nothing else: DRDY's edges reach no
// program.
int DEV_DrdyWaitFall(int64_t timeoutNs, struct DEV_DrdyFall* fall)
{
    (void)timeoutNs;
    (void)fall;
    return DEV_DRDY_NONE;
}
#endif
