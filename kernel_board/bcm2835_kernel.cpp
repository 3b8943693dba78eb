// SPDX-License-Identifier: GPL-3.0-or-later
// The bcm2835 library's functions that the system calls, over the kernel's
// own interfaces instead of the peripheral registers: the GPIO character
// device (through libgpiod, kernel_lines.h) for RESET, chip select and data ready, and
// the SPI device /dev/spidev0.0 for the bytes. Data ready is requested with
// its falling edges, which the kernel time-stamps as they happen: besides
// the library's level reads, DEV_DrdyWaitFall waits for the next one. These work on every Raspberry
// Pi, the Pi 5 included (its header sits behind the RP1 chip, which the
// bcm2835 library cannot reach), and for any user in the gpio and spi groups.
//
// Exactly the library functions the programs use are defined, with the
// installed header's signatures, so that a call of any other fails to link.
#include <bcm2835.h>
#include <linux/spi/spidev.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "DEV_Config.h"
#include "kernel_lines.h"

// SPI clock in hertz. spidev takes the speed itself, so this board keeps
// within the converter's rating (4 master clock periods per SCLK period at
// 7.68 MHz: 1.92 MHz) instead of the controller's core clock / 64. The
// controller rounds down to the next speed it can make.
#ifndef ADS1256_SPI_SPEED_HZ
#define ADS1256_SPI_SPEED_HZ 1920000
#endif

#define DEV_KERNEL_SPIDEV "/dev/spidev0.0"
#define DEV_KERNEL_CONSUMER "ads1256"
// GPIO chips are numbered from 0 by the kernel; the Pi 5's RP1 is chip 4 or
// chip 0 depending on the kernel, with gaps possible after it.
#define DEV_KERNEL_CHIP_PROBES 64
#define DEV_KERNEL_PINS 64
// Waits below this are busy-waits (bus timings), longer ones sleep, as in
// the bcm2835 library.
#define DEV_KERNEL_SPIN_LIMIT_US 450

static struct {
    struct gpiod_chip* chip; // the chip that carries the header's lines
    char chipPath[32];
    struct DEV_KernelLine* line[DEV_KERNEL_PINS]; // requested lines, by BCM number
    uint8_t output[DEV_KERNEL_PINS];              // 1: requested as an output
    uint8_t lineFailed;                           // a line request failed: SPI will not start
    int spiFd;
    uint8_t lsbFirst; // bit order: LSB first is reversed here
    uint8_t transferErrorShown;
    uint64_t drdyFalls;    // DRDY's falls read since its request, where the kernel numbers none
    uint8_t drdyFallsLost; // reading them failed: the board says it has none from then on
} DEV_KERNEL = {nullptr, "", {}, {}, 0, -1, 0, 0, 0, 0};

// ---- Waits -------------------------------------------------------------------

static struct timespec DEV_KernelAfter(const struct timespec* from, uint64_t micros)
{
    struct timespec t = *from;
    uint64_t ns = (uint64_t)t.tv_nsec + (micros % 1000000u) * 1000u;
    t.tv_sec += (time_t)(micros / 1000000u + ns / 1000000000u);
    t.tv_nsec = (long)(ns % 1000000000u);
    return t;
}

static int DEV_KernelReached(const struct timespec* now, const struct timespec* end)
{
    return now->tv_sec > end->tv_sec || (now->tv_sec == end->tv_sec && now->tv_nsec >= end->tv_nsec);
}

static void DEV_KernelSleepUntil(const struct timespec* end)
{
    // Sleeps until CLOCK_MONOTONIC has passed `end`: a signal that is
    // handled and returns from its handler must not cut the wait short.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    while (!DEV_KernelReached(&now, end)) {
        struct timespec left;
        left.tv_sec = end->tv_sec - now.tv_sec;
        left.tv_nsec = end->tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        nanosleep(&left, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
}

void bcm2835_delay(unsigned int millis)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec end = DEV_KernelAfter(&now, (uint64_t)millis * 1000u);
    DEV_KernelSleepUntil(&end);
}

void bcm2835_delayMicroseconds(uint64_t micros)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec end = DEV_KernelAfter(&now, micros);
    if (micros >= DEV_KERNEL_SPIN_LIMIT_US) {
        DEV_KernelSleepUntil(&end);
        return;
    }
    // The converter's short bus timings: a sleep could oversleep by far more
    // than the wait itself.
    while (!DEV_KernelReached(&now, &end))
        clock_gettime(CLOCK_MONOTONIC, &now);
}

