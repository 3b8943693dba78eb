// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's GPIO character devices of a Raspberry Pi, both versions of
// its interface: chip info, line info (v1 and v2), line handles (v1), line
// event requests (v1) and line requests (v2) with their config and
// attributes, values, SET_CONFIG, edge events read() from the request and
// its readiness for poll; and the /sys entries by which libgpiod tells a
// GPIO chip from another character device: 1.6 reads
// /sys/bus/gpio/devices/gpiochipN/dev, 2.x resolves
// /sys/dev/char/254:N/subsystem to /sys/bus/gpio.
//
// Every header line reads as on a Pi: an output its latch, DRDY the
// converter, any other input its pull (GPIO 0 to 8 pulled up, 9 and above
// down, as the Pi's firmware leaves them, then as the program's bias flags
// set it).
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <signal.h>

#include <bcm2835.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ads1256_constants.h"
#include "board.h"
#include "kernel_devices.h"
#include "preload.h"
#include "preload_dir.h"
#include "sim_clock.h"

namespace sim::kdev {
namespace {

constexpr unsigned kGpioMajor = 254;
// The kernel's event queue of a request: 16 events per line by default.
constexpr uint32_t kEventsPerLine = 16;

// The line flags the kernel takes in a v2 request, as it checks them.
constexpr uint64_t kDirectionFlags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kEdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t kDriveFlags = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t kBiasFlags =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t kValidFlags = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kDirectionFlags | kEdgeFlags | kDriveFlags |
                                 kBiasFlags | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;

enum class Pull { Up, Down, None };

struct Line {
    explicit Line(std::string n = "") : name(std::move(n)) {}
    std::string name;
    bool used = false; // requested, by the program or by someone else
    bool output = false;
    Pull pull = Pull::Down;
    uint64_t flags = 0; // the v2 flags of the request that holds it
    uint32_t debounceUs = 0;
    std::string consumer;
};

struct Chip {
    std::string label;
    std::vector<Line> lines;
    bool header = false; // the pin controller wired to the converter board
    unsigned index = 0;
    std::string path;
    // Its sysfs entries: the device numbers file (libgpiod 1.6), the link
    // of its device numbers to its bus (2.x).
    std::string sysfsDevPath, sysfsDev, charSubsystem;
};

// One edge the kernel queued for a request, numbered when it happened.
struct Edge {
    uint64_t t; // board time
    bool rising;
    unsigned line; // index into the request's lines
    uint32_t seqno, lineSeqno;
};

// A request of lines: a v1 line handle, a v1 event request or a v2 line
// request. All three are descriptors of kLineRequestPath.
struct Request {
    enum Kind { Handle, Events, Lines } kind = Lines;
    Chip* chip = nullptr;
    std::vector<unsigned> offsets;
    std::vector<uint8_t> level; // each line's level when last looked at (edges)
    std::deque<Edge> queue;
    size_t capacity = 0;
    // Every edge the request looks for is numbered, queued or not: a
    // client tells an overrun by a gap in the numbers.
    uint32_t seqno = 0;
    std::vector<uint32_t> lineSeqno;
    uint64_t trackedTo = 0; // DRDY's edges are queued up to this board time
    uint64_t resultSeq = 0; // ... and the converter's results up to there
    uint64_t fellAt = 0;    // the latest fall queued (board time)
};

std::string headerLineName(unsigned offset)
{
    if (offset == 0)
        return "ID_SDA";
    if (offset == 1)
        return "ID_SCL";
    return offset < 28 ? "GPIO" + std::to_string(offset) : "";
}

Chip headerChip(const char* label, unsigned count)
{
    Chip c;
    c.label = label;
    c.header = true;
    for (unsigned i = 0; i < count; ++i) {
        c.lines.emplace_back(headerLineName(i));
        // The Pi's reset state: pulled up on GPIO 0 to 8, down from 9.
        c.lines.back().pull = i <= 8 ? Pull::Up : Pull::Down;
    }
    return c;
}

Chip otherChip(const char* label, std::vector<std::string> names)
{
    Chip c;
    c.label = label;
    for (auto& n : names)
        c.lines.emplace_back(n);
    return c;
}

void copyName(char* to, size_t size, const std::string& from)
{
    std::memset(to, 0, size);
    std::strncpy(to, from.c_str(), size - 1);
}

bool allZero(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// The kernel's checks of one line's v2 flags: 0 or the errno it gives.
int flagsError(uint64_t flags)
{
    // The Pi's kernels have no hardware time stamp engine.
    if (flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE)
        return (flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME) ? EINVAL : EOPNOTSUPP;
    if (flags & ~kValidFlags)
        return EINVAL;
    if ((flags & kDirectionFlags) == kDirectionFlags)
        return EINVAL;
    if ((flags & kEdgeFlags) && !(flags & GPIO_V2_LINE_FLAG_INPUT))
        return EINVAL;
    if ((flags & kDriveFlags) && !(flags & GPIO_V2_LINE_FLAG_OUTPUT))
        return EINVAL;
    if ((flags & kDriveFlags) == kDriveFlags)
        return EINVAL;
    if ((flags & kBiasFlags) && !(flags & kDirectionFlags))
        return EINVAL;
    uint64_t bias = flags & kBiasFlags;
    return (bias & (bias - 1)) == 0 ? 0 : EINVAL;
}

bool validFlags(uint64_t flags)
{
    return flagsError(flags) == 0;
}

// A v1 handle's flags in v2 terms (the bits are named alike).
uint64_t flagsOfV1(uint32_t v1)
{
    uint64_t f = 0;
    if (v1 & GPIOHANDLE_REQUEST_INPUT)
        f |= GPIO_V2_LINE_FLAG_INPUT;
    if (v1 & GPIOHANDLE_REQUEST_OUTPUT)
        f |= GPIO_V2_LINE_FLAG_OUTPUT;
    if (v1 & GPIOHANDLE_REQUEST_ACTIVE_LOW)
        f |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    if (v1 & GPIOHANDLE_REQUEST_OPEN_DRAIN)
        f |= GPIO_V2_LINE_FLAG_OPEN_DRAIN;
    if (v1 & GPIOHANDLE_REQUEST_OPEN_SOURCE)
        f |= GPIO_V2_LINE_FLAG_OPEN_SOURCE;
    if (v1 & GPIOHANDLE_REQUEST_BIAS_PULL_UP)
        f |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    if (v1 & GPIOHANDLE_REQUEST_BIAS_PULL_DOWN)
        f |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    if (v1 & GPIOHANDLE_REQUEST_BIAS_DISABLE)
        f |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
    return f;
}

constexpr uint32_t kValidV1Flags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT |
                                   GPIOHANDLE_REQUEST_ACTIVE_LOW | GPIOHANDLE_REQUEST_OPEN_DRAIN |
                                   GPIOHANDLE_REQUEST_OPEN_SOURCE | GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                   GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;

// The program's CLOCK_MONOTONIC at board time t (an event's time stamp).
uint64_t monotonicAt(uint64_t t)
{
    return clk::programMonotonicAt(t);
}
uint64_t realtimeAt(uint64_t t)
{
    uint64_t now = clk::now();
    int64_t wall = clk::isVirtual() ? clk::programWallNs() : clk::realWallNs();
    return (uint64_t)wall - (now - std::min(t, now));
}

class GpioDevices {
public:
    // Builds the chips of Pi model `pi` and registers every node.
    void start(unsigned pi, DeviceFault fault)
    {
        fault_ = fault;
        buildChips(pi);
        for (size_t i = 0; i < chips_.size(); ++i) {
            Chip& c = chips_[i];
            c.index = (unsigned)i;
            c.path = "/dev/gpiochip" + std::to_string(i);
        }
        for (Chip& c : chips_) {
            preload::Device d{};
            d.path = c.path.c_str();
            d.context = &c;
            d.open = [](void* chip, int) { return instance().openChip(*static_cast<Chip*>(chip)); };
            d.close = [](void* chip, int) { instance().closeChip(*static_cast<Chip*>(chip)); };
            d.ioctl = [](void* chip, int, unsigned long request, void* arg) {
                return instance().chipIoctl(*static_cast<Chip*>(chip), request, arg);
            };
            d.major = kGpioMajor;
            d.minor = c.index;
            preload::addDevice(d);
        }
        for (Chip& c : chips_) {
            std::string name = c.path.substr(5);
            c.sysfsDevPath = "/sys/bus/gpio/devices/" + name + "/dev";
            c.sysfsDev = std::to_string(kGpioMajor) + ":" + std::to_string(c.index) + "\n";
            c.charSubsystem =
                "/sys/dev/char/" + std::to_string(kGpioMajor) + ":" + std::to_string(c.index) + "/subsystem";
            preload::addFile(c.sysfsDevPath.c_str(), c.sysfsDev.data(), c.sysfsDev.size());
            preload::addLink(c.charSubsystem.c_str(), "/sys/bus/gpio");
            preload::addListing("/dev", c.path.c_str() + 5, DT_CHR);
            preload::addListing("/sys/bus/gpio/devices", c.path.c_str() + 5, DT_LNK);
        }
        // Line requests come from an ioctl, never from a path.
        preload::Device requests{};
        requests.path = kLineRequestPath;
        requests.open = [](void*, int) { return EACCES; };
        requests.close = [](void*, int fd) { instance().releaseRequest(fd); };
        requests.ioctl = [](void*, int fd, unsigned long request, void* arg) {
            return instance().requestIoctl(fd, request, arg);
        };
        requests.read = [](void*, int fd, void* buf, size_t n) { return instance().readEvents(fd, buf, n); };
        preload::addDevice(requests);
    }

    static GpioDevices& instance()
    {
        static GpioDevices m;
        return m;
    }

    // ---- Hooks (each holds off signals while it changes the records) ------

    // ---- Hooks (each holds off signals while it changes the records) ------

    int openChip(Chip& chip)
    {
        SignalHold hold(tracingToFile());
        if (fault_ == DeviceFault::GpiochipDenied)
            return EACCES;
        call("open " + chip.path);
        return 0;
    }

    void closeChip(Chip& chip)
    {
        SignalHold hold(tracingToFile());
        call("close " + chip.path);
        // The program has let go of the header's chip: bcm2835_close, also
        // from a SIGINT handler that ends with _exit. The run's trace and
        // report are written now, as the stand-in's bcm2835_close does.
        if (chip.header && board().writesFiles)
            finishRun();
        else if (chip.header)
            sayIfBehind(); // the one line of a run that writes no files
    }

    void releaseRequest(int fd)
    {
        SignalHold hold(tracingToFile());
        quietFd_ = -1;
        auto it = requests_.find(fd);
        if (it == requests_.end())
            return;
        // The lines are free again; an output keeps driving its level and
        // every line keeps its pull, as the Pi's pin controllers leave a
        // released line.
        Chip& chip = *it->second.chip;
        for (unsigned offset : it->second.offsets) {
            Line& line = chip.lines[offset];
            line.used = false;
            line.consumer.clear();
            line.flags = 0;
            line.debounceUs = 0;
            call("release " + lineName(chip, offset));
        }
        requests_.erase(it);
    }

private:
    static constexpr const char* kLineRequestPath = "anon_inode:gpio-line";

    void buildChips(unsigned pi)
    {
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
        Chip& header = this->header();
        // With SPI on, the kernel's SPI0 driver holds the chip-select lines
        // of its two devices.
        if (fault_ != DeviceFault::NoSpidev) {
            header.lines[7].used = header.lines[8].used = true;
            header.lines[7].output = header.lines[8].output = true;
            header.lines[7].consumer = "spi0 CS1";
            header.lines[8].consumer = "spi0 CS0";
        }
        if (fault_ == DeviceFault::LineBusy) {
            header.lines[kPinCs].used = true;
            header.lines[kPinCs].consumer = "gpioset";
        }
    }

    static std::string lineName(const Chip& chip, unsigned offset)
    {
        const std::string& n = chip.lines[offset].name;
        return n.empty() ? "line " + std::to_string(offset) : n;
    }

    static bool onHeader(const Chip& chip, unsigned offset)
    {
        return chip.header && offset < (unsigned)kGpioCount;
    }

    // ---- Line levels ---------------------------------------------------------

    // DRDY as the converter drives it now, without the side effects of a
    // program's read (for edge detection).
    static uint8_t drdyNow()
    {
        Board& b = board();
        if (b.adc)
            return b.adc->drdy(clk::now()) ? 1 : 0;
        return b.config.fault == Fault::Absent ? 0 : 1;
    }

    // The physical level of a line. `programRead`: a read by the program
    // itself, which the board counts (and which in virtual time may move on
    // to DRDY's next change).
    uint8_t levelOf(Chip& chip, unsigned offset, bool programRead)
    {
        Line& line = chip.lines[offset];
        Board& b = board();
        if (onHeader(chip, offset)) {
            if (programRead) {
                // The read may move virtual time on (a high DRDY): the
                // edges before it and up to where it leaves the clock.
                catchUp();
                uint8_t level = readPin((uint8_t)offset, headerPull);
                catchUp();
                return level;
            }
            if (b.fsel[offset] == BCM2835_GPIO_FSEL_OUTP)
                return b.latch[offset];
            return offset == kPinDrdy ? drdyNow() : pullLevel(line);
        }
        return line.output ? lineValue_[&line] : 0;
    }

    // An undriven input reads its pull; with none, a floating input of the
    // Pi reads low more often than not: low.
    static uint8_t pullLevel(const Line& line) { return line.pull == Pull::Up ? 1 : 0; }
    static uint8_t headerPull(uint8_t pin) { return pullLevel(instance().header().lines[pin]); }
    Chip& header()
    {
        return *std::find_if(chips_.begin(), chips_.end(), [](const Chip& c) { return c.header; });
    }

    // ---- Configuration of requested lines ------------------------------------

    // One line set up as `flags` asks, with `value` (logical) for an output.
    void configureLine(Chip& chip, unsigned offset, uint64_t flags, uint32_t debounceUs, int value)
    {
        Line& line = chip.lines[offset];
        Board& b = board();
        line.flags = flags;
        line.debounceUs = debounceUs;
        bool activeLow = flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW;
        if (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP)
            line.pull = Pull::Up;
        else if (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN)
            line.pull = Pull::Down;
        else if (flags & GPIO_V2_LINE_FLAG_BIAS_DISABLED)
            line.pull = Pull::None;
        if (flags & kDirectionFlags)
            line.output = flags & GPIO_V2_LINE_FLAG_OUTPUT;
        uint8_t level = (uint8_t)((value ? 1 : 0) ^ (activeLow ? 1 : 0));
        if (onHeader(chip, offset)) {
            if (flags & kDirectionFlags)
                b.fsel[offset] = line.output ? BCM2835_GPIO_FSEL_OUTP : BCM2835_GPIO_FSEL_INPT;
            if (flags & GPIO_V2_LINE_FLAG_OUTPUT)
                b.latch[offset] = level;
        } else if (flags & GPIO_V2_LINE_FLAG_OUTPUT) {
            lineValue_[&line] = level;
        }
    }

    static std::string requestText(const Chip& chip, unsigned offset, uint64_t flags, int value)
    {
        std::string text = "request " + lineName(chip, offset);
        if (flags & GPIO_V2_LINE_FLAG_OUTPUT)
            text += " output " + std::to_string(value ? 1 : 0);
        else if (flags & GPIO_V2_LINE_FLAG_INPUT)
            text += " input";
        else
            text += " as is";
        if (flags & GPIO_V2_LINE_FLAG_EDGE_RISING)
            text += " rising";
        if (flags & GPIO_V2_LINE_FLAG_EDGE_FALLING)
            text += " falling";
        if (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP)
            text += " pull-up";
        if (flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN)
            text += " pull-down";
        if (flags & GPIO_V2_LINE_FLAG_BIAS_DISABLED)
            text += " bias-disabled";
        if (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW)
            text += " active-low";
        return text;
    }

    // A v2 line config taken apart: each line's flags, output value and
    // debounce period; 0, or the errno with which the kernel refuses it.
    struct LineSetup {
        uint64_t flags;
        int value;
        uint32_t debounceUs;
    };
    static int setupOf(const gpio_v2_line_config& config, size_t lines, std::vector<LineSetup>& out)
    {
        if (!allZero(config.padding, sizeof config.padding) || config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX)
            return EINVAL;
        out.assign(lines, LineSetup{config.flags, 0, 0});
        for (uint32_t a = 0; a < config.num_attrs; ++a) {
            const gpio_v2_line_config_attribute& ca = config.attrs[a];
            for (size_t i = 0; i < lines; ++i) {
                if (!(ca.mask & (1ull << i)))
                    continue;
                switch (ca.attr.id) {
                case GPIO_V2_LINE_ATTR_ID_FLAGS:
                    out[i].flags = ca.attr.flags;
                    break;
                case GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES:
                    out[i].value = (ca.attr.values >> i) & 1;
                    break;
                case GPIO_V2_LINE_ATTR_ID_DEBOUNCE:
                    out[i].debounceUs = ca.attr.debounce_period_us;
                    break;
                default:
                    return EINVAL;
                }
            }
        }
        for (const LineSetup& s : out)
            if (int e = flagsError(s.flags))
                return e;
        return 0;
    }

    // ---- GPIO chip -------------------------------------------------------------

public:
    int chipIoctl(Chip& chip, unsigned long request, void* arg)
    {
        SignalHold hold(tracingToFile());
        quietFd_ = -1; // a new request may watch edges
        if (request == GPIO_GET_CHIPINFO_IOCTL) {
            auto* info = static_cast<gpiochip_info*>(arg);
            copyName(info->name, sizeof info->name, chip.path.substr(5));
            copyName(info->label, sizeof info->label, chip.label);
            info->lines = (uint32_t)chip.lines.size();
            return 0;
        }
        if (request == GPIO_GET_LINEINFO_IOCTL) {
            auto* info = static_cast<gpioline_info*>(arg);
            if (info->line_offset >= chip.lines.size())
                return fail(EINVAL);
            uint64_t f = infoFlags(chip, info->line_offset);
            info->flags = 0;
            const std::pair<uint64_t, uint32_t> kV1[] = {
                {GPIO_V2_LINE_FLAG_USED, GPIOLINE_FLAG_KERNEL},
                {GPIO_V2_LINE_FLAG_OUTPUT, GPIOLINE_FLAG_IS_OUT},
                {GPIO_V2_LINE_FLAG_ACTIVE_LOW, GPIOLINE_FLAG_ACTIVE_LOW},
                {GPIO_V2_LINE_FLAG_OPEN_DRAIN, GPIOLINE_FLAG_OPEN_DRAIN},
                {GPIO_V2_LINE_FLAG_OPEN_SOURCE, GPIOLINE_FLAG_OPEN_SOURCE},
                {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, GPIOLINE_FLAG_BIAS_PULL_UP},
                {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, GPIOLINE_FLAG_BIAS_PULL_DOWN},
                {GPIO_V2_LINE_FLAG_BIAS_DISABLED, GPIOLINE_FLAG_BIAS_DISABLE},
            };
            for (const auto& m : kV1)
                if (f & m.first)
                    info->flags |= m.second;
            const Line& line = chip.lines[info->line_offset];
            copyName(info->name, sizeof info->name, line.name);
            copyName(info->consumer, sizeof info->consumer, line.consumer);
            return 0;
        }
        if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
            auto* info = static_cast<gpio_v2_line_info*>(arg);
            if (!allZero(info->padding, sizeof info->padding) || info->offset >= chip.lines.size())
                return fail(EINVAL);
            unsigned offset = info->offset;
            const Line& line = chip.lines[offset];
            std::memset(info, 0, sizeof *info);
            info->offset = offset;
            copyName(info->name, sizeof info->name, line.name);
            copyName(info->consumer, sizeof info->consumer, line.consumer);
            info->flags = infoFlags(chip, offset);
            if (line.debounceUs) {
                info->num_attrs = 1;
                info->attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
                info->attrs[0].debounce_period_us = line.debounceUs;
            }
            return 0;
        }
        if (request == GPIO_GET_LINEHANDLE_IOCTL)
            return requestHandle(chip, *static_cast<gpiohandle_request*>(arg));
        if (request == GPIO_GET_LINEEVENT_IOCTL)
            return requestEvents(chip, *static_cast<gpioevent_request*>(arg));
        if (request == GPIO_V2_GET_LINE_IOCTL)
            return requestLines(chip, *static_cast<gpio_v2_line_request*>(arg));
        return unemulated(chip.path.c_str(), request);
    }

private:
    // A line's flags as the kernel shows them (v2 terms): always a
    // direction, the flags of its request, USED while someone holds it.
    uint64_t infoFlags(const Chip& chip, unsigned offset)
    {
        const Line& line = chip.lines[offset];
        bool output = onHeader(chip, offset) ? board().fsel[offset] == BCM2835_GPIO_FSEL_OUTP || line.output
                                             : line.output;
        uint64_t f = line.flags & ~kDirectionFlags;
        f |= output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
        if (line.used)
            f |= GPIO_V2_LINE_FLAG_USED;
        return f;
    }

    // The checks every request shares; true when the lines may be taken.
    int checkOffsets(const Chip& chip, const uint32_t* offsets, uint32_t count, uint32_t max)
    {
        if (count == 0 || count > max)
            return EINVAL;
        for (uint32_t i = 0; i < count; ++i) {
            if (offsets[i] >= chip.lines.size())
                return EINVAL;
            for (uint32_t j = 0; j < i; ++j)
                if (offsets[j] == offsets[i])
                    return EBUSY;
        }
        for (uint32_t i = 0; i < count; ++i)
            if (chip.lines[offsets[i]].used)
                return EBUSY;
        return 0;
    }

    // Takes the lines for a new request; its descriptor, or -1 with errno.
    int newRequest(Chip& chip, Request::Kind kind, const uint32_t* offsets, uint32_t count,
                   const std::vector<LineSetup>& setup, const char* consumerField, size_t consumerSize,
                   uint32_t eventBuffer)
    {
        int fd = preload::openDescriptor(kLineRequestPath, O_CLOEXEC);
        if (fd < 0)
            return -1;
        Request r;
        r.kind = kind;
        r.chip = &chip;
        std::string consumer(consumerField, strnlen(consumerField, consumerSize));
        for (uint32_t i = 0; i < count; ++i) {
            unsigned offset = offsets[i];
            Line& line = chip.lines[offset];
            line.used = true;
            line.consumer = consumer.empty() ? "?" : consumer;
            configureLine(chip, offset, setup[i].flags, setup[i].debounceUs, setup[i].value);
            r.offsets.push_back(offset);
            call(requestText(chip, offset, setup[i].flags, setup[i].value) + " \"" + consumer + "\"");
        }
        catchUp();
        driveConverterPins();
        catchUp();
        for (unsigned offset : r.offsets)
            r.level.push_back(levelOf(chip, offset, false));
        r.lineSeqno.assign(count, 0);
        r.trackedTo = r.fellAt = clk::now();
        r.resultSeq = board().adc ? board().adc->resultSeq() : 0;
        // The kernel's queue (a kfifo) holds a power of two of events: the
        // size asked for, or 16 per line, rounded up.
        size_t size = eventBuffer ? eventBuffer : count * kEventsPerLine;
        r.capacity = 1;
        while (r.capacity < size)
            r.capacity *= 2;
        requests_[fd] = r;
        return fd;
    }

    int requestHandle(Chip& chip, gpiohandle_request& req)
    {
        int e = checkOffsets(chip, req.lineoffsets, req.lines, GPIOHANDLES_MAX);
        if (e == 0 && (req.flags & ~kValidV1Flags))
            e = EINVAL;
        std::vector<LineSetup> setup;
        for (uint32_t i = 0; e == 0 && i < req.lines; ++i)
            setup.push_back({flagsOfV1(req.flags), req.default_values[i], 0});
        if (e == 0 && !validFlags(flagsOfV1(req.flags)))
            e = EINVAL;
        if (e)
            return fail(e);
        int fd = newRequest(chip, Request::Handle, req.lineoffsets, req.lines, setup, req.consumer_label,
                            sizeof req.consumer_label, 0);
        if (fd < 0)
            return -1;
        req.fd = fd;
        return 0;
    }

    int requestEvents(Chip& chip, gpioevent_request& req)
    {
        int e = checkOffsets(chip, &req.lineoffset, 1, 1);
        // Events come from inputs only: the kernel refuses an output, open
        // drain or open source.
        uint32_t handleFlags = req.handleflags;
        if (e == 0 && ((handleFlags & ~kValidV1Flags) ||
                       (handleFlags & (GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN |
                                       GPIOHANDLE_REQUEST_OPEN_SOURCE)) ||
                       (req.eventflags & ~(uint32_t)GPIOEVENT_REQUEST_BOTH_EDGES)))
            e = EINVAL;
        uint64_t flags = flagsOfV1(handleFlags) | GPIO_V2_LINE_FLAG_INPUT;
        if (req.eventflags & GPIOEVENT_REQUEST_RISING_EDGE)
            flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
        if (req.eventflags & GPIOEVENT_REQUEST_FALLING_EDGE)
            flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
        if (e == 0 && !validFlags(flags))
            e = EINVAL;
        if (e)
            return fail(e);
        std::vector<LineSetup> setup{{flags, 0, 0}};
        int fd = newRequest(chip, Request::Events, &req.lineoffset, 1, setup, req.consumer_label,
                            sizeof req.consumer_label, 0);
        if (fd < 0)
            return -1;
        req.fd = fd;
        return 0;
    }

    int requestLines(Chip& chip, gpio_v2_line_request& req)
    {
        int e = checkOffsets(chip, req.offsets, req.num_lines, GPIO_V2_LINES_MAX);
        std::vector<LineSetup> setup;
        if (e == 0 && !allZero(req.padding, sizeof req.padding))
            e = EINVAL;
        if (e == 0)
            e = setupOf(req.config, req.num_lines, setup);
        if (e)
            return fail(e);
        uint32_t buffer = std::min(req.event_buffer_size, (uint32_t)(GPIO_V2_LINES_MAX * kEventsPerLine));
        int fd = newRequest(chip, Request::Lines, req.offsets, req.num_lines, setup, req.consumer,
                            sizeof req.consumer, buffer);
        if (fd < 0)
            return -1;
        req.fd = fd;
        return 0;
    }

    // ---- Line requests -----------------------------------------------------------

public:
    int requestIoctl(int fd, unsigned long request, void* arg)
    {
        if (fd == quietFd_ && quietRead(request, arg))
            return 0;
        SignalHold hold(tracingToFile());
        auto it = requests_.find(fd);
        if (it == requests_.end())
            return fail(EBADF);
        Request& r = it->second;
        Chip& chip = *r.chip;
        size_t n = r.offsets.size();
        bool v1 = r.kind != Request::Lines;
        bool get = request == (v1 ? GPIOHANDLE_GET_LINE_VALUES_IOCTL : GPIO_V2_LINE_GET_VALUES_IOCTL);
        if (!get)
            quietFd_ = -1; // the lines' setup may change
        else if (n == 1 && isDrdy(r, 0) && !board().adc && !watchesEdgesElsewhere(fd))
            quiet(fd, v1, chip.lines[kPinDrdy].flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW);
        // A line get or set is a system call of a Pi's kernel: what it
        // spends there (ADS1256_SIM_COST), and the host's pace in real time.
        hostAccess();
        if (request == GPIOHANDLE_GET_LINE_VALUES_IOCTL || request == GPIOHANDLE_SET_LINE_VALUES_IOCTL ||
            request == GPIO_V2_LINE_GET_VALUES_IOCTL || request == GPIO_V2_LINE_SET_VALUES_IOCTL)
            charge(Cost::GpioCall);
        if (v1 && request == GPIOHANDLE_GET_LINE_VALUES_IOCTL) {
            auto* data = static_cast<gpiohandle_data*>(arg);
            std::memset(data, 0, sizeof *data);
            for (size_t i = 0; i < n; ++i)
                data->values[i] = logical(r, i, levelOf(chip, r.offsets[i], true));
            return 0;
        }
        if (request == GPIO_V2_LINE_GET_VALUES_IOCTL && !v1) {
            auto* values = static_cast<gpio_v2_line_values*>(arg);
            uint64_t bits = 0;
            for (size_t i = 0; i < n; ++i)
                if (values->mask & (1ull << i))
                    bits |= (uint64_t)logical(r, i, levelOf(chip, r.offsets[i], true)) << i;
            values->bits = bits;
            return 0;
        }
        if (r.kind == Request::Handle && request == GPIOHANDLE_SET_LINE_VALUES_IOCTL) {
            const auto* data = static_cast<const gpiohandle_data*>(arg);
            uint64_t mask = n == 64 ? ~0ull : (1ull << n) - 1, bits = 0;
            for (size_t i = 0; i < n; ++i)
                bits |= (uint64_t)(data->values[i] ? 1 : 0) << i;
            return setValues(r, mask, bits);
        }
        if (request == GPIO_V2_LINE_SET_VALUES_IOCTL && !v1) {
            const auto* values = static_cast<const gpio_v2_line_values*>(arg);
            if (values->mask == 0)
                return fail(EINVAL);
            return setValues(r, values->mask, values->bits);
        }
        if (r.kind == Request::Handle && request == GPIOHANDLE_SET_CONFIG_IOCTL) {
            const auto* config = static_cast<const gpiohandle_config*>(arg);
            uint64_t flags = flagsOfV1(config->flags);
            if (!allZero(config->padding, sizeof config->padding) || (config->flags & ~kValidV1Flags) ||
                !validFlags(flags))
                return fail(EINVAL);
            std::vector<LineSetup> setup;
            for (size_t i = 0; i < n; ++i)
                setup.push_back({flags, config->default_values[i], 0});
            return reconfigure(r, setup);
        }
        if (request == GPIO_V2_LINE_SET_CONFIG_IOCTL && !v1) {
            std::vector<LineSetup> setup;
            if (int e = setupOf(*static_cast<const gpio_v2_line_config*>(arg), n, setup))
                return fail(e);
            return reconfigure(r, setup);
        }
        return unemulated(kLineRequestPath, request);
    }

    // read() of a request: its queued edges, as gpioevent_data (v1) or
    // gpio_v2_line_event (v2). With none queued it waits for the next one,
    // unless the descriptor is non-blocking.
    ssize_t readEvents(int fd, void* buf, size_t size)
    {
        SignalHold hold(tracingToFile());
        auto it = requests_.find(fd);
        if (it == requests_.end())
            return fail(EBADF);
        Request& r = it->second;
        bool v1 = r.kind == Request::Events;
        if (r.kind == Request::Handle)
            return fail(EINVAL);
        size_t each = v1 ? sizeof(gpioevent_data) : sizeof(gpio_v2_line_event);
        if (size < each)
            return fail(EINVAL);
        scan(r);
        if (r.queue.empty()) {
            if (fcntl(fd, F_GETFL) & O_NONBLOCK)
                return fail(EAGAIN);
            if (!waitForEdge(r))
                return fail(EINTR);
        }
        size_t done = 0;
        auto* out = static_cast<uint8_t*>(buf);
        while (!r.queue.empty() && done + each <= size) {
            Edge e = r.queue.front();
            r.queue.pop_front();
            uint64_t flags = r.chip->lines[r.offsets[e.line]].flags;
            // The program has seen DRDY's edge: it knows the line's level.
            if (isDrdy(r, e.line) && board().adc)
                board().adc->drdySeen(e.rising);
            uint64_t stamp =
                flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME ? realtimeAt(e.t) : monotonicAt(e.t);
            if (v1) {
                gpioevent_data d{};
                d.timestamp = stamp;
                d.id = e.rising ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
                std::memcpy(out + done, &d, sizeof d);
            } else {
                gpio_v2_line_event d{};
                d.timestamp_ns = stamp;
                d.id = e.rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
                d.offset = r.offsets[e.line];
                d.seqno = e.seqno;
                d.line_seqno = e.lineSeqno;
                std::memcpy(out + done, &d, sizeof d);
            }
            done += each;
        }
        return (ssize_t)done;
    }

    // poll() of a request: readable with an edge queued (up to now). The
    // layer's waits move virtual time on to the converter's next change of
    // DRDY and ask again, where the kernel's poll would sleep until the edge.
    bool pollRequest(int fd, short& revents)
    {
        SignalHold hold(tracingToFile());
        auto it = requests_.find(fd);
        if (it == requests_.end())
            return false;
        Request& r = it->second;
        revents = 0;
        if (r.kind != Request::Handle) {
            scan(r);
            if (!r.queue.empty())
                revents = POLLIN | POLLRDNORM;
        }
        return true;
    }

private:
    // A dead converter's DRDY, held high by its board's pull-up: a start-up
    // that waits for it to fall reads it 4,000,000 times. A read that only
    // extends the trace's run of high reads writes nothing and reaches no
    // model, so it needs no signals held off, and no request's containers
    // are looked at either (a signal handler may close one meanwhile): the
    // request is known from the held read before it, which every change of
    // the requests forgets. Under qemu the hold's two system calls per read
    // were most of a quarter of a minute.
    void quiet(int fd, bool v1, bool activeLow)
    {
        quietV1_ = v1;
        quietActiveLow_ = activeLow;
        quietFd_ = fd;
    }

    bool quietRead(unsigned long request, void* arg)
    {
        Board& b = board();
        if (b.adc || !b.trace.drdyReadWritesNothing() ||
            request != (quietV1_ ? GPIOHANDLE_GET_LINE_VALUES_IOCTL : GPIO_V2_LINE_GET_VALUES_IOCTL))
            return false;
        auto* values = static_cast<gpio_v2_line_values*>(arg);
        if (!quietV1_ && !(values->mask & 1))
            return false;
        hostAccess();
        charge(Cost::GpioCall);
        uint8_t level = (uint8_t)(readPin(kPinDrdy, headerPull) ^ (quietActiveLow_ ? 1 : 0));
        if (quietV1_) {
            auto* data = static_cast<gpiohandle_data*>(arg);
            std::memset(data, 0, sizeof *data);
            data->values[0] = level;
        } else {
            values->bits = level;
        }
        return true;
    }

    // Requests other than `fd` that queue edges. DRDY's own request may
    // watch its edges: without a converter its level never changes.
    bool watchesEdgesElsewhere(int fd) const
    {
        for (const auto& [other, r] : requests_)
            if (other != fd && watchesAnyEdge(r))
                return true;
        return false;
    }

    static uint8_t logical(const Request& r, size_t i, uint8_t level)
    {
        bool activeLow = r.chip->lines[r.offsets[i]].flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW;
        return (uint8_t)(level ^ (activeLow ? 1 : 0));
    }

    int setValues(Request& r, uint64_t mask, uint64_t bits)
    {
        Chip& chip = *r.chip;
        Board& b = board();
        for (size_t i = 0; i < r.offsets.size(); ++i)
            if ((mask & (1ull << i)) && !chip.lines[r.offsets[i]].output)
                return fail(EPERM);
        for (size_t i = 0; i < r.offsets.size(); ++i) {
            if (!(mask & (1ull << i)))
                continue;
            unsigned offset = r.offsets[i];
            uint8_t level = logical(r, i, (uint8_t)((bits >> i) & 1));
            if (b.trace.active())
                b.trace.pinWrite((uint8_t)offset, level, clk::now());
            if (onHeader(chip, offset)) {
                pinAccess();
                b.latch[offset] = level;
            } else {
                lineValue_[&chip.lines[offset]] = level;
            }
        }
        catchUp();
        driveConverterPins();
        catchUp();
        return 0;
    }

    int reconfigure(Request& r, const std::vector<LineSetup>& setup)
    {
        Chip& chip = *r.chip;
        // Edges only on a request that can carry them (v2, or v1 events).
        for (const LineSetup& s : setup)
            if ((s.flags & kEdgeFlags) && r.kind == Request::Handle)
                return fail(EINVAL);
        scan(r);
        for (size_t i = 0; i < r.offsets.size(); ++i) {
            unsigned offset = r.offsets[i];
            configureLine(chip, offset, setup[i].flags, setup[i].debounceUs, setup[i].value);
            call("config " + requestText(chip, offset, setup[i].flags, setup[i].value).substr(8));
        }
        catchUp();
        driveConverterPins();
        catchUp();
        for (size_t i = 0; i < r.offsets.size(); ++i)
            r.level[i] = levelOf(chip, r.offsets[i], false);
        return 0;
    }

    // Queues an edge the request's line took, if it looks for that edge,
    // numbered whether it finds room or not. A full queue: a v2 request's
    // drops its oldest event for the new one, a v1 event request's drops the
    // new one, as the kernel's two versions do.
    void queueEdge(Request& r, size_t i, bool rising, uint64_t t)
    {
        uint64_t flags = r.chip->lines[r.offsets[i]].flags;
        if (!(flags & (rising ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING)))
            return;
        if (!rising)
            r.fellAt = std::max(r.fellAt, t);
        Edge e{t, rising, (unsigned)i, ++r.seqno, ++r.lineSeqno[i]};
        if (r.queue.size() >= r.capacity) {
            if (r.kind == Request::Events)
                return;
            r.queue.pop_front();
        }
        r.queue.push_back(e);
    }

    bool isDrdy(const Request& r, size_t i) const
    {
        return onHeader(*r.chip, r.offsets[i]) && r.offsets[i] == kPinDrdy &&
               board().fsel[kPinDrdy] != BCM2835_GPIO_FSEL_OUTP;
    }

    // DRDY's edges up to `now`, each at its time, as the kernel's interrupt
    // takes them while the program is elsewhere: the converter's changes
    // since the request last looked, then the level now (a change the
    // program's own access made, such as the read that raised DRDY).
    //
    // The converter is worked out lazily, and an access of the program (a
    // level read, an SPI byte) may move it on past where the request last
    // looked: the results it completed meanwhile are then behind it, and
    // asking it for its next change finds the one after. Each result is a
    // fall of DRDY at its completion (after the pulse, if the one before
    // lay unread), on the converter's period back from the latest.
    void trackDrdy(Request& r, size_t i, uint64_t now)
    {
        Board& b = board();
        if (!b.adc) {
            uint8_t level = drdyNow();
            if (level != r.level[i]) {
                r.level[i] = level;
                queueEdge(r, i, level != 0, now);
            }
            return;
        }
        catchUpResults(r, i, now);
        while (r.trackedTo < now) {
            std::optional<uint64_t> next = b.adc->nextDrdyChange(r.trackedTo);
            if (!next || *next > now || *next <= r.trackedTo)
                break;
            uint64_t at = *next;
            uint8_t level = b.adc->drdy(at) ? 1 : 0;
            if (level != r.level[i]) {
                r.level[i] = level;
                queueEdge(r, i, level != 0, at);
            }
            r.trackedTo = at;
            r.resultSeq = b.adc->resultSeq();
        }
        uint8_t level = b.adc->drdy(now) ? 1 : 0;
        catchUpResults(r, i, now);
        if (level != r.level[i]) {
            r.level[i] = level;
            queueEdge(r, i, level != 0, now);
        }
    }

    // The results the converter completed after the request last looked
    // without it seeing them: a fall of DRDY each, at its completion.
    void catchUpResults(Request& r, size_t i, uint64_t now)
    {
        Board& b = board();
        if (b.adc->resultSeq() == r.resultSeq)
            return;
        r.resultSeq = b.adc->resultSeq();
        const uint64_t period = b.adc->periodNs(), last = b.adc->resultAt();
        if (b.config.fault == Fault::DrdyStuck || last > now || period == 0)
            return;
        const uint64_t pulse = (uint64_t)(sim::k::kDrdyPulseTclk * sim::k::kTclkNs + 0.5);
        auto fall = [&](uint64_t t) {
            if (r.level[i] == 0)
                queueEdge(r, i, true, t > pulse ? t - pulse : t);
            queueEdge(r, i, false, t);
            r.level[i] = 0;
        };
        if (last <= r.trackedTo) {
            // A look went past the result's time before the converter was
            // worked out to it: its fall is still to queue, at that time, as
            // the kernel's interrupt took it (not when the program looked).
            if (last > r.fellAt)
                fall(last);
            return;
        }
        for (uint64_t t = last - (last - r.trackedTo - 1) / period * period; t <= last; t += period)
            fall(t);
        r.trackedTo = last;
    }

    // The lines as they are now against when last looked at: a change is an
    // edge now; DRDY's, every one since.
    void scan(Request& r)
    {
        uint64_t now = clk::now();
        if (!watchesAnyEdge(r)) {
            // Nothing to queue: only where the lines stand, so that edges
            // asked for later (SET_CONFIG) count from then on.
            for (size_t i = 0; i < r.offsets.size(); ++i)
                r.level[i] = levelOf(*r.chip, r.offsets[i], false);
            r.trackedTo = now;
            r.resultSeq = board().adc ? board().adc->resultSeq() : 0;
            return;
        }
        for (size_t i = 0; i < r.offsets.size(); ++i) {
            if (isDrdy(r, i)) {
                trackDrdy(r, i, now);
                continue;
            }
            uint8_t level = levelOf(*r.chip, r.offsets[i], false);
            if (level != r.level[i]) {
                r.level[i] = level;
                queueEdge(r, i, level != 0, now);
            }
        }
        r.trackedTo = now;
    }

public:
    // Before and after the program touches the converter: DRDY's edges up
    // to now, from the converter as it was, in every request that looks
    // for them. A v1 line handle never looks for any, nor does a v2 request
    // without edge flags (libgpiod 2 makes every output one): scanning those
    // too would charge every GPIO and SPI call a look at each of them, and
    // keep the dead converter's reads off their quiet path (quietRead).
    void catchUp()
    {
        for (auto& [fd, r] : requests_)
            if (watchesAnyEdge(r))
                scan(r);
    }

private:
    static bool watchesEdges(const Request& r, size_t i)
    {
        return r.chip->lines[r.offsets[i]].flags & kEdgeFlags;
    }

    static bool watchesAnyEdge(const Request& r)
    {
        if (r.kind == Request::Handle)
            return false;
        for (size_t i = 0; i < r.offsets.size(); ++i)
            if (watchesEdges(r, i))
                return true;
        return false;
    }

    // When the converter next changes a line the request watches: DRDY,
    // the one line something other than the program drives.
    std::optional<uint64_t> nextEdge(const Request& r)
    {
        Board& b = board();
        if (!b.adc)
            return std::nullopt;
        for (size_t i = 0; i < r.offsets.size(); ++i)
            if (isDrdy(r, i) && watchesEdges(r, i))
                return b.adc->nextDrdyChange(clk::now());
        return std::nullopt;
    }

    // A blocking read with nothing queued: on to the converter's next change
    // of DRDY until an edge the request looks for is queued (in virtual time
    // a jump, in real time a sleep). With nothing that will ever change, it
    // waits as the kernel does, until a signal (false: EINTR).
    bool waitForEdge(Request& r)
    {
        while (r.queue.empty()) {
            std::optional<uint64_t> next = nextEdge(r);
            if (!next) {
                sigset_t none;
                sigemptyset(&none);
                sigsuspend(&none);
                return false;
            }
            uint64_t now = clk::now();
            if (*next > now) {
                if (clk::isVirtual())
                    clk::jumpTo(*next);
                else
                    clk::advance(*next - now);
            }
            scan(r);
        }
        return true;
    }

    std::vector<Chip> chips_;
    DeviceFault fault_ = DeviceFault::None;
    std::map<int, Request> requests_; // by descriptor
    // The request whose DRDY reads may skip the hold (quietRead), -1: none.
    volatile sig_atomic_t quietFd_ = -1;
    bool quietV1_ = false, quietActiveLow_ = false;
    std::map<const Line*, uint8_t> lineValue_; // outputs of the chips off the header
};

} // namespace

void startGpio(unsigned pi, DeviceFault fault)
{
    GpioDevices::instance().start(pi, fault);
}

bool pollRequest(int fd, short& revents)
{
    return GpioDevices::instance().pollRequest(fd, revents);
}

void catchUpEdges()
{
    GpioDevices::instance().catchUp();
}

} // namespace sim::kdev
