// SPDX-License-Identifier: GPL-3.0-or-later
// Pulls and edges on undriven header pins, through bcm2835_gpio_set_pud,
// _ren, _fen, _eds and _set_eds, as a client uses them on a Pi: GPIO 4
// comes out of reset pulled up, GPIO 23 pulled down; a change of pull on a
// watched input is an edge.
#include <bcm2835.h>

#include <cstdio>

int main()
{
    if (!bcm2835_init())
        return 1;
    const uint8_t up = 4, down = 23;
    bcm2835_gpio_fsel(up, BCM2835_GPIO_FSEL_INPT);
    bcm2835_gpio_fsel(down, BCM2835_GPIO_FSEL_INPT);
    bcm2835_gpio_set_eds(up);
    bcm2835_gpio_set_eds(down);
    std::printf("at reset: GPIO 4 %u, GPIO 23 %u\n", bcm2835_gpio_lev(up), bcm2835_gpio_lev(down));

    bcm2835_gpio_fen(up);
    bcm2835_gpio_ren(down);
    bcm2835_gpio_set_pud(up, BCM2835_GPIO_PUD_DOWN);
    bcm2835_gpio_set_pud(down, BCM2835_GPIO_PUD_UP);
    std::printf("swapped: GPIO 4 %u, GPIO 23 %u; events %u %u\n", bcm2835_gpio_lev(up),
                bcm2835_gpio_lev(down), bcm2835_gpio_eds(up), bcm2835_gpio_eds(down));
    bcm2835_gpio_set_eds(up);
    bcm2835_gpio_set_eds(down);
    std::printf("cleared: events %u %u\n", bcm2835_gpio_eds(up), bcm2835_gpio_eds(down));

    // Back the other way: GPIO 4 rises (no rising detect on it), 23 falls
    // (no falling detect): no event.
    bcm2835_gpio_set_pud(up, BCM2835_GPIO_PUD_UP);
    bcm2835_gpio_set_pud(down, BCM2835_GPIO_PUD_OFF);
    std::printf("back: GPIO 4 %u, GPIO 23 %u; events %u %u\n", bcm2835_gpio_lev(up), bcm2835_gpio_lev(down),
                bcm2835_gpio_eds(up), bcm2835_gpio_eds(down));

    // An output drives its pin whatever the pull; its edges are seen too.
    bcm2835_gpio_clr_fen(up);
    bcm2835_gpio_ren(up);
    bcm2835_gpio_fsel(up, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_write(up, LOW);
    bcm2835_gpio_set_eds(up);
    bcm2835_gpio_write(up, HIGH);
    std::printf("output: GPIO 4 %u; event %u\n", bcm2835_gpio_lev(up), bcm2835_gpio_eds(up));
    bcm2835_gpio_fsel(up, BCM2835_GPIO_FSEL_INPT);

    // SPI0's chip enables (GPIO 8 and 7) idle high in ALT0, whatever their
    // pull; back to inputs, they read their pull.
    const uint8_t ce0 = 8, ce1 = 7;
    bcm2835_gpio_set_pud(ce0, BCM2835_GPIO_PUD_DOWN);
    bcm2835_gpio_set_pud(ce1, BCM2835_GPIO_PUD_DOWN);
    if (!bcm2835_spi_begin())
        return 1;
    std::printf("chip enables in ALT0: GPIO 8 %u, GPIO 7 %u\n", bcm2835_gpio_lev(ce0), bcm2835_gpio_lev(ce1));
    bcm2835_spi_end();
    std::printf("chip enables as inputs: GPIO 8 %u, GPIO 7 %u\n", bcm2835_gpio_lev(ce0),
                bcm2835_gpio_lev(ce1));
    bcm2835_close();
    return 0;
}
