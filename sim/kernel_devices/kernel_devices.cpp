// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux kernel's GPIO character device and SPI device of a Raspberry Pi,
// an emulated machine on the preload's interposition layer (preload.h), with
// the simulated board's converter behind them: the header's pin controller as /dev/gpiochipN
// (chip info, line info, line handles and their values, as libgpiod 1.6
// uses them: the first version of the kernel's GPIO interface), the SPI0
// device /dev/spidev0.0 (modes, word size, speed, SPI_IOC_MESSAGE), and the
// sysfs attribute by which libgpiod tells a GPIO chip from another device.
//
// Settings (besides the board's ADS1256_SIM_*):
//   ADS1256_SIM_PI            1 to 5: the Pi model (default 4). Pi 1 to 3
//                             carry the header on pinctrl-bcm2835, the Pi 4 on
//                             pinctrl-bcm2711 (plus its GPIO expander), the
//                             Pi 5 on pinctrl-rp1, gpiochip4 after the
//                             BCM2712's own four chips.
//   ADS1256_SIM_DEVICE_FAULT  no-gpiochip (no GPIO character device at all),
//                             gpiochip-denied (the user is not in the gpio
//                             group), line-busy (another program holds
//                             GPIO22), no-spidev (SPI not enabled),
//                             spidev-denied (the user is not in the spi group).
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <bcm2835.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "sim_clock.h"
#include "pi_constants.h"
#include "preload.h"

namespace sim {
namespace {

constexpr unsigned kGpioMajor = 254;
constexpr unsigned kSpidevMajor = 153;
// spidev0.0's speed before the program sets one: the Pi's device tree
// gives its spidev nodes 125 MHz.
constexpr uint32_t kSpidevDefaultHz = 125000000;
// The modes the Pi's SPI controllers take (no LSB first).
constexpr uint32_t kSpiModesSupported = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_NO_CS;

enum class DeviceFault { None, NoGpiochip, GpiochipDenied, LineBusy, NoSpidev, SpidevDenied };

struct Line {
    explicit Line(std::string n = "") : name(std::move(n)) {}
    std::string name;
    bool used = false; // requested, by the program or by someone else
    bool output = false;
    bool activeLow = false;
    std::string consumer;
};

struct Chip {
    std::string label;
    std::vector<Line> lines;
    bool header = false; // the pin controller wired to the converter board
    std::string path, sysfsPath, sysfsDev;
};

// One requested line handle: its chip and lines.
struct Handle {
    Chip *chip = nullptr;
    std::vector<unsigned> offsets;
    bool output = false;
    bool activeLow = false;
};

std::string headerLineName(unsigned offset)
{
    if (offset == 0)
        return "ID_SDA";
    if (offset == 1)
        return "ID_SCL";
    return offset < 28 ? "GPIO" + std::to_string(offset) : "";
}

Chip headerChip(const char *label, unsigned count)
{
    Chip c;
    c.label = label;
    c.header = true;
    for (unsigned i = 0; i < count; ++i)
        c.lines.emplace_back(headerLineName(i));
    return c;
}

Chip otherChip(const char *label, std::vector<std::string> names)
{
    Chip c;
    c.label = label;
    for (auto &n : names)
        c.lines.emplace_back(n);
    return c;
}

// An ioctl hook's failure: -1 with errno, as the C library's ioctl.
int fail(int error)
{
    errno = error;
    return -1;
}

void copyName(char *to, size_t size, const std::string &from)
{
    std::memset(to, 0, size);
    std::strncpy(to, from.c_str(), size - 1);
}

class KernelDevices {
public:
    // Builds the chips of the chosen model and registers every node.
    void start()
    {
        readSettings();
        for (size_t i = 0; i < chips_.size(); ++i) {
            Chip &c = chips_[i];
            c.path = "/dev/gpiochip" + std::to_string(i);
            c.sysfsPath = "/sys/bus/gpio/devices/gpiochip" + std::to_string(i) + "/dev";
            c.sysfsDev = std::to_string(kGpioMajor) + ":" + std::to_string(i) + "\n";
        }
        for (Chip &c : chips_) {
            preload::Device d{};
            d.path = c.path.c_str();
            d.context = &c;
            d.open = [](void *chip, int) { return machine().openChip(*static_cast<Chip *>(chip)); };
            d.close = [](void *chip, int) { machine().closeChip(*static_cast<Chip *>(chip)); };
            d.ioctl = [](void *chip, int, unsigned long request, void *arg) {
                return machine().chipIoctl(*static_cast<Chip *>(chip), request, arg);
            };
            d.major = kGpioMajor;
            d.minor = (unsigned)(&c - chips_.data());
            preload::addDevice(d);
            // libgpiod 1.6 checks a chip's device numbers against sysfs.
            preload::addFile(c.sysfsPath.c_str(), c.sysfsDev.data(), c.sysfsDev.size());
        }
        if (fault_ != DeviceFault::NoSpidev) {
            for (unsigned minor : {0u, 1u}) {
                preload::Device d{};
                d.path = minor == 0 ? "/dev/spidev0.0" : "/dev/spidev0.1";
                d.context = minor == 0 ? &spi_ : nullptr;
                d.open = [](void *spi, int) { return machine().openSpidev(spi != nullptr); };
                d.close = [](void *spi, int) { machine().closeSpidev(spi != nullptr); };
                d.ioctl = [](void *spi, int, unsigned long request, void *arg) {
                    return spi ? machine().spidevIoctl(request, arg) : fail(ENOTTY);
                };
                d.major = kSpidevMajor;
                d.minor = minor;
                preload::addDevice(d);
            }
        }
        // Line handles come from an ioctl, never from a path.
        preload::Device handles{};
        handles.path = kLineHandlePath;
        handles.open = [](void *, int) { return EACCES; };
        handles.close = [](void *, int fd) { machine().releaseHandle(fd); };
        handles.ioctl = [](void *, int fd, unsigned long request, void *arg) {
            return machine().lineIoctl(fd, request, arg);
        };
        preload::addDevice(handles);
        for (const char *family : {"/dev/gpiochip", "/dev/spidev", "/sys/bus/gpio/"})
            preload::hidePrefix(family);
        // The kernel board's waits read CLOCK_MONOTONIC and sleep: in virtual
        // time both follow the board's time line.
        clk::followMonotonic(true);
    }