// ---- GPIO ----------------------------------------------------------------------

static int DEV_KernelFindLine(struct gpiod_chip* chip, unsigned pin)
{
    char name[16];
    snprintf(name, sizeof name, "GPIO%u", pin);
    return DEV_LinesFind(chip, name);
}

// The chip that names all three of the converter's lines: the header's pin
// controller on every Pi (pinctrl-bcm2835, pinctrl-bcm2711, pinctrl-rp1).
static int DEV_KernelCarriesConverter(struct gpiod_chip* chip)
{
    return DEV_KernelFindLine(chip, PIN_DRDY) >= 0 && DEV_KernelFindLine(chip, PIN_RESET) >= 0 &&
           DEV_KernelFindLine(chip, PIN_CS) >= 0;
}

static void DEV_KernelReasonHint(int error, const char* group)
{
    if (error == EACCES || error == EPERM)
        fprintf(stderr, " (add the user to the %s group: sudo usermod -aG %s $USER, then log in again)",
                group, group);
}

// The library's peripheral base, which a program may read to tell the Pi's
// family: this board maps no peripherals, and sets the SPI clock in hertz.
off_t bcm2835_peripherals_base = 0;

int bcm2835_init(void)
{
    char path[32];
    char failedPath[32] = "";
    int failedErrno = 0;
    int chips = 0;
    struct gpiod_chip* found = nullptr;
    for (unsigned n = 0; n < DEV_KERNEL_CHIP_PROBES && !found; n++) {
        snprintf(path, sizeof path, "/dev/gpiochip%u", n);
        struct gpiod_chip* chip = DEV_LinesOpenChip(path);
        if (!chip) {
            if (errno != ENOENT && !failedErrno) {
                failedErrno = errno;
                snprintf(failedPath, sizeof failedPath, "%s", path);
            }
            continue;
        }
        chips++;
        if (DEV_KernelCarriesConverter(chip)) {
            found = chip;
            snprintf(DEV_KERNEL.chipPath, sizeof DEV_KERNEL.chipPath, "%s", path);
        } else {
            DEV_LinesCloseChip(chip);
        }
    }
    if (!found) {
        if (failedErrno) {
            // Most likely the header's chip: the user may not open it.
            fprintf(stderr, "bcm2835_init: Unable to open %s: %s", failedPath, strerror(failedErrno));
            DEV_KernelReasonHint(failedErrno, "gpio");
            fprintf(stderr, "\n");
        } else if (chips == 0) {
            fprintf(stderr, "bcm2835_init: Unable to open /dev/gpiochip0: %s (no GPIO character device)\n",
                    strerror(ENOENT));
        } else {
            fprintf(stderr, "bcm2835_init: no GPIO chip has the lines GPIO%d, GPIO%d and GPIO%d\n", PIN_DRDY,
                    PIN_RESET, PIN_CS);
        }
        return 0;
    }

    // A line that another program (or a kernel driver) holds cannot be
    // driven from here: stop before anything is touched. So does a line
    // whose state cannot be read: it may be held, and libgpiod 2 would
    // request it regardless.
    const unsigned pins[3] = {PIN_RESET, PIN_CS, PIN_DRDY};
    for (unsigned pin : pins) {
        int offset = DEV_KernelFindLine(found, pin);
        char consumer[64] = "";
        int used = offset >= 0 ? DEV_LinesUsed(found, (unsigned)offset, consumer, sizeof consumer) : 0;
        if (used < 0) {
            fprintf(stderr, "bcm2835_init: GPIO%u (%s line %d): cannot read whether it is in use: %s\n", pin,
                    DEV_KERNEL.chipPath, offset, strerror(errno));
            DEV_LinesCloseChip(found);
            return 0;
        }
        if (used > 0) {
            fprintf(stderr, "bcm2835_init: GPIO%u (%s line %d) is in use by %s%s%s: %s\n", pin,
                    DEV_KERNEL.chipPath, offset, consumer[0] ? "\"" : "",
                    consumer[0] ? consumer : "another program", consumer[0] ? "\"" : "", strerror(EBUSY));
            DEV_LinesCloseChip(found);
            return 0;
        }
    }
    DEV_KERNEL.chip = found;
    DEV_KERNEL.lineFailed = 0;
    return 1;
}

