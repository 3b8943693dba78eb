// SPDX-License-Identifier: GPL-3.0-or-later
// A small ADS1256 client of the kind a user writes on the bcm2835 library:
// it reads a few results of the power-up set-up (AIN0 - AIN1, gain 1) with
// RDATA, and makes the converter's t6 wait between the command and the data
// in the way named by its argument, through the C library rather than the
// bcm2835 library's delays. It prints one result code per line.
//
//   t6_client usleep|nanosleep|clock_nanosleep|clock_nanosleep_abs|select|poll|none
#include <bcm2835.h>

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr uint8_t kDrdy = 17, kReset = 18, kCs = 22;
constexpr uint8_t kRdata = 0x01;
// t6 is 50 converter clocks (6.5 us at 7.68 MHz): every way waits 10 us or
// more.
constexpr long kT6WaitNs = 10000;

bool waitT6(const char* how)
{
    if (strcmp(how, "usleep") == 0)
        return usleep(kT6WaitNs / 1000) == 0;
    if (strcmp(how, "nanosleep") == 0) {
        struct timespec ts = {0, kT6WaitNs};
        return nanosleep(&ts, nullptr) == 0;
    }
    if (strcmp(how, "clock_nanosleep") == 0) {
        struct timespec ts = {0, kT6WaitNs};
        return clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr) == 0;
    }
    if (strcmp(how, "clock_nanosleep_abs") == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_nsec += kT6WaitNs;
        if (ts.tv_nsec >= 1000000000) {
            ts.tv_nsec -= 1000000000;
            ++ts.tv_sec;
        }
        return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == 0;
    }
    if (strcmp(how, "select") == 0) {
        struct timeval tv = {0, kT6WaitNs / 1000};
        return select(0, nullptr, nullptr, nullptr, &tv) == 0;
    }
    if (strcmp(how, "poll") == 0)
        return poll(nullptr, 0, 1) == 0;
    return strcmp(how, "none") == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* ways[] = {"usleep", "nanosleep", "clock_nanosleep", "clock_nanosleep_abs", "select",
                          "poll",   "none"};
    bool known = false;
    for (const char* w : ways)
        known = known || (argc == 2 && strcmp(argv[1], w) == 0);
    if (!known) {
        fprintf(stderr,
                "usage: t6_client usleep|nanosleep|clock_nanosleep|clock_nanosleep_abs|select|poll|none\n");
        return 2;
    }
    if (!bcm2835_init())
        return 1;
    if (!bcm2835_spi_begin())
        return 1;
    bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_MSBFIRST);
    bcm2835_spi_setDataMode(BCM2835_SPI_MODE1);
    bcm2835_spi_setClockDivider(BCM2835_SPI_CLOCK_DIVIDER_256);
    bcm2835_gpio_fsel(kReset, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(kCs, BCM2835_GPIO_FSEL_OUTP);
    bcm2835_gpio_fsel(kDrdy, BCM2835_GPIO_FSEL_INPT);
    bcm2835_gpio_write(kReset, HIGH);
    bcm2835_gpio_write(kCs, HIGH);

    int status = 0;
    for (int i = 0; i < 5 && status == 0; ++i) {
        while (bcm2835_gpio_lev(kDrdy) != 0) {
        }
        bcm2835_gpio_write(kCs, LOW);
        bcm2835_spi_transfer(kRdata);
        if (!waitT6(argv[1])) {
            perror(argv[1]);
            status = 1;
        }
        uint32_t code = 0;
        for (int b = 0; b < 3; ++b)
            code = code << 8 | bcm2835_spi_transfer(0xFF);
        bcm2835_gpio_write(kCs, HIGH);
        if (code & 0x800000)
            code |= 0xFF000000u;
        printf("%d\n", (int)(int32_t)code);
    }
    bcm2835_spi_end();
    bcm2835_close();
    return status;
}
