// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's SPI device of a Raspberry Pi, /dev/spidev0.0 with the
// converter on it: modes, word size, speed, SPI_IOC_MESSAGE with several
// transfers and their delays, read() and write() (half duplex), any number
// of opens. /dev/spidev0.1 (CE1) has nothing on it.
#include <dirent.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <bcm2835.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "board.h"
#include "kernel_devices.h"
#include "preload.h"
#include "preload_dir.h"
#include "sim_clock.h"

namespace sim::kdev {
namespace {

constexpr unsigned kSpidevMajor = 153;
// spidev0.0's speed before the program sets one: the Pi's device tree
// gives its spidev nodes 125 MHz.
constexpr uint32_t kSpidevDefaultHz = 125000000;
// The modes the Pi's SPI controllers take (no LSB first).
constexpr uint32_t kSpiModesSupported = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_NO_CS;
// spidev's buffer (its module parameter bufsiz): the most one read, write
// or message may carry.
constexpr size_t kSpidevBufsiz = 4096;
// The SPI core's wait with chip select off between two transfers of which
// the first has cs_change.
constexpr uint64_t kCsChangeDelayNs = 10000;

class Spidev {
public:
    void start(DeviceFault fault)
    {
        fault_ = fault;
        if (fault_ == DeviceFault::NoSpidev)
            return;
        for (unsigned minor : {0u, 1u}) {
            preload::Device d{};
            d.path = minor == 0 ? "/dev/spidev0.0" : "/dev/spidev0.1";
            d.context = minor == 0 ? &spi_ : nullptr;
            d.open = [](void* spi, int) { return instance().open(spi != nullptr); };
            d.close = [](void* spi, int) { instance().close(spi != nullptr); };
            d.ioctl = [](void* spi, int, unsigned long request, void* arg) {
                return spi ? instance().ioctl(request, arg) : unemulated("/dev/spidev0.1", request);
            };
            d.read = [](void* spi, int, void* buf, size_t n) -> ssize_t {
                if (spi)
                    return instance().read(buf, n);
                // Nothing drives MISO on CE1.
                std::memset(buf, 0, n);
                return (ssize_t)n;
            };
            d.write = [](void* spi, int, const void* buf, size_t n) -> ssize_t {
                return spi ? instance().write(buf, n) : (ssize_t)n;
            };
            d.major = kSpidevMajor;
            d.minor = minor;
            preload::addDevice(d);
            preload::addListing("/dev", d.path + 5, DT_CHR);
        }
    }

    static Spidev& instance()
    {
        static Spidev s;
        return s;
    }

    int open(bool spi0)
    {
        SignalHold hold(tracingToFile());
        if (fault_ == DeviceFault::SpidevDenied)
            return EACCES;
        if (!spi0) {
            // spidev0.1 (CE1) has nothing on it.
            call("open /dev/spidev0.1");
            return 0;
        }
        // The kernel lets any number of descriptors share the device, and
        // its settings: they belong to the device, not to a descriptor.
        if (spiOpens_++ == 0) {
            Board& b = board();
            b.spi = SpiState{};
            b.spi.begun = true;
            b.spi.bitOrder = BCM2835_SPI_BIT_ORDER_MSBFIRST;
            b.spi.mode = (uint8_t)(spiMode_ & (SPI_CPHA | SPI_CPOL));
            b.spiHz = spiHz_;
        }
        call("open /dev/spidev0.0");
        return 0;
    }

    void close(bool spi0)
    {
        SignalHold hold(tracingToFile());
        if (spi0 && spiOpens_ > 0 && --spiOpens_ == 0)
            board().spi.begun = false;
        call(spi0 ? "close /dev/spidev0.0" : "close /dev/spidev0.1");
    }

public:
    int ioctl(unsigned long request, void* arg)
    {
        SignalHold hold(tracingToFile());
        Board& b = board();
        switch (request) {
        case SPI_IOC_RD_MODE:
            *static_cast<uint8_t*>(arg) = (uint8_t)spiMode_;
            return 0;
        case SPI_IOC_RD_MODE32:
            *static_cast<uint32_t*>(arg) = spiMode_;
            return 0;
        case SPI_IOC_WR_MODE:
        case SPI_IOC_WR_MODE32: {
            uint32_t mode =
                request == SPI_IOC_WR_MODE ? *static_cast<uint8_t*>(arg) : *static_cast<uint32_t*>(arg);
            call("SPI_IOC_WR_MODE " + std::to_string(mode));
            if (mode & ~kSpiModesSupported)
                return fail(EINVAL);
            spiMode_ = mode;
            b.spi.mode = (uint8_t)(mode & (SPI_CPHA | SPI_CPOL));
            return 0;
        }
        case SPI_IOC_RD_LSB_FIRST:
            *static_cast<uint8_t*>(arg) = 0;
            return 0;
        case SPI_IOC_WR_LSB_FIRST:
            call("SPI_IOC_WR_LSB_FIRST " + std::to_string(*static_cast<uint8_t*>(arg)));
            return *static_cast<uint8_t*>(arg) ? fail(EINVAL) : 0;
        case SPI_IOC_RD_BITS_PER_WORD:
            *static_cast<uint8_t*>(arg) = spiBits_;
            return 0;
        case SPI_IOC_WR_BITS_PER_WORD: {
            uint8_t bits = *static_cast<uint8_t*>(arg);
            call("SPI_IOC_WR_BITS_PER_WORD " + std::to_string(bits));
            if (bits != 0 && (bits < 8 || bits > 32))
                return fail(EINVAL);
            spiBits_ = bits ? bits : 8;
            return 0;
        }
        case SPI_IOC_RD_MAX_SPEED_HZ:
            *static_cast<uint32_t*>(arg) = spiHz_;
            return 0;
        case SPI_IOC_WR_MAX_SPEED_HZ: {
            uint32_t hz = *static_cast<uint32_t*>(arg);
            call("SPI_IOC_WR_MAX_SPEED_HZ " + std::to_string(hz));
            if (hz == 0)
                return fail(EINVAL);
            spiHz_ = hz;
            b.spiHz = hz;
            return 0;
        }
        }
        // SPI_IOC_MESSAGE(n): the size field carries n transfers.
        if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE) {
            if (_IOC_SIZE(request) % sizeof(spi_ioc_transfer) != 0)
                return fail(EINVAL);
            if (_IOC_SIZE(request) == 0)
                return 0;
            return message(static_cast<const spi_ioc_transfer*>(arg),
                           _IOC_SIZE(request) / sizeof(spi_ioc_transfer));
        }
        return unemulated("/dev/spidev0.0", request);
    }