static void DEV_KernelReleaseLine(unsigned pin)
{
    if (DEV_KERNEL.line[pin]) {
        DEV_LinesRelease(DEV_KERNEL.line[pin]);
        DEV_KERNEL.line[pin] = nullptr;
    }
}

void bcm2835_gpio_fsel(uint8_t pin, uint8_t mode)
{
    if (!DEV_KERNEL.chip || pin >= DEV_KERNEL_PINS)
        return;
    // The kernel's drivers own the alternate functions; only the directions
    // of a plain GPIO can be asked for.
    if (mode != BCM2835_GPIO_FSEL_OUTP && mode != BCM2835_GPIO_FSEL_INPT)
        return;
    uint8_t output = mode == BCM2835_GPIO_FSEL_OUTP;
    if (DEV_KERNEL.line[pin] && DEV_KERNEL.output[pin] == output)
        return;
    DEV_KernelReleaseLine(pin);

    int offset = DEV_KernelFindLine(DEV_KERNEL.chip, pin);
    // An output must start at some level: high, the idle level of the
    // converter's active-low RESET and chip select. No pull is set. DRDY's
    // falls are queued by the kernel from here on, read or not: a level
    // read is unchanged by them, and a full queue costs nothing.
    const int falls = !output && pin == PIN_DRDY;
    struct DEV_KernelLine* line = offset < 0 ? nullptr
                                             : DEV_LinesRequest(DEV_KERNEL.chip, (unsigned)offset, output, 1,
                                                                falls, DEV_KERNEL_CONSUMER);
    if (!line) {
        fprintf(stderr, "bcm2835_gpio_fsel: Unable to request GPIO%u on %s: %s\n", pin, DEV_KERNEL.chipPath,
                strerror(offset >= 0 ? errno : ENOENT));
        DEV_KERNEL.lineFailed = 1;
        return;
    }
    DEV_KERNEL.line[pin] = line;
    DEV_KERNEL.output[pin] = output;
    if (falls) {
        DEV_KERNEL.drdyFalls = 0;
        DEV_KERNEL.drdyFallsLost = 0;
    }
}

void bcm2835_gpio_write(uint8_t pin, uint8_t on)
{
    if (pin < DEV_KERNEL_PINS && DEV_KERNEL.line[pin] && DEV_KERNEL.output[pin])
        DEV_LinesSet(DEV_KERNEL.line[pin], on ? 1 : 0);
}

uint8_t bcm2835_gpio_lev(uint8_t pin)
{
    if (pin >= DEV_KERNEL_PINS || !DEV_KERNEL.line[pin])
        return 0;
    return DEV_LinesGet(DEV_KERNEL.line[pin]) > 0 ? 1 : 0;
}

// DRDY's falls, from the kernel's queue of the line's edge events. Where the
// interface numbers them (libgpiod 2: the second version's line_seqno) the
// count is the kernel's own, which a full queue dropping its oldest keeps
// right; the first version's events are counted here, and a full queue
// drops the new ones: what then came after is unknown.
int DEV_DrdyWaitFall(int64_t timeoutNs, struct DEV_DrdyFall* fall)
{
    struct DEV_KernelLine* line = DEV_KERNEL.line[PIN_DRDY];
    if (!line || DEV_KERNEL.output[PIN_DRDY] || DEV_KERNEL.drdyFallsLost)
        return DEV_DRDY_NONE;
    struct timespec end = {0, 0};
    if (timeoutNs > 0) {
        clock_gettime(CLOCK_MONOTONIC, &end);
        end = DEV_KernelAfter(&end, (uint64_t)timeoutNs / 1000u);
    }
    for (;;) {
        struct DEV_LineFalls got;
        const int n = DEV_LinesReadFalls(line, &got);
        if (n < 0) {
            fprintf(stderr, "DEV_DrdyWaitFall: reading GPIO%d's edge events on %s failed: %s\n", PIN_DRDY,
                    DEV_KERNEL.chipPath, strerror(errno));
            DEV_KERNEL.drdyFallsLost = 1;
            return DEV_DRDY_NONE;
        }
        if (n > 0) {
            DEV_KERNEL.drdyFalls = got.seqno ? got.seqno : DEV_KERNEL.drdyFalls + got.count;
            fall->atNs = got.newestNs;
            fall->falls = DEV_KERNEL.drdyFalls;
            fall->exact = got.seqno || !got.full;
            return DEV_DRDY_FELL;
        }
        if (timeoutNs <= 0)
            return DEV_DRDY_TIMEOUT;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (DEV_KernelReached(&now, &end))
            return DEV_DRDY_TIMEOUT;
        struct timespec left;
        left.tv_sec = end.tv_sec - now.tv_sec;
        left.tv_nsec = end.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        struct pollfd p;
        p.fd = DEV_LinesEventFd(line);
        p.events = POLLIN;
        p.revents = 0;
        const int ready = ppoll(&p, 1, &left, nullptr);
        if (ready < 0 && errno == EINTR)
            return DEV_DRDY_INTERRUPTED;
        if (ready < 0) {
            fprintf(stderr, "DEV_DrdyWaitFall: waiting for GPIO%d's edge events on %s failed: %s\n", PIN_DRDY,
                    DEV_KERNEL.chipPath, strerror(errno));
            DEV_KERNEL.drdyFallsLost = 1;
            return DEV_DRDY_NONE;
        }
    }
}