    static KernelDevices &machine()
    {
        static KernelDevices m;
        return m;
    }

    // ---- Hooks (each holds off signals while it changes the records) ------

    int openChip(Chip &chip)
    {
        SignalHold hold(tracingToFile());
        if (fault_ == DeviceFault::GpiochipDenied)
            return EACCES;
        call("open " + chip.path);
        return 0;
    }

    void closeChip(Chip &chip)
    {
        SignalHold hold(tracingToFile());
        call("close " + chip.path);
        // The program has let go of the header's chip: bcm2835_close, also
        // from a SIGINT handler that ends with _exit. The run's trace and
        // report are written now, as the stand-in's bcm2835_close does.
        if (chip.header && board().writesFiles)
            finishRun();
    }

    int openSpidev(bool spi0)
    {
        SignalHold hold(tracingToFile());
        if (fault_ == DeviceFault::SpidevDenied)
            return EACCES;
        if (!spi0) {
            // spidev0.1 (CE1) has nothing on it.
            call("open /dev/spidev0.1");
            return 0;
        }
        if (spiOpen_)
            return EBUSY; // one user at a time in this emulation
        spiOpen_ = true;
        spiMode_ = 0;
        spiBits_ = 8;
        spiHz_ = kSpidevDefaultHz;
        Board &b = board();
        b.spi = SpiState{};
        b.spi.begun = true;
        b.spi.bitOrder = BCM2835_SPI_BIT_ORDER_MSBFIRST;
        b.spiHz = spiHz_;
        call("open /dev/spidev0.0");
        return 0;
    }

    void closeSpidev(bool spi0)
    {
        SignalHold hold(tracingToFile());
        if (spi0) {
            spiOpen_ = false;
            board().spi.begun = false;
        }
        call(spi0 ? "close /dev/spidev0.0" : "close /dev/spidev0.1");
    }

    void releaseHandle(int fd)
    {
        SignalHold hold(tracingToFile());
        auto it = handles_.find(fd);
        if (it == handles_.end())
            return;
        // The lines are free again; an output keeps driving its level, as
        // the Pi's pin controllers leave a released line.
        Chip &chip = *it->second.chip;
        for (unsigned offset : it->second.offsets) {
            chip.lines[offset].used = false;
            chip.lines[offset].consumer.clear();
            call("release " + lineName(chip, offset));
        }
        handles_.erase(it);
    }

private:
    static constexpr const char *kLineHandlePath = "anon_inode:gpio-linehandle";

