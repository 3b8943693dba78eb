// SPDX-License-Identifier: GPL-3.0-or-later
// A careful client's read loop: DRDY's event cleared, its level read, and
// when the level is high, a wait for the falling edge through GPEDS before
// the RDATA. Every read follows a look at DRDY that found it low.
#include "client_board.h"

#include <cstdio>

namespace {

constexpr uint8_t kRdata = 0x01;
constexpr int kReads = 50;

} // namespace

int main()
{
    if (!clientBoardBegin(BCM2835_SPI_CLOCK_DIVIDER_256))
        return 1;
    bcm2835_gpio_fen(kPinDrdy);

    int foundHigh = 0;
    for (int i = 0; i < kReads; ++i) {
        bcm2835_gpio_set_eds(kPinDrdy);
        if (bcm2835_gpio_lev(kPinDrdy) == HIGH) {
            ++foundHigh;
            while (!bcm2835_gpio_eds(kPinDrdy)) {
            }
        }
        bcm2835_gpio_write(kPinCs, LOW);
        bcm2835_spi_transfer(kRdata);
        bcm2835_delayMicroseconds(10); // t6
        for (int b = 0; b < 3; ++b)
            bcm2835_spi_transfer(0xFF);
        bcm2835_gpio_write(kPinCs, HIGH);
    }
    bcm2835_gpio_clr_fen(kPinDrdy);
    std::printf("%d reads, %d after a wait for the edge\n", kReads, foundHigh);
    bcm2835_spi_end();
    bcm2835_close();
    return 0;
}
