// SPDX-License-Identifier: GPL-3.0-or-later
// A client of the kernel's GPIO and SPI interfaces at the ioctl level, as a
// program written without libgpiod would use them: each step prints one
// line, "what: result", which kernel_clients_test compares with what the
// kernel answers. Run on the emulated kernel devices only.
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const unsigned kDrdy = 17, kReset = 18, kCs = 22;

void say(const char* what, int rc)
{
    if (rc < 0)
        printf("%s: %s\n", what, strerrorname_np(errno));
    else
        printf("%s: ok\n", what);
}

int chipFd = -1;

// A v2 request of `n` lines with one set of flags; the request's fd or -1.
int requestV2(const unsigned* offsets, unsigned n, uint64_t flags, uint64_t values = 0)
{
    gpio_v2_line_request req;
    memset(&req, 0, sizeof req);
    for (unsigned i = 0; i < n; ++i)
        req.offsets[i] = offsets[i];
    req.num_lines = n;
    snprintf(req.consumer, sizeof req.consumer, "uapi");
    req.config.flags = flags;
    if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        req.config.attrs[0].attr.values = values;
        req.config.attrs[0].mask = (1ull << n) - 1;
    }
    return ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &req) < 0 ? -1 : req.fd;
}

int getValues(int fd, uint64_t mask, uint64_t* bits)
{
    gpio_v2_line_values v{0, mask};
    int rc = ioctl(fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &v);
    *bits = v.bits;
    return rc;
}

void gpio()
{
    chipFd = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
    gpio_v2_line_info info;
    memset(&info, 0, sizeof info);
    info.offset = 8;
    ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &info);
    printf("v2 info 8: %s \"%s\" used=%d out=%d\n", info.name, info.consumer,
           !!(info.flags & GPIO_V2_LINE_FLAG_USED), !!(info.flags & GPIO_V2_LINE_FLAG_OUTPUT));
    info.padding[0] = 1;
    say("v2 info with padding", ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &info));

    // The kernel's checks of a request's flags.
    unsigned four = 4;
    say("v2 input and output", requestV2(&four, 1, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT));
    say("v2 edge on an output",
        requestV2(&four, 1, GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_EDGE_RISING));
    say("v2 two biases", requestV2(&four, 1,
                                   GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP |
                                       GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN));
    say("v2 bias without a direction", requestV2(&four, 1, GPIO_V2_LINE_FLAG_BIAS_PULL_UP));
    say("v2 hardware time stamps", requestV2(&four, 1,
                                             GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                                 GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE));
    unsigned spiCs = 8;
    say("v2 spi0's chip select", requestV2(&spiCs, 1, GPIO_V2_LINE_FLAG_INPUT));

    // The Pi's pulls, then bias flags, on undriven inputs; active-low.
    const unsigned pulls[] = {4, 9, 23};
    int fd = requestV2(pulls, 3, GPIO_V2_LINE_FLAG_INPUT);
    uint64_t bits = 0;
    getValues(fd, 7, &bits);
    printf("pulls 4 9 23: %d %d %d\n", (int)(bits & 1), (int)(bits >> 1 & 1), (int)(bits >> 2 & 1));
    say("the same line twice", requestV2(pulls, 1, GPIO_V2_LINE_FLAG_INPUT));
    say("set values of inputs", [&] {
        gpio_v2_line_values v{1, 1};
        return ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v);
    }());
    gpio_v2_line_config config;
    memset(&config, 0, sizeof config);
    config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    config.num_attrs = 1;
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
    config.attrs[0].attr.flags =
        GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    config.attrs[0].mask = 2; // line 9: pulled up, read active-low
    say("v2 set config", ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config));
    getValues(fd, 7, &bits);
    printf("after set config 4 9 23: %d %d %d\n", (int)(bits & 1), (int)(bits >> 1 & 1),
           (int)(bits >> 2 & 1));
    memset(&info, 0, sizeof info);
    info.offset = 9;
    ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &info);
    printf("v2 info 9: \"%s\" pull-up=%d active-low=%d\n", info.consumer,
           !!(info.flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP), !!(info.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW));
    // Switched to an output driving high: it reads what it drives.
    memset(&config, 0, sizeof config);
    config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    config.num_attrs = 1;
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    config.attrs[0].attr.values = 4;
    config.attrs[0].mask = 4;
    say("v2 set config to outputs", ioctl(fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config));
    getValues(fd, 7, &bits);
    printf("outputs 4 9 23: %d %d %d\n", (int)(bits & 1), (int)(bits >> 1 & 1), (int)(bits >> 2 & 1));
    close(fd);

    // v1: bias on a handle, SET_CONFIG to an output.
    gpiohandle_request h;
    memset(&h, 0, sizeof h);
    h.lineoffsets[0] = 5;
    h.lines = 1;
    h.flags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN;
    say("v1 handle", ioctl(chipFd, GPIO_GET_LINEHANDLE_IOCTL, &h));
    gpiohandle_data data;
    ioctl(h.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data);
    printf("v1 5 pulled down: %d\n", data.values[0]);
    gpiohandle_config hc;
    memset(&hc, 0, sizeof hc);
    hc.flags = GPIOHANDLE_REQUEST_OUTPUT;
    hc.default_values[0] = 1;
    say("v1 set config", ioctl(h.fd, GPIOHANDLE_SET_CONFIG_IOCTL, &hc));
    ioctl(h.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data);
    printf("v1 5 as an output: %d\n", data.values[0]);
    close(h.fd);
}

