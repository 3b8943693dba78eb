// SPDX-License-Identifier: GPL-3.0-or-later
// A client as one writes it outside this project: long SPI transfers to the
// converter through bcm2835_spi_transfernb, _transfern and _writenb, each
// far longer than SPI0's 16-byte FIFOs. Each transfer is a train of WREG
// commands to the MUX register; the last one written must be the one read
// back, so no byte may be lost, doubled or reordered on the way.
#include <bcm2835.h>

#include <cstdio>

namespace {

constexpr uint8_t kPinDrdy = 17, kPinReset = 18, kPinCs = 22;
constexpr char kWreg = 0x50, kRreg = 0x10, kMux = 0x01;

bool drdyLow()
{
    for (int i = 0; i < 1000000; ++i)
        if (bcm2835_gpio_lev(kPinDrdy) == LOW)
            return true;
    return false;
}

// `count` WREG MUX commands; the i-th writes a MUX value of its own.
int wregTrain(char* buf, int count, int first)
{
    for (int i = 0; i < count; ++i) {
        buf[3 * i] = kWreg | kMux;
        buf[3 * i + 1] = 0;
        buf[3 * i + 2] = (char)((first + i) & 0x77);
    }
    return 3 * count;
}

unsigned readMux()
{
    char cmd[2] = {kRreg | kMux, 0};
    bcm2835_gpio_write(kPinCs, LOW);
    bcm2835_spi_writenb(cmd, 2);
    bcm2835_delayMicroseconds(10); // t6
    unsigned v = bcm2835_spi_transfer(0xFF);
    bcm2835_gpio_write(kPinCs, HIGH);
    return v;
}

void report(const char* how, int bytes, char last)
{
    std::printf("%s %d bytes: wrote MUX 0x%02X, read 0x%02X\n", how, bytes, (unsigned)(unsigned char)last,
                readMux());
}

} // namespace

int main()
{
    if (!bcm2835_init() || !bcm2835_spi_begin())
        return 1;
    bcm2835_spi_setDataMode(BCM2835_SPI_MODE1);
    bcm2835_spi_setClockDivider(BCM2835_SPI_CLOCK_DIVIDER_512);
    bcm2835_spi_chipSelect(BCM2835_SPI_CS_NONE);
    bcm2835_gpio_fsel(kPinReset, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(kPinCs, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(kPinDrdy, BCM2835_GPIO_FSEL_INPT);
    bcm2835_gpio_write(kPinReset, HIGH);
    bcm2835_gpio_write(kPinCs, HIGH);
    if (!drdyLow()) {
        std::printf("DRDY stays high\n");
        return 1;
    }

    char tx[120], rx[120];
    int n = wregTrain(tx, 40, 0x01);
    bcm2835_gpio_write(kPinCs, LOW);
    bcm2835_spi_transfernb(tx, rx, (uint32_t)n);
    bcm2835_gpio_write(kPinCs, HIGH);
    report("transfernb", n, tx[n - 1]);

    n = wregTrain(tx, 34, 0x12);
    char last = tx[n - 1];
    bcm2835_gpio_write(kPinCs, LOW);
    bcm2835_spi_transfern(tx, (uint32_t)n);
    bcm2835_gpio_write(kPinCs, HIGH);
    report("transfern", n, last);

    n = wregTrain(tx, 33, 0x23);
    bcm2835_gpio_write(kPinCs, LOW);
    bcm2835_spi_writenb(tx, (uint32_t)n);
    bcm2835_gpio_write(kPinCs, HIGH);
    report("writenb", n, tx[n - 1]);

    bcm2835_spi_end();
    bcm2835_close();
    return 0;
}