    void readSettings()
    {
        unsigned pi = 4;
        if (const char *s = std::getenv("ADS1256_SIM_PI")) {
            if (std::strlen(s) != 1 || s[0] < '1' || s[0] > '5')
                settingError(std::string("ADS1256_SIM_PI: bad value '") + s + "'");
            pi = (unsigned)(s[0] - '0');
        }
        if (const char *s = std::getenv("ADS1256_SIM_DEVICE_FAULT")) {
            static const std::map<std::string, DeviceFault> kFaults = {
                {"no-gpiochip", DeviceFault::NoGpiochip},
                {"gpiochip-denied", DeviceFault::GpiochipDenied},
                {"line-busy", DeviceFault::LineBusy},
                {"no-spidev", DeviceFault::NoSpidev},
                {"spidev-denied", DeviceFault::SpidevDenied},
            };
            auto it = kFaults.find(s);
            if (it == kFaults.end())
                settingError(std::string("ADS1256_SIM_DEVICE_FAULT: bad value '") + s + "'");
            fault_ = it->second;
        }
        if (fault_ == DeviceFault::NoGpiochip)
            return;
        if (pi <= 3) {
            chips_.push_back(headerChip("pinctrl-bcm2835", 54));
        } else if (pi == 4) {
            chips_.push_back(headerChip("pinctrl-bcm2711", 58));
            chips_.push_back(
                otherChip("raspberrypi-exp-gpio", {"BT_ON", "WL_ON", "PWR_LED_OFF", "GLOBAL_RESET",
                                                   "VDD_SD_IO_SEL", "CAM_GPIO", "SD_PWR_ON", ""}));
        } else {
            chips_.push_back(otherChip("gpio-brcmstb@107d508500", std::vector<std::string>(32)));
            chips_.push_back(otherChip("gpio-brcmstb@107d508520", std::vector<std::string>(4)));
            chips_.push_back(otherChip("gpio-brcmstb@107d517c00",
                                       {"RP1_SDA", "RP1_SCL", "RP1_RUN", "SD_IOVDD_SEL", "SD_PWR_ON",
                                        "SD_CDET_N", "SD_FLG_N", "", "2712_WAKE", "2712_STAT_LED", "", "",
                                        "PMIC_INT", "UART_TX_FS", "UART_RX_FS", "", ""}));
            chips_.push_back(otherChip("gpio-brcmstb@107d517c20", std::vector<std::string>(6)));
            chips_.push_back(headerChip("pinctrl-rp1", 54));
        }
        Chip &header = *std::find_if(chips_.begin(), chips_.end(), [](const Chip &c) { return c.header; });
        // With SPI on, the kernel's SPI0 driver holds the chip-select lines
        // of its two devices.
        if (fault_ != DeviceFault::NoSpidev) {
            header.lines[7].used = header.lines[8].used = true;
            header.lines[7].consumer = "spi0 CS1";
            header.lines[8].consumer = "spi0 CS0";
        }
        if (fault_ == DeviceFault::LineBusy) {
            header.lines[kPinCs].used = true;
            header.lines[kPinCs].consumer = "gpioset";
        }
    }

    void call(const std::string &text)
    {
        Board &b = board();
        if (b.trace.active())
            b.trace.call(text, clk::now());
    }

    static std::string lineName(const Chip &chip, unsigned offset)
    {
        const std::string &n = chip.lines[offset].name;
        return n.empty() ? "line " + std::to_string(offset) : n;
    }

    int unemulated(unsigned long request)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "request 0x%lx", request);
        board().checks.breach("unemulated ioctl", buf, clk::now());
        return fail(ENOTTY);
    }

    // ---- GPIO ----------------------------------------------------------------

public:
    int chipIoctl(Chip &chip, unsigned long request, void *arg)
    {
        SignalHold hold(tracingToFile());
        if (request == GPIO_GET_CHIPINFO_IOCTL) {
            auto *info = static_cast<gpiochip_info *>(arg);
            copyName(info->name, sizeof info->name, chip.path.substr(5));
            copyName(info->label, sizeof info->label, chip.label);
            info->lines = (uint32_t)chip.lines.size();
            return 0;
        }
        if (request == GPIO_GET_LINEINFO_IOCTL) {
            auto *info = static_cast<gpioline_info *>(arg);
            if (info->line_offset >= chip.lines.size())
                return fail(EINVAL);
            const Line &line = chip.lines[info->line_offset];
            info->flags = 0;
            if (line.used)
                info->flags |= GPIOLINE_FLAG_KERNEL;
            if (line.output || (chip.header && info->line_offset < (unsigned)kGpioCount &&
                                board().fsel[info->line_offset] == BCM2835_GPIO_FSEL_OUTP))
                info->flags |= GPIOLINE_FLAG_IS_OUT;
            if (line.activeLow)
                info->flags |= GPIOLINE_FLAG_ACTIVE_LOW;
            copyName(info->name, sizeof info->name, line.name);
            copyName(info->consumer, sizeof info->consumer, line.consumer);
            return 0;
        }
        if (request == GPIO_GET_LINEHANDLE_IOCTL)
            return requestLines(chip, *static_cast<gpiohandle_request *>(arg));
        return unemulated(request);
    }