// ---- SPI ---------------------------------------------------------------------

static void DEV_KernelSpiSetting(const char* call, unsigned long request, const void* value, const char* what)
{
    if (DEV_KERNEL.spiFd >= 0 && ioctl(DEV_KERNEL.spiFd, request, value) < 0)
        fprintf(stderr, "%s: Unable to set the %s of %s: %s\n", call, what, DEV_KERNEL_SPIDEV,
                strerror(errno));
}

int bcm2835_spi_begin(void)
{
    // Without the GPIO chip, or with a converter line not requested, the
    // converter cannot be selected: SPI counts as not started.
    if (!DEV_KERNEL.chip || DEV_KERNEL.lineFailed)
        return 0;
    int fd = open(DEV_KERNEL_SPIDEV, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        fprintf(stderr, "bcm2835_spi_begin: Unable to open %s: %s", DEV_KERNEL_SPIDEV, strerror(error));
        if (error == ENOENT)
            fprintf(stderr, " (enable SPI: dtparam=spi=on in config.txt, then reboot)");
        DEV_KernelReasonHint(error, "spi");
        fprintf(stderr, "\n");
        return 0;
    }
    DEV_KERNEL.spiFd = fd;
    DEV_KERNEL.lsbFirst = 0;
    DEV_KERNEL.transferErrorShown = 0;
    // As the library leaves SPI0: mode 0, eight-bit bytes, MSB first.
    uint8_t mode = SPI_MODE_0;
    uint8_t bits = 8;
    DEV_KernelSpiSetting("bcm2835_spi_begin", SPI_IOC_WR_MODE, &mode, "mode");
    DEV_KernelSpiSetting("bcm2835_spi_begin", SPI_IOC_WR_BITS_PER_WORD, &bits, "word size");
    return 1;
}

void bcm2835_spi_end(void)
{
    if (DEV_KERNEL.spiFd >= 0) {
        close(DEV_KERNEL.spiFd);
        DEV_KERNEL.spiFd = -1;
    }
}

void bcm2835_spi_setBitOrder(uint8_t order)
{
    // Few controllers shift LSB first (the Pi's do not): the device stays
    // MSB first and the bytes are reversed here, as the library does.
    DEV_KERNEL.lsbFirst = order == BCM2835_SPI_BIT_ORDER_LSBFIRST;
}

void bcm2835_spi_setDataMode(uint8_t mode)
{
    // BCM2835_SPI_MODE0..3 are CPOL/CPHA as SPI_MODE_0..3.
    uint8_t spiMode = mode & (SPI_CPHA | SPI_CPOL);
    DEV_KernelSpiSetting("bcm2835_spi_setDataMode", SPI_IOC_WR_MODE, &spiMode, "mode");
}

