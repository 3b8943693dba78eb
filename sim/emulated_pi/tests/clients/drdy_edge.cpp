// SPDX-License-Identifier: GPL-3.0-or-later
// Waits for the converter's results the way an event-driven client does:
// falling-edge detection on DRDY (GPIO 17), GPEDS polled through
// bcm2835_gpio_eds and cleared with _set_eds; the system timer between
// edges gives the data rate. Then the rising edges (the pulse before each
// new result) the same way.
#include <bcm2835.h>

#include <cstdio>

namespace {

constexpr uint8_t kPinDrdy = 17, kPinReset = 18, kPinCs = 22;
constexpr int kEdges = 20;

void edges(const char* which)
{
    bcm2835_gpio_set_eds(kPinDrdy);
    uint64_t first = 0, last = 0;
    unsigned highAfter = 0;
    for (int i = 0; i <= kEdges; ++i) {
        while (!bcm2835_gpio_eds(kPinDrdy)) {
        }
        last = bcm2835_st_read();
        if (i == 0)
            first = last;
        highAfter += bcm2835_gpio_lev(kPinDrdy);
        bcm2835_gpio_set_eds(kPinDrdy);
    }
    std::printf("%s: %d edges, %.1f us apart, DRDY high after %u of %d\n", which, kEdges,
                (double)(last - first) / kEdges, highAfter, kEdges + 1);
}

} // namespace

int main()
{
    if (!bcm2835_init())
        return 1;
    bcm2835_gpio_fsel(kPinReset, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(kPinCs, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_write(kPinReset, HIGH);
    bcm2835_gpio_write(kPinCs, HIGH);
    bcm2835_gpio_fsel(kPinDrdy, BCM2835_GPIO_FSEL_INPT);
    bcm2835_gpio_fen(kPinDrdy);
    edges("falling");
    bcm2835_gpio_clr_fen(kPinDrdy);
    bcm2835_gpio_ren(kPinDrdy);
    edges("rising");
    bcm2835_gpio_clr_ren(kPinDrdy);
    bcm2835_close();
    return 0;
}
