// SPDX-License-Identifier: GPL-3.0-or-later
// A client as one writes it outside this project: long SPI transfers to the
// converter through bcm2835_spi_transfernb, _transfern and _writenb, each
// longer than SPI0's 64-byte FIFOs. Each transfer is a train of WREG
// commands to the MUX register; the last one written must be the one read
// back, so no byte may be lost, doubled or reordered on the way.
#include "client_board.h"

#include <cstdio>

namespace {

void report(const char* how, uint32_t bytes, uint8_t last)
{
    std::printf("%s %u bytes: wrote MUX 0x%02X, read 0x%02X\n", how, (unsigned)bytes, (unsigned)last,
                readMux());
}

} // namespace

int main()
{
    if (!clientBoardBegin(BCM2835_SPI_CLOCK_DIVIDER_512))
        return 1;
    if (!drdyLow()) {
        std::printf("DRDY stays high\n");
        return 1;
    }

    uint8_t tx[120];
    char rx[120];
    uint32_t n = wregTrain(tx, 40, 0x01);
    bcm2835_gpio_write(kPinCs, LOW);
    bcm2835_spi_transfernb(reinterpret_cast<char*>(tx), rx, n);
    bcm2835_gpio_write(kPinCs, HIGH);
    report("transfernb", n, tx[n - 1]);

    n = wregTrain(tx, 34, 0x12);
    uint8_t last = tx[n - 1];
    bcm2835_gpio_write(kPinCs, LOW);
    bcm2835_spi_transfern(reinterpret_cast<char*>(tx), n);
    bcm2835_gpio_write(kPinCs, HIGH);
    report("transfern", n, last);

    n = wregTrain(tx, 33, 0x23);
    bcm2835_gpio_write(kPinCs, LOW);
    bcm2835_spi_writenb(reinterpret_cast<char*>(tx), n);
    bcm2835_gpio_write(kPinCs, HIGH);
    report("writenb", n, tx[n - 1]);

    bcm2835_spi_end();
    bcm2835_close();
    return 0;
}
