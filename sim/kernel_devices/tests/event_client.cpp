// SPDX-License-Identifier: GPL-3.0-or-later
// A client of the GPIO uAPI (v2 line request, or v1 event request) that
// looks away: it takes one of DRDY's edges, sleeps 10 ms while the
// converter goes on at 30 kSPS, then reads whatever the kernel queued,
// and says what the sequence numbers show.
//
//   event_client v2|v1 EDGES BUFFER   EDGES: falling or both; BUFFER: the
//                                     v2 request's event_buffer_size
//   event_client wait-read            a careful read loop: the queue
//                                     drained, DRDY's level read, and when
//                                     it is high, a wait for the falling
//                                     edge's event before the RDATA on spidev
//   event_client cost                 what 100 line reads and 10 SPI
//                                     messages of 4 bytes take
//   event_client late-edges           DRDY requested without edges, the
//                                     falling one asked for by SET_CONFIG
//                                     10 ms later: what is queued then, and
//                                     the number of the next edge
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Drives GPIO and SPI through the kernel's character devices and prints short result lines on
// stdout, which events_test.cpp compares or parses. main picks one mode from the arguments and
// opens the GPIO chip; waitRead, cost and lateEdges get their lines from request, while the queue
// mode fills in its own v2 or v1 request. Each mode switches its line descriptor between blocking
// reads, which wait for an edge, and non-blocking ones, which take what is queued, or measures
// calls without edges. Failures go through fail and end with status 1, unusable arguments with 2.
constexpr unsigned kDrdy = 17, kReset = 18, kCs = 22;

int fail(const char* what)
{
    // errno must still be that of the failed call, so nothing may come between the failure and
    // this.
    std::printf("%s: %s\n", what, std::strerror(errno));
    return 1;
}

void sleepMs(long ms)
{
    // Holds for ms below 1000 only, since tv_nsec must stay under a second: 10 gives 10000000 ns.
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Returns the line's own descriptor, or -1 with errno set by the ioctl. `high` counts for outputs
// only.
int request(int chip, unsigned offset, uint64_t flags, bool high)
{
    gpio_v2_line_request req{};
    req.offsets[0] = offset;
    req.num_lines = 1;
    std::snprintf(req.consumer, sizeof req.consumer, "events");
    req.config.flags = flags;
    if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
        // Without this attribute an output starts at 0, so CS and reset would go low on being
        // requested. Bits in values and mask count positions in offsets, not GPIO numbers: bit 0
        // is offsets[0].
        req.config.num_attrs = 1;
        req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        req.config.attrs[0].attr.values = high;
        req.config.attrs[0].mask = 1;
    }
    return ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) < 0 ? -1 : req.fd;
}

void setLine(int fd, bool high)
{
    gpio_v2_line_values v{high ? 1u : 0u, 1};
    ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &v);
}

int waitRead(int chip)
{
    constexpr int kReads = 50;
    int drdy = request(chip, kDrdy, GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING, false);
    int reset = request(chip, kReset, GPIO_V2_LINE_FLAG_OUTPUT, true);
    int cs = request(chip, kCs, GPIO_V2_LINE_FLAG_OUTPUT, true);
    int spi = open("/dev/spidev0.0", O_RDWR | O_CLOEXEC);
    uint8_t mode = SPI_MODE_1;
    uint32_t hz = 1000000;
    if (drdy < 0 || reset < 0 || cs < 0 || spi < 0 || ioctl(spi, SPI_IOC_WR_MODE, &mode) < 0 ||
        ioctl(spi, SPI_IOC_WR_MAX_SPEED_HZ, &hz) < 0)
        return fail("set-up");
    // The drain below ends when read fails with EAGAIN; on a blocking descriptor it would sleep
    // until the next edge and never find the queue empty.
    fcntl(drdy, F_SETFL, O_NONBLOCK);
    int waited = 0;
    for (int i = 0; i < kReads; ++i) {
        gpio_v2_line_event ev[16];
        // Old events must go before the level is read. One left over would end the wait below at
        // once, with DRDY still high.
        while (read(drdy, ev, sizeof ev) > 0) {
        }
        // Reading the level after the drain leaves no gap: an edge that falls in between shows as
        // a low level and needs no wait, and its event is drained in the next round.
        gpio_v2_line_values level{0, 1};
        ioctl(drdy, GPIO_V2_LINE_GET_VALUES_IOCTL, &level);
        if (level.bits & 1) {
            ++waited;
            fcntl(drdy, F_SETFL, 0);
            // Room for one event, so the read returns with the first falling edge.
            if (read(drdy, ev, sizeof ev[0]) != (ssize_t)sizeof ev[0])
                return fail("read of the edge");
            fcntl(drdy, F_SETFL, O_NONBLOCK);
        }
        uint8_t cmd = 0x01, rx[3] = {0, 0, 0}, ones[3] = {0xFF, 0xFF, 0xFF};
        // Zeroed fields matter: speed_hz and bits_per_word at 0 take the device's settings.
        spi_ioc_transfer x[2]{};
        x[0].tx_buf = (uintptr_t)&cmd;
        x[0].len = 1;
        // The pause comes after the command byte and before the next transfer, hence two transfers
        // in one message.
        x[0].delay_usecs = 10; // t6
        // With a null tx_buf spidev would shift out zeros while it reads.
        x[1].tx_buf = (uintptr_t)ones;
        x[1].rx_buf = (uintptr_t)rx;
        x[1].len = 3;
        setLine(cs, false);
        if (ioctl(spi, SPI_IOC_MESSAGE(2), x) < 0)
            return fail("SPI_IOC_MESSAGE");
        setLine(cs, true);
    }
    std::printf("%d reads, %d after a wait for the edge\n", kReads, waited);
    return 0;
}

uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // tv_sec is widened before the multiplication, which would overflow 32 bits after 4 seconds.
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

int cost(int chip)
{
    int drdy = request(chip, kDrdy, GPIO_V2_LINE_FLAG_INPUT, false);
    int spi = open("/dev/spidev0.0", O_RDWR | O_CLOEXEC);
    uint32_t hz = 1000000;
    if (drdy < 0 || spi < 0 || ioctl(spi, SPI_IOC_WR_MAX_SPEED_HZ, &hz) < 0)
        return fail("set-up");
    // Set-up stays outside the timing, and t1 both ends the first loop and starts the second.
    uint64_t t0 = monotonicNs();
    for (int i = 0; i < 100; ++i) {
        gpio_v2_line_values level{0, 1};
        ioctl(drdy, GPIO_V2_LINE_GET_VALUES_IOCTL, &level);
    }
    uint64_t t1 = monotonicNs();
    for (int i = 0; i < 10; ++i) {
        uint8_t tx[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        spi_ioc_transfer x{};
        x.tx_buf = (uintptr_t)tx;
        x.len = 4;
        ioctl(spi, SPI_IOC_MESSAGE(1), &x);
    }
    uint64_t t2 = monotonicNs();
    // Nanoseconds per call, then microseconds: 10000 ns for 100 reads is 100 ns each, printed as
    // 0.10.
    std::printf("line read %.2f us, 4-byte message %.2f us\n", (double)(t1 - t0) / 100 / 1000,
                (double)(t2 - t1) / 10 / 1000);
    return 0;
}

// The kernel detects edges from the SET_CONFIG that asks for them on: none
// of the 300 results before it is queued.
int lateEdges(int chip)
{
    int drdy = request(chip, kDrdy, GPIO_V2_LINE_FLAG_INPUT, false);
    if (drdy < 0)
        return fail("GPIO_V2_GET_LINE_IOCTL");
    sleepMs(10);
    gpio_v2_line_config config{};
    // SET_CONFIG replaces the whole configuration, so the input flag is given again with the edge.
    config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    if (ioctl(drdy, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) < 0)
        return fail("GPIO_V2_LINE_SET_CONFIG_IOCTL");
    gpio_v2_line_event ev[16];
    fcntl(drdy, F_SETFL, O_NONBLOCK);
    ssize_t n = read(drdy, ev, sizeof ev);
    // EAGAIN means an empty queue, the expected result here, and counts as 0 events.
    if (n < 0 && errno != EAGAIN)
        return fail("read after the config");
    size_t queued = n < 0 ? 0 : (size_t)n / sizeof ev[0];
    fcntl(drdy, F_SETFL, 0);
    // Blocking again, this waits for a new edge if the queue was empty; its event overwrites
    // ev[0], whose numbers are printed.
    if (read(drdy, ev, sizeof ev[0]) != (ssize_t)sizeof ev[0])
        return fail("read of the next edge");
    std::printf("queued %zu after the config, next seqno %u, line_seqno %u\n", queued, ev[0].seqno,
                ev[0].line_seqno);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "late-edges") == 0) {
        int chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
        return chip < 0 ? fail("open") : lateEdges(chip);
    }
    if (argc == 2 && std::strcmp(argv[1], "cost") == 0) {
        int chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
        return chip < 0 ? fail("open") : cost(chip);
    }
    if (argc == 2 && std::strcmp(argv[1], "wait-read") == 0) {
        int chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
        return chip < 0 ? fail("open") : waitRead(chip);
    }
    if (argc != 4)
        return 2;
    // Any word but "v2" selects v1, and any but "both" selects falling edges.
    bool v2 = std::strcmp(argv[1], "v2") == 0;
    bool both = std::strcmp(argv[2], "both") == 0;
    unsigned buffer = (unsigned)std::atoi(argv[3]);
    int chip = open("/dev/gpiochip0", O_RDWR | O_CLOEXEC);
    if (chip < 0)
        return fail("open");
    int fd;
    if (v2) {
        gpio_v2_line_request req{};
        req.offsets[0] = kDrdy;
        req.num_lines = 1;
        // 0 leaves the size to the kernel, 16 for one line; 10 is rounded up to 16, and 64 stays
        // 64.
        req.event_buffer_size = buffer;
        std::snprintf(req.consumer, sizeof req.consumer, "events");
        req.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING |
                           (both ? GPIO_V2_LINE_FLAG_EDGE_RISING : 0);
        if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req) < 0)
            return fail("GPIO_V2_GET_LINE_IOCTL");
        fd = req.fd;
    } else {
        gpioevent_request req{};
        req.lineoffset = kDrdy;
        req.handleflags = GPIOHANDLE_REQUEST_INPUT;
        req.eventflags = both ? GPIOEVENT_REQUEST_BOTH_EDGES : GPIOEVENT_REQUEST_FALLING_EDGE;
        std::snprintf(req.consumer_label, sizeof req.consumer_label, "events");
        if (ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &req) < 0)
            return fail("GPIO_GET_LINEEVENT_IOCTL");
        fd = req.fd;
    }

    if (v2) {
        gpio_v2_line_event first{};
        // Blocks for one edge and takes only that, which gives the number before the gap.
        if (read(fd, &first, sizeof first) != (ssize_t)sizeof first)
            return fail("read");
        sleepMs(10);
        // Larger than the queues the tests ask for (64 at most), so one read empties them.
        static gpio_v2_line_event ev[256];
        fcntl(fd, F_SETFL, O_NONBLOCK);
        ssize_t n = read(fd, ev, sizeof ev);
        if (n < 0)
            return fail("read after the sleep");
        size_t count = (size_t)n / sizeof ev[0];
        // Counts neighbours whose two numbers both go up by one, so an unbroken queue gives count
        // - 1: 15 for 16 events.
        unsigned steps = 0;
        for (size_t i = 1; i < count; ++i)
            steps += ev[i].seqno == ev[i - 1].seqno + 1 && ev[i].line_seqno == ev[i - 1].line_seqno + 1;
        // The queue after the sleep: its oldest and newest numbers.
        std::printf("queued %zu, consecutive %u, first seqno %u after %u, line_seqno %s\n", count, steps,
                    count ? ev[0].seqno : 0, first.seqno,
                    count && ev[0].line_seqno == ev[0].seqno ? "alike" : "differs");
        // With falling edges, 300 results after number 1 make 301 the newest; 16 kept events then
        // start at 301 - 15 = 286.
        std::printf("newest seqno %u\n", count ? ev[count - 1].seqno : 0);
    } else {
        gpioevent_data first{};
        if (read(fd, &first, sizeof first) != (ssize_t)sizeof first)
            return fail("read");
        sleepMs(10);
        static gpioevent_data ev[256];
        fcntl(fd, F_SETFL, O_NONBLOCK);
        ssize_t n = read(fd, ev, sizeof ev);
        if (n < 0)
            return fail("read after the sleep");
        size_t count = (size_t)n / sizeof ev[0];
        // v1 has no numbers: the time stamps tell which edges were kept.
        double firstUs = count ? (double)(ev[0].timestamp - first.timestamp) / 1000 : 0;
        // At 30 kSPS a result comes every 33.3 us, so 33 means the oldest kept edge directly
        // follows the one taken before the sleep: later edges were dropped, not earlier ones.
        std::printf("queued %zu, the first %.0f us after the one before the sleep\n", count, firstUs);
    }
    close(fd);
    close(chip);
    return 0;
}