    // spidev's read() and write(): one transfer each way, half duplex (a
    // read shifts out zeros, a write throws away what comes in).
    ssize_t read(void* buf, size_t n)
    {
        SignalHold hold(tracingToFile());
        if (n > kSpidevBufsiz)
            return fail(EMSGSIZE);
        spi_ioc_transfer x{};
        x.rx_buf = (uintptr_t)buf;
        x.len = (uint32_t)n;
        return message(&x, 1);
    }

    ssize_t write(const void* buf, size_t n)
    {
        SignalHold hold(tracingToFile());
        if (n > kSpidevBufsiz)
            return fail(EMSGSIZE);
        spi_ioc_transfer x{};
        x.tx_buf = (uintptr_t)buf;
        x.len = (uint32_t)n;
        return message(&x, 1);
    }

private:
    // One message: its transfers in turn, each byte at the transfer's
    // clock, then the transfer's delay. The converter's chip select is a
    // GPIO line of its own here (the controller's CE0 does not reach it),
    // so cs_change leaves the converter's framing to that line, and only
    // takes its time. The Pi's controllers have no delay between words:
    // word_delay_usecs is ignored, as the kernel ignores it for them.
    int message(const spi_ioc_transfer* xfers, size_t count)
    {
        Board& b = board();
        size_t total = 0;
        for (size_t i = 0; i < count; ++i) {
            const spi_ioc_transfer& x = xfers[i];
            unsigned bits = x.bits_per_word ? x.bits_per_word : spiBits_;
            total += x.len;
            // The Pi's controllers shift one bit per clock: no dual or quad.
            if (total > kSpidevBufsiz)
                return fail(EMSGSIZE);
            if ((x.tx_nbits && x.tx_nbits != 1) || (x.rx_nbits && x.rx_nbits != 1))
                return fail(EINVAL);
            if (bits != 8) {
                b.checks.breach("spi word size", (std::to_string(bits) + " bits").c_str(), clk::now());
                return fail(EINVAL);
            }
        }
        // The kernel's part of a message on a Pi (ADS1256_SIM_COST): the
        // call through spidev and the SPI core, and each byte's FIFO work.
        hostAccess();
        charge(Cost::SpiCall);
        for (size_t i = 0; i < count; ++i) {
            const spi_ioc_transfer& x = xfers[i];
            double hz = x.speed_hz ? std::min(x.speed_hz, spiHz_) : spiHz_;
            b.spiHz = hz;
            noteSpiSettings(hz);
            const auto* tx = reinterpret_cast<const uint8_t*>((uintptr_t)x.tx_buf);
            auto* rx = reinterpret_cast<uint8_t*>((uintptr_t)x.rx_buf);
            for (uint32_t j = 0; j < x.len; ++j) {
                catchUpEdges();
                charge(Cost::SpiByte);
                uint64_t t0 = clk::now();
                clk::spin((uint64_t)(8.0 * 1e9 / hz + 0.5));
                uint8_t in = converterByte(tx ? tx[j] : 0, t0, clk::now(), idleMiso());
                catchUpEdges();
                if (rx)
                    rx[j] = in;
            }
            if (x.delay_usecs)
                clk::spin((uint64_t)x.delay_usecs * 1000u);
            // Deselected between two transfers: the SPI core's default
            // cs_change delay (spidev cannot set another).
            if (x.cs_change && i + 1 < count)
                clk::spin(kCsChangeDelayNs);
        }
        return (int)total;
    }

    DeviceFault fault_ = DeviceFault::None;
    int spi_ = 0; // context of spidev0.0 (its address only)
    unsigned spiOpens_ = 0;
    uint32_t spiMode_ = 0;
    uint8_t spiBits_ = 8;
    uint32_t spiHz_ = kSpidevDefaultHz;
};

} // namespace

void startSpidev(DeviceFault fault)
{
    Spidev::instance().start(fault);
}

} // namespace sim::kdev