void bcm2835_spi_setClockDivider(uint16_t divider)
{
    // The divider belongs to the bcm2835 controller's core clock; spidev
    // takes hertz, and this board runs the converter at the build's speed.
    (void)divider;
    uint32_t hz = ADS1256_SPI_SPEED_HZ;
    DEV_KernelSpiSetting("bcm2835_spi_setClockDivider", SPI_IOC_WR_MAX_SPEED_HZ, &hz, "speed");
}

static uint8_t DEV_KernelReverse(uint8_t b)
{
    b = (uint8_t)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = (uint8_t)((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return (uint8_t)((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

uint8_t bcm2835_spi_transfer(uint8_t value)
{
    if (DEV_KERNEL.spiFd < 0)
        return 0;
    uint8_t tx = DEV_KERNEL.lsbFirst ? DEV_KernelReverse(value) : value;
    uint8_t rx = 0;
    struct spi_ioc_transfer xfer;
    memset(&xfer, 0, sizeof xfer);
    xfer.tx_buf = (uintptr_t)&tx;
    xfer.rx_buf = (uintptr_t)&rx;
    xfer.len = 1;
    xfer.speed_hz = ADS1256_SPI_SPEED_HZ;
    xfer.bits_per_word = 8;
    if (ioctl(DEV_KERNEL.spiFd, SPI_IOC_MESSAGE(1), &xfer) < 0) {
        // Said once: the driver's loop would repeat it for every byte.
        if (!DEV_KERNEL.transferErrorShown) {
            DEV_KERNEL.transferErrorShown = 1;
            fprintf(stderr, "bcm2835_spi_transfer: transfer on %s failed: %s\n", DEV_KERNEL_SPIDEV,
                    strerror(errno));
        }
        return 0;
    }
    return DEV_KERNEL.lsbFirst ? DEV_KernelReverse(rx) : rx;
}

// A whole frame's bytes in one SPI_IOC_MESSAGE: one system call however
// long the frame, and the bytes back to back on the wire.
void bcm2835_spi_transfernb(char* tbuf, char* rbuf, uint32_t len)
{
    if (DEV_KERNEL.spiFd < 0 || len == 0)
        return;
    // LSB first is a software reversal here as in the library: both ways,
    // the caller's transmit bytes put back afterwards.
    if (DEV_KERNEL.lsbFirst)
        for (uint32_t i = 0; i < len; i++)
            tbuf[i] = (char)DEV_KernelReverse((uint8_t)tbuf[i]);
    struct spi_ioc_transfer xfer;
    memset(&xfer, 0, sizeof xfer);
    xfer.tx_buf = (uintptr_t)tbuf;
    xfer.rx_buf = (uintptr_t)rbuf;
    xfer.len = len;
    xfer.speed_hz = ADS1256_SPI_SPEED_HZ;
    xfer.bits_per_word = 8;
    const int status = ioctl(DEV_KERNEL.spiFd, SPI_IOC_MESSAGE(1), &xfer);
    const int err = errno;
    if (DEV_KERNEL.lsbFirst) {
        for (uint32_t i = 0; i < len; i++) {
            if (tbuf != rbuf)
                tbuf[i] = (char)DEV_KernelReverse((uint8_t)tbuf[i]);
            rbuf[i] = (char)DEV_KernelReverse((uint8_t)rbuf[i]);
        }
    }
    if (status < 0) {
        memset(rbuf, 0, len);
        if (!DEV_KERNEL.transferErrorShown) {
            DEV_KERNEL.transferErrorShown = 1;
            fprintf(stderr, "bcm2835_spi_transfernb: transfer on %s failed: %s\n", DEV_KERNEL_SPIDEV,
                    strerror(err));
        }
    }
}

void bcm2835_spi_transfern(char* buf, uint32_t len)
{
    bcm2835_spi_transfernb(buf, buf, len);
}

// ---- Release -----------------------------------------------------------------

int bcm2835_close(void)
{
    // Also reached from a SIGINT handler. By then the program allocates
    // nothing any more (its loops make no heap calls), so libgpiod's frees
    // cannot meet a heap that the interrupted code holds.
    bcm2835_spi_end();
    for (unsigned pin = 0; pin < DEV_KERNEL_PINS; pin++)
        DEV_KernelReleaseLine(pin);
    if (DEV_KERNEL.chip) {
        DEV_LinesCloseChip(DEV_KERNEL.chip);
        DEV_KERNEL.chip = nullptr;
    }
    return 1;
}