    int lineIoctl(int fd, unsigned long request, void *arg)
    {
        SignalHold hold(tracingToFile());
        auto it = handles_.find(fd);
        if (it == handles_.end())
            return fail(EBADF);
        Handle &h = it->second;
        Chip &chip = *h.chip;
        Board &b = board();
        auto *data = static_cast<gpiohandle_data *>(arg);
        if (request == GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
            for (size_t i = 0; i < h.offsets.size(); ++i) {
                unsigned offset = h.offsets[i];
                uint8_t level = chip.header && offset < (unsigned)kGpioCount ? readPin((uint8_t)offset) : 0;
                data->values[i] = level ^ (h.activeLow ? 1 : 0);
            }
            return 0;
        }
        if (request == GPIOHANDLE_SET_LINE_VALUES_IOCTL) {
            if (!h.output)
                return fail(EPERM);
            for (size_t i = 0; i < h.offsets.size(); ++i) {
                unsigned offset = h.offsets[i];
                uint8_t level = (data->values[i] ? 1 : 0) ^ (h.activeLow ? 1 : 0);
                if (b.trace.active())
                    b.trace.pinWrite((uint8_t)offset, level, clk::now());
                if (chip.header && offset < (unsigned)kGpioCount) {
                    pinAccess();
                    b.latch[offset] = level;
                }
            }
            driveConverterPins();
            return 0;
        }
        return unemulated(request);
    }

private:
    int requestLines(Chip &chip, gpiohandle_request &req)
    {
        const uint32_t directions = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT;
        if (req.lines == 0 || req.lines > GPIOHANDLES_MAX || (req.flags & directions) == directions)
            return fail(EINVAL);
        for (uint32_t i = 0; i < req.lines; ++i) {
            if (req.lineoffsets[i] >= chip.lines.size())
                return fail(EINVAL);
            if (chip.lines[req.lineoffsets[i]].used)
                return fail(EBUSY);
        }
        int fd = preload::openDescriptor(kLineHandlePath, O_CLOEXEC);
        if (fd < 0)
            return -1;
        Handle h;
        h.chip = &chip;
        h.output = req.flags & GPIOHANDLE_REQUEST_OUTPUT;
        h.activeLow = req.flags & GPIOHANDLE_REQUEST_ACTIVE_LOW;
        bool direction = req.flags & directions;
        std::string consumer(req.consumer_label, strnlen(req.consumer_label, sizeof req.consumer_label));
        Board &b = board();
        for (uint32_t i = 0; i < req.lines; ++i) {
            unsigned offset = req.lineoffsets[i];
            Line &line = chip.lines[offset];
            line.used = true;
            line.consumer = consumer;
            line.activeLow = h.activeLow;
            if (direction)
                line.output = h.output;
            h.offsets.push_back(offset);
            int level = (req.default_values[i] ? 1 : 0);
            call("request " + lineName(chip, offset) +
                 (h.output    ? " output " + std::to_string(level)
                  : direction ? " input"
                              : " as is") +
                 " \"" + consumer + "\"");
            if (chip.header && offset < (unsigned)kGpioCount && direction) {
                b.fsel[offset] = h.output ? BCM2835_GPIO_FSEL_OUTP : BCM2835_GPIO_FSEL_INPT;
                if (h.output)
                    b.latch[offset] = (uint8_t)(level ^ (h.activeLow ? 1 : 0));
            }
        }
        driveConverterPins();
        handles_[fd] = h;
        req.fd = fd;
        return 0;
    }

