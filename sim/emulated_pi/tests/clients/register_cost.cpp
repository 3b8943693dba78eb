// SPDX-License-Identifier: GPL-3.0-or-later
// What 1000 reads of a GPIO level register take, by the system timer.
#include <bcm2835.h>

#include <cstdio>

int main()
{
    if (!bcm2835_init())
        return 1;
    uint64_t t0 = bcm2835_st_read();
    unsigned high = 0;
    for (int i = 0; i < 1000; ++i)
        high += bcm2835_gpio_lev(4);
    uint64_t t1 = bcm2835_st_read();
    std::printf("1000 reads of GPLEV0: %llu us, GPIO 4 high in %u\n", (unsigned long long)(t1 - t0), high);
    bcm2835_close();
    return 0;
}
