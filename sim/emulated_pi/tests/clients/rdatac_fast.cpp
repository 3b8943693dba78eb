// SPDX-License-Identifier: GPL-3.0-or-later
// A correct fast client: RDATAC once, then each of 1000 results at the
// converter's 30 kSPS clocked out at 1.95 MHz (divider 128 of 250 MHz)
// byte by byte with bcm2835_spi_transfer as soon as DRDY falls, chip select
// held low throughout, SDATAC at the end. Some 25 register accesses a
// result: 3 us of a Pi's 33 us period, and far more of the emulation's.
#include "client_board.h"

#include <cstdio>

namespace {

constexpr uint8_t kRdatac = 0x03, kSdatac = 0x0F;
constexpr int kResults = 1000;

bool waitLow()
{
    for (long i = 0; i < 10000000; ++i)
        if (bcm2835_gpio_lev(kPinDrdy) == LOW)
            return true;
    return false;
}

} // namespace

int main()
{
    if (!clientBoardBegin(BCM2835_SPI_CLOCK_DIVIDER_128))
        return 1;
    // A fresh result: DRDY's fall after a high, so that the first read has
    // the whole period.
    if (!waitLow())
        return 1;
    while (bcm2835_gpio_lev(kPinDrdy) == LOW) {
    }
    if (!waitLow())
        return 1;
    bcm2835_gpio_write(kPinCs, LOW);
    bcm2835_spi_transfer(kRdatac);
    bcm2835_delayMicroseconds(10); // t6
    int got = 0;
    for (int i = 0; i < kResults; ++i) {
        // The result loaded at RDATAC is the first; each later one after
        // DRDY's next fall.
        if (i > 0) {
            while (bcm2835_gpio_lev(kPinDrdy) == LOW) {
            }
            if (!waitLow())
                break;
        }
        for (int b = 0; b < 3; ++b)
            bcm2835_spi_transfer(0xFF);
        ++got;
    }
    waitLow();
    bcm2835_spi_transfer(kSdatac);
    bcm2835_gpio_write(kPinCs, HIGH);
    std::printf("%d results\n", got);
    bcm2835_spi_end();
    bcm2835_close();
    return 0;
}