    // ---- SPI -----------------------------------------------------------------

public:
    int spidevIoctl(unsigned long request, void *arg)
    {
        SignalHold hold(tracingToFile());
        Board &b = board();
        switch (request) {
        case SPI_IOC_RD_MODE:
            *static_cast<uint8_t *>(arg) = (uint8_t)spiMode_;
            return 0;
        case SPI_IOC_RD_MODE32:
            *static_cast<uint32_t *>(arg) = spiMode_;
            return 0;
        case SPI_IOC_WR_MODE:
        case SPI_IOC_WR_MODE32: {
            uint32_t mode =
                request == SPI_IOC_WR_MODE ? *static_cast<uint8_t *>(arg) : *static_cast<uint32_t *>(arg);
            call("SPI_IOC_WR_MODE " + std::to_string(mode));
            if (mode & ~kSpiModesSupported)
                return fail(EINVAL);
            spiMode_ = mode;
            b.spi.mode = (uint8_t)(mode & (SPI_CPHA | SPI_CPOL));
            return 0;
        }
        case SPI_IOC_RD_LSB_FIRST:
            *static_cast<uint8_t *>(arg) = 0;
            return 0;
        case SPI_IOC_WR_LSB_FIRST:
            call("SPI_IOC_WR_LSB_FIRST " + std::to_string(*static_cast<uint8_t *>(arg)));
            return *static_cast<uint8_t *>(arg) ? fail(EINVAL) : 0;
        case SPI_IOC_RD_BITS_PER_WORD:
            *static_cast<uint8_t *>(arg) = spiBits_;
            return 0;
        case SPI_IOC_WR_BITS_PER_WORD: {
            uint8_t bits = *static_cast<uint8_t *>(arg);
            call("SPI_IOC_WR_BITS_PER_WORD " + std::to_string(bits));
            if (bits != 0 && (bits < 8 || bits > 32))
                return fail(EINVAL);
            spiBits_ = bits ? bits : 8;
            return 0;
        }
        case SPI_IOC_RD_MAX_SPEED_HZ:
            *static_cast<uint32_t *>(arg) = spiHz_;
            return 0;
        case SPI_IOC_WR_MAX_SPEED_HZ: {
            uint32_t hz = *static_cast<uint32_t *>(arg);
            call("SPI_IOC_WR_MAX_SPEED_HZ " + std::to_string(hz));
            if (hz == 0)
                return fail(EINVAL);
            spiHz_ = hz;
            b.spiHz = hz;
            return 0;
        }
        }
        // SPI_IOC_MESSAGE(n): the size field carries n transfers.
        if (_IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE &&
            _IOC_SIZE(request) % sizeof(spi_ioc_transfer) == 0 && _IOC_SIZE(request) > 0)
            return message(static_cast<const spi_ioc_transfer *>(arg),
                           _IOC_SIZE(request) / sizeof(spi_ioc_transfer));
        return unemulated(request);
    }

private:
    int message(const spi_ioc_transfer *xfers, size_t count)
    {
        Board &b = board();
        int total = 0;
        for (size_t i = 0; i < count; ++i) {
            const spi_ioc_transfer &x = xfers[i];
            unsigned bits = x.bits_per_word ? x.bits_per_word : spiBits_;
            if (bits != 8) {
                b.checks.breach("spi word size", (std::to_string(bits) + " bits").c_str(), clk::now());
                return fail(EINVAL);
            }
            double hz = x.speed_hz ? x.speed_hz : spiHz_;
            b.spiHz = hz;
            noteSpiSettings(hz);
            const auto *tx = reinterpret_cast<const uint8_t *>((uintptr_t)x.tx_buf);
            auto *rx = reinterpret_cast<uint8_t *>((uintptr_t)x.rx_buf);
            for (uint32_t j = 0; j < x.len; ++j) {
                uint64_t t0 = clk::now();
                clk::spin((uint64_t)(8.0 * 1e9 / hz + 0.5));
                uint8_t in = converterByte(tx ? tx[j] : 0, t0, clk::now(), idleMiso());
                if (rx)
                    rx[j] = in;
            }
            if (x.delay_usecs)
                clk::spin((uint64_t)x.delay_usecs * 1000u);
            total += (int)x.len;
        }
        return total;
    }

    std::vector<Chip> chips_;
    DeviceFault fault_ = DeviceFault::None;
    std::map<int, Handle> handles_; // by descriptor
    int spi_ = 0;                   // context of spidev0.0 (its address only)
    bool spiOpen_ = false;
    uint32_t spiMode_ = 0;
    uint8_t spiBits_ = 8;
    uint32_t spiHz_ = kSpidevDefaultHz;
};

} // namespace

void machineStart()
{
    KernelDevices::machine().start();
}

} // namespace sim
