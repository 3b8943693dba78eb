// SPDX-License-Identifier: GPL-3.0-or-later
// SPI0 driven at its registers the way Linux's spi-bcm2835 driver drives
// it: TA set, 64 bytes written blind (the driver takes the FIFO to be 64
// deep), then on RXF 64 bytes read blind, on RXR 48, and on DONE the next
// 64 written blind; what is left goes byte by byte on RXD and TXD. The
// transfer is a train of WREG commands to the MUX register, so the last
// value written must be the one read back. Then the status bits such a
// driver relies on: RXF and RXR on a full RX FIFO, and DONE only once the
// last byte is in.
#include "client_board.h"

#include <cstdio>
#include <initializer_list>

namespace {

constexpr uint32_t kFifoSize = 64, kFifoThreeQuarters = 48;

volatile uint32_t* reg(uint32_t offset)
{
    return bcm2835_spi0 + offset / 4;
}
uint32_t cs()
{
    return bcm2835_peri_read(reg(BCM2835_SPI0_CS));
}
void fifoWrite(uint8_t v)
{
    bcm2835_peri_write(reg(BCM2835_SPI0_FIFO), v);
}
uint8_t fifoRead()
{
    return (uint8_t)bcm2835_peri_read(reg(BCM2835_SPI0_FIFO));
}

void begin()
{
    bcm2835_peri_set_bits(reg(BCM2835_SPI0_CS), BCM2835_SPI0_CS_CLEAR, BCM2835_SPI0_CS_CLEAR);
    bcm2835_peri_set_bits(reg(BCM2835_SPI0_CS), BCM2835_SPI0_CS_TA, BCM2835_SPI0_CS_TA);
}
void end()
{
    bcm2835_peri_set_bits(reg(BCM2835_SPI0_CS), 0, BCM2835_SPI0_CS_TA);
}

// One transfer of `n` bytes in spi-bcm2835's pattern; the bytes received.
uint32_t transfer(const uint8_t* tx, uint32_t n)
{
    uint32_t sent = 0, got = 0;
    begin();
    auto writeBlind = [&](uint32_t count) {
        for (uint32_t i = 0; i < count && sent < n; ++i)
            fifoWrite(tx[sent++]);
    };
    auto readBlind = [&](uint32_t count) {
        for (uint32_t i = 0; i < count && got < n; ++i, ++got)
            fifoRead();
    };
    writeBlind(kFifoSize);
    while (got < n) {
        uint32_t s = cs();
        if (s & BCM2835_SPI0_CS_RXF)
            readBlind(kFifoSize);
        else if (s & BCM2835_SPI0_CS_RXR)
            readBlind(kFifoThreeQuarters);
        if (sent < n && (s & BCM2835_SPI0_CS_DONE))
            writeBlind(kFifoSize);
        while (got < n && (cs() & BCM2835_SPI0_CS_RXD)) {
            fifoRead();
            ++got;
        }
        while (sent < n && (cs() & BCM2835_SPI0_CS_TXD))
            fifoWrite(tx[sent++]);
    }
    end();
    return got;
}

} // namespace

int main()
{
    if (!clientBoardBegin(BCM2835_SPI_CLOCK_DIVIDER_256))
        return 1;
    if (!drdyLow()) {
        std::printf("DRDY stays high\n");
        return 1;
    }

    for (uint32_t commands : {21u, 40u}) {
        uint8_t tx[120];
        uint32_t n = wregTrain(tx, commands, commands);
        bcm2835_gpio_write(kPinCs, LOW);
        uint32_t got = transfer(tx, n);
        bcm2835_gpio_write(kPinCs, HIGH);
        std::printf("%u bytes, %u back: wrote MUX 0x%02X, read 0x%02X\n", n, got, tx[n - 1], readMux());
    }

    // 64 bytes blind into an idle controller: all of them go out and come
    // back, the RX FIFO full. A WREG train, so the converter takes them.
    uint8_t tx[66];
    wregTrain(tx, 22, 0x40);
    bcm2835_gpio_write(kPinCs, LOW);
    begin();
    for (uint32_t i = 0; i < kFifoSize; ++i)
        fifoWrite(tx[i]);
    uint32_t s;
    while (!((s = cs()) & BCM2835_SPI0_CS_DONE)) {
    }
    std::printf("64 blind, done: RXF %d, RXR %d, TXD %d\n", (s & BCM2835_SPI0_CS_RXF) != 0,
                (s & BCM2835_SPI0_CS_RXR) != 0, (s & BCM2835_SPI0_CS_TXD) != 0);
    unsigned drained = 0;
    while (cs() & BCM2835_SPI0_CS_RXD) {
        fifoRead();
        ++drained;
    }
    // The last two bytes of the 22nd WREG, each on the wire after the
    // other: DONE is set once both are in the RX FIFO, not while the second
    // is still shifting.
    fifoWrite(tx[64]);
    fifoWrite(tx[65]);
    while (!(cs() & BCM2835_SPI0_CS_RXD)) {
    }
    while (!(cs() & BCM2835_SPI0_CS_DONE)) {
    }
    unsigned in = 0;
    while (cs() & BCM2835_SPI0_CS_RXD) {
        fifoRead();
        ++in;
    }
    end();
    bcm2835_gpio_write(kPinCs, HIGH);
    std::printf("drained %u; done with %u of 2 bytes in; MUX 0x%02X\n", drained, in, readMux());

    bcm2835_spi_end();
    bcm2835_close();
    return 0;
}