// The converter held in reset, then let go: it calibrates and starts
// converting, so DRDY falls at every result.
int controlLines()
{
    const unsigned lines[] = {kReset, kCs};
    int fd = requestV2(lines, 2, GPIO_V2_LINE_FLAG_OUTPUT, 3);
    gpio_v2_line_values v{1, 3}; // RESET high, chip select low
    ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v);
    return fd;
}

void events()
{
    int control = controlLines();
    int fd = requestV2(&kDrdy, 1, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING);
    pollfd p{fd, POLLIN, 0};
    printf("v2 poll: %d\n", poll(&p, 1, 1000));
    gpio_v2_line_event e[2];
    ssize_t n = read(fd, e, sizeof e[0]);
    ssize_t m = read(fd, e + 1, sizeof e[1]);
    printf("v2 events: %zd %zd falling=%d offset=%u seqno=%u,%u\n", n, m,
           e[0].id == GPIO_V2_LINE_EVENT_FALLING_EDGE && e[1].id == GPIO_V2_LINE_EVENT_FALLING_EDGE,
           e[1].offset, e[0].seqno, e[1].seqno);
    // 30,000 samples per second: one result every 33.3 us.
    printf("v2 event spacing us: %llu\n",
           (unsigned long long)((e[1].timestamp_ns - e[0].timestamp_ns + 500) / 1000));
    say("v2 short read", (int)read(fd, e, sizeof e[0] - 1));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    say("v2 non-blocking read", (int)read(fd, e, sizeof e[0]));
    close(fd);

    gpioevent_request r;
    memset(&r, 0, sizeof r);
    r.lineoffset = kDrdy;
    r.handleflags = GPIOHANDLE_REQUEST_INPUT;
    r.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
    say("v1 event request", ioctl(chipFd, GPIO_GET_LINEEVENT_IOCTL, &r));
    gpioevent_data d[2];
    n = read(r.fd, d, sizeof d[0]);
    m = read(r.fd, d + 1, sizeof d[1]);
    printf("v1 events: %zd %zd, both edges=%d\n", n, m, d[0].id + d[1].id == 3);
    close(r.fd);
    r.handleflags = GPIOHANDLE_REQUEST_OUTPUT;
    say("v1 events on an output", ioctl(chipFd, GPIO_GET_LINEEVENT_IOCTL, &r));
    close(control);
}

void spi()
{
    int a = open("/dev/spidev0.0", O_RDWR);
    int b = open("/dev/spidev0.0", O_RDWR);
    printf("spidev opened twice: %d\n", a >= 0 && b >= 0);
    uint8_t mode = SPI_MODE_1;
    uint32_t hz = 1920000;
    ioctl(a, SPI_IOC_WR_MODE, &mode);
    ioctl(a, SPI_IOC_WR_MAX_SPEED_HZ, &hz);
    uint8_t shared = 0;
    ioctl(b, SPI_IOC_RD_MODE, &shared);
    printf("mode seen by the other: %u\n", shared);
    int control = controlLines();

    // RREG STATUS and its reply in one message: the command, t6 as the
    // first transfer's delay, then the byte read.
    uint8_t cmd[2] = {0x10, 0x00}, status = 0;
    spi_ioc_transfer x[2];
    memset(x, 0, sizeof x);
    x[0].tx_buf = (uintptr_t)cmd;
    x[0].len = 2;
    x[0].delay_usecs = 7;
    x[1].rx_buf = (uintptr_t)&status;
    x[1].len = 1;
    int sent = ioctl(a, SPI_IOC_MESSAGE(2), x);
    printf("message of two transfers: %d bytes, identity 0x%02X\n", sent, status & 0xF0);
    // The same without t6: the model sees data clocked too early.
    x[0].delay_usecs = 0;
    ioctl(a, SPI_IOC_MESSAGE(2), x);
    // cs_change between the two: the SPI core's 10 us with chip select
    // off meets t6.
    x[0].cs_change = 1;
    status = 0;
    ioctl(a, SPI_IOC_MESSAGE(2), x);
    printf("message with cs_change: identity 0x%02X\n", status & 0xF0);
    // write() then read(): half duplex, as spidev's own.
    ssize_t w = write(b, cmd, 2);
    uint8_t buf[4096 + 1];
    ssize_t r = read(b, buf, 1);
    printf("write and read: %zd %zd\n", w, r);
    say("read above spidev's buffer", (int)read(b, buf, sizeof buf));
    x[0].len = 4096;
    x[0].tx_buf = (uintptr_t)buf;
    say("message above spidev's buffer", ioctl(a, SPI_IOC_MESSAGE(2), x));
    uint32_t watch = 0;
    say("unemulated ioctl", ioctl(chipFd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &watch));
    say("unemulated ioctl again", ioctl(chipFd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &watch));
    close(control);
    close(a);
    close(b);
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    gpio();
    events();
    spi();
    close(chipFd);
    return 0;
}
