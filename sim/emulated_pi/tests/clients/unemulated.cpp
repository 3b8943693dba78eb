// SPDX-License-Identifier: GPL-3.0-or-later
// A client that reaches for a peripheral the emulated Pi does not have:
//   unemulated i2c|i2c-wait|pwm|aux|pads|dma|byte-store
// On a Pi each of these works (byte-store, a register written one byte
// wide, as a client that packs its words into a byte buffer does, at least
// reaches the bus); on the emulated one the run must end at the
// first such access with one line that names it, never spin. i2c-wait polls
// the I2C status for DONE with no bound of its own (the library's
// bcm2835_i2c_write gives up by itself in release 1.75, not in 1.71).
#include <bcm2835.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2 || !bcm2835_init())
        return 1;
    const char* what = argv[1];
    if (!std::strcmp(what, "i2c")) {
        bcm2835_i2c_begin();
        bcm2835_i2c_setSlaveAddress(0x48);
        char data[2] = {0x01, 0x02};
        std::printf("i2c write: %u\n", (unsigned)bcm2835_i2c_write(data, 2));
    } else if (!std::strcmp(what, "i2c-wait")) {
        bcm2835_i2c_begin();
        while (!(bcm2835_peri_read(bcm2835_bsc1 + BCM2835_BSC_S / 4) & BCM2835_BSC_S_DONE)) {
        }
        std::printf("i2c done\n");
    } else if (!std::strcmp(what, "pwm")) {
        bcm2835_gpio_fsel(18, BCM2835_GPIO_FSEL_ALT5);
        bcm2835_pwm_set_clock(BCM2835_PWM_CLOCK_DIVIDER_16);
        bcm2835_pwm_set_mode(0, 1, 1);
        bcm2835_pwm_set_range(0, 1024);
        std::printf("pwm on\n");
    } else if (!std::strcmp(what, "aux")) {
        std::printf("aux spi begin: %d\n", bcm2835_aux_spi_begin());
    } else if (!std::strcmp(what, "pads")) {
        std::printf("pads: 0x%08X\n", (unsigned)bcm2835_gpio_pad(BCM2835_PAD_GROUP_GPIO_0_27));
    } else if (!std::strcmp(what, "dma")) {
        bcm2835_spi_begin();
        bcm2835_peri_set_bits(bcm2835_spi0 + BCM2835_SPI0_CS / 4, BCM2835_SPI0_CS_DMAEN,
                              BCM2835_SPI0_CS_DMAEN);
        std::printf("dma on\n");
    } else if (!std::strcmp(what, "byte-store")) {
        // GPSET0's low byte: GPIO 0 high.
        volatile uint8_t* gpio = reinterpret_cast<volatile uint8_t*>(bcm2835_gpio);
        gpio[BCM2835_GPSET0] = 1;
        std::printf("byte stored\n");
    } else {
        return 1;
    }
    bcm2835_close();
    return 0;
}
