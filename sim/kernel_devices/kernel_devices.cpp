// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux kernel's GPIO character device and SPI device of a Raspberry Pi,
// an emulated machine on the preload's interposition layer (preload.h), with
// the simulated board's converter behind them:
//
//   /dev/gpiochipN   the header's pin controller and the model's other chips,
//                    both versions of the kernel's GPIO interface: chip info,
//                    line info (v1 and v2), line handles (v1), line event
//                    requests (v1) and line requests (v2) with their config
//                    and attributes, values, SET_CONFIG, edge events read()
//                    from the request and its readiness for poll;
//   /dev/spidev0.0   modes, word size, speed, SPI_IOC_MESSAGE with several
//                    transfers and their delays, read() and write() (half
//                    duplex), any number of opens;
//   listings         the chips and spidev nodes in listings of /dev, the
//                    chips in /sys/bus/gpio/devices (preload_dir.h);
//   /sys             the entries by which libgpiod tells a GPIO chip from
//                    another character device: 1.6 reads
//                    /sys/bus/gpio/devices/gpiochipN/dev, 2.x resolves
//                    /sys/dev/char/254:N/subsystem to /sys/bus/gpio.
//
// Every header line reads as on a Pi: an output its latch, DRDY the
// converter, any other input its pull (GPIO 0 to 8 pulled up, 9 and above
// down, as the Pi's firmware leaves them, then as the program's bias flags
// set it). An ioctl this machine does not answer fails with ENOTTY, is
// named once on standard error and is a breach in the report.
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
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <bcm2835.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "pi_constants.h"
#include "preload.h"
#include "preload_dir.h"
#include "sim_clock.h"

namespace sim {
namespace {

constexpr unsigned kGpioMajor = 254;
constexpr unsigned kSpidevMajor = 153;
// spidev0.0's speed before the program sets one: the Pi's device tree
// gives its spidev nodes 125 MHz.
constexpr uint32_t kSpidevDefaultHz = 125000000;
// The modes the Pi's SPI controllers take (no LSB first).
constexpr uint32_t kSpiModesSupported = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_NO_CS;
// spidev's buffer (its module parameter bufsiz): the most one read, write
// or message may carry.
constexpr size_t kSpidevBufsiz = 4096;
// The kernel's event queue of a request: 16 events per line by default.
constexpr uint32_t kEventsPerLine = 16;
// The SPI core's wait with chip select off between two transfers of which
// the first has cs_change.
constexpr uint64_t kCsChangeDelayNs = 10000;

// The line flags the kernel takes in a v2 request, as it checks them.
constexpr uint64_t kDirectionFlags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kEdgeFlags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t kDriveFlags = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t kBiasFlags =
    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t kValidFlags = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kDirectionFlags | kEdgeFlags | kDriveFlags |
                                 kBiasFlags | GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;

enum class DeviceFault { None, NoGpiochip, GpiochipDenied, LineBusy, NoSpidev, SpidevDenied };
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

// One edge the kernel queued for a request.
struct Edge {
    uint64_t t; // board time
    bool rising;
    unsigned line; // index into the request's lines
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
    uint32_t seqno = 0;
    std::vector<uint32_t> lineSeqno;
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

// An ioctl hook's failure: -1 with errno, as the C library's ioctl.
int fail(int error)
{
    errno = error;
    return -1;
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

// The name of an ioctl this machine may be asked for, for the line that
// says it is not emulated.
std::string ioctlName(unsigned long request)
{
    static const std::map<unsigned long, const char*> kNames = {
        {GPIO_GET_LINEINFO_WATCH_IOCTL, "GPIO_GET_LINEINFO_WATCH_IOCTL"},
        {GPIO_V2_GET_LINEINFO_WATCH_IOCTL, "GPIO_V2_GET_LINEINFO_WATCH_IOCTL"},
        {GPIO_GET_LINEINFO_UNWATCH_IOCTL, "GPIO_GET_LINEINFO_UNWATCH_IOCTL"},
        {GPIO_GET_CHIPINFO_IOCTL, "GPIO_GET_CHIPINFO_IOCTL"},
        {GPIO_GET_LINEINFO_IOCTL, "GPIO_GET_LINEINFO_IOCTL"},
        {GPIO_V2_GET_LINEINFO_IOCTL, "GPIO_V2_GET_LINEINFO_IOCTL"},
        {GPIO_GET_LINEHANDLE_IOCTL, "GPIO_GET_LINEHANDLE_IOCTL"},
        {GPIO_GET_LINEEVENT_IOCTL, "GPIO_GET_LINEEVENT_IOCTL"},
        {GPIO_V2_GET_LINE_IOCTL, "GPIO_V2_GET_LINE_IOCTL"},
        {GPIOHANDLE_GET_LINE_VALUES_IOCTL, "GPIOHANDLE_GET_LINE_VALUES_IOCTL"},
        {GPIOHANDLE_SET_LINE_VALUES_IOCTL, "GPIOHANDLE_SET_LINE_VALUES_IOCTL"},
        {GPIOHANDLE_SET_CONFIG_IOCTL, "GPIOHANDLE_SET_CONFIG_IOCTL"},
        {GPIO_V2_LINE_SET_CONFIG_IOCTL, "GPIO_V2_LINE_SET_CONFIG_IOCTL"},
        {GPIO_V2_LINE_GET_VALUES_IOCTL, "GPIO_V2_LINE_GET_VALUES_IOCTL"},
        {GPIO_V2_LINE_SET_VALUES_IOCTL, "GPIO_V2_LINE_SET_VALUES_IOCTL"},
        {SPI_IOC_RD_MODE, "SPI_IOC_RD_MODE"},
        {SPI_IOC_WR_MODE, "SPI_IOC_WR_MODE"},
        {SPI_IOC_RD_LSB_FIRST, "SPI_IOC_RD_LSB_FIRST"},
        {SPI_IOC_WR_LSB_FIRST, "SPI_IOC_WR_LSB_FIRST"},
        {SPI_IOC_RD_BITS_PER_WORD, "SPI_IOC_RD_BITS_PER_WORD"},
        {SPI_IOC_WR_BITS_PER_WORD, "SPI_IOC_WR_BITS_PER_WORD"},
        {SPI_IOC_RD_MAX_SPEED_HZ, "SPI_IOC_RD_MAX_SPEED_HZ"},
        {SPI_IOC_WR_MAX_SPEED_HZ, "SPI_IOC_WR_MAX_SPEED_HZ"},
        {SPI_IOC_RD_MODE32, "SPI_IOC_RD_MODE32"},
        {SPI_IOC_WR_MODE32, "SPI_IOC_WR_MODE32"},
    };
    auto it = kNames.find(request);
    if (it != kNames.end())
        return it->second;
    char buf[64];
    std::snprintf(buf, sizeof buf, "ioctl 0x%lx", request);
    return buf;
}

// The program's CLOCK_MONOTONIC at board time t (an event's time stamp).
uint64_t monotonicAt(uint64_t t)
{
    uint64_t now = clk::now();
    uint64_t mono = clk::followsMonotonic() ? clk::programMonotonicNs() : clk::realMonotonicNs();
    return mono - (now - std::min(t, now));
}
uint64_t realtimeAt(uint64_t t)
{
    uint64_t now = clk::now();
    int64_t wall = clk::isVirtual() ? clk::programWallNs() : clk::realWallNs();
    return (uint64_t)wall - (now - std::min(t, now));
}

class KernelDevices {
public:
    // Builds the chips of the chosen model and registers every node.
    void start()
    {
        readSettings();
        for (size_t i = 0; i < chips_.size(); ++i) {
            Chip& c = chips_[i];
            c.index = (unsigned)i;
            c.path = "/dev/gpiochip" + std::to_string(i);
        }
        for (Chip& c : chips_) {
            preload::Device d{};
            d.path = c.path.c_str();
            d.context = &c;
            d.open = [](void* chip, int) { return machine().openChip(*static_cast<Chip*>(chip)); };
            d.close = [](void* chip, int) { machine().closeChip(*static_cast<Chip*>(chip)); };
            d.ioctl = [](void* chip, int, unsigned long request, void* arg) {
                return machine().chipIoctl(*static_cast<Chip*>(chip), request, arg);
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
        if (fault_ != DeviceFault::NoSpidev) {
            for (unsigned minor : {0u, 1u}) {
                preload::Device d{};
                d.path = minor == 0 ? "/dev/spidev0.0" : "/dev/spidev0.1";
                d.context = minor == 0 ? &spi_ : nullptr;
                d.open = [](void* spi, int) { return machine().openSpidev(spi != nullptr); };
                d.close = [](void* spi, int) { machine().closeSpidev(spi != nullptr); };
                d.ioctl = [](void* spi, int, unsigned long request, void* arg) {
                    return spi ? machine().spidevIoctl(request, arg)
                               : machine().unemulated("/dev/spidev0.1", request);
                };
                d.read = [](void* spi, int, void* buf, size_t n) -> ssize_t {
                    if (spi)
                        return machine().spidevRead(buf, n);
                    // Nothing drives MISO on CE1.
                    std::memset(buf, 0, n);
                    return (ssize_t)n;
                };
                d.write = [](void* spi, int, const void* buf, size_t n) -> ssize_t {
                    return spi ? machine().spidevWrite(buf, n) : (ssize_t)n;
                };
                d.major = kSpidevMajor;
                d.minor = minor;
                preload::addDevice(d);
                preload::addListing("/dev", d.path + 5, DT_CHR);
            }
        }
        // Line requests come from an ioctl, never from a path.
        preload::Device requests{};
        requests.path = kLineRequestPath;
        requests.open = [](void*, int) { return EACCES; };
        requests.close = [](void*, int fd) { machine().releaseRequest(fd); };
        requests.ioctl = [](void*, int fd, unsigned long request, void* arg) {
            return machine().requestIoctl(fd, request, arg);
        };
        requests.read = [](void*, int fd, void* buf, size_t n) { return machine().readEvents(fd, buf, n); };
        preload::addDevice(requests);
        for (const char* family : {"/dev/gpiochip", "/dev/spidev", "/sys/bus/gpio/"})
            preload::hidePrefix(family);
        // The trace and the report belong to the process that reaches the
        // devices: a wrapper that runs the program (timeout, a shell) also
        // carries the preload, and must not write them over at its exit. A
        // process that never reached them writes them at its exit only if
        // no other process of the run has written them since it started.
        Board& b = board();
        ownTrace_ = b.config.tracePath;
        ownReport_ = b.config.reportPath;
        if (!ownTrace_.empty() || !ownReport_.empty()) {
            traceAtStart_ = fileState(ownTrace_);
            reportAtStart_ = fileState(ownReport_);
            b.config.reportPath.clear();
            b.trace.reset(b.config.recordTrace, "");
            preload::setReachHook([] { machine().claimRun(); });
            // Runs before the board's own writer (registered earlier).
            std::atexit([] { machine().claimUnlessWritten(); });
        }
        // The kernel board's waits read CLOCK_MONOTONIC and sleep: in virtual
        // time both follow the board's time line.
        clk::followMonotonic(true);
    }

    static KernelDevices& machine()
    {
        static KernelDevices m;
        return m;
    }

    void claimRun()
    {
        if (claimed_)
            return;
        claimed_ = true;
        Board& b = board();
        b.config.reportPath = ownReport_;
        b.trace.reset(b.config.recordTrace, ownTrace_);
    }

    // A file of the run as it stands: whether it is there, and when and
    // how it was last written.
    struct FileState {
        bool exists = false;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        bool operator==(const FileState& o) const
        {
            return exists == o.exists && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
                   ctimeNs == o.ctimeNs;
        }
    };
    static FileState fileState(const std::string& path)
    {
        FileState f;
        struct stat st;
        if (path.empty() || ::stat(path.c_str(), &st) != 0)
            return f;
        f.exists = true;
        f.ino = st.st_ino;
        f.size = st.st_size;
        f.mtimeNs = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
        f.ctimeNs = (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
        return f;
    }

    void claimUnlessWritten()
    {
        if (claimed_)
            return;
        if (!(fileState(ownTrace_) == traceAtStart_) || !(fileState(ownReport_) == reportAtStart_))
            return; // another process of the run (the program) wrote them
        claimRun();
    }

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

    void closeSpidev(bool spi0)
    {
        SignalHold hold(tracingToFile());
        if (spi0 && spiOpens_ > 0 && --spiOpens_ == 0)
            board().spi.begun = false;
        call(spi0 ? "close /dev/spidev0.0" : "close /dev/spidev0.1");
    }

    void releaseRequest(int fd)
    {
        SignalHold hold(tracingToFile());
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

    int unemulated(const char* device, unsigned long request)
    {
        std::string name = ioctlName(request);
        if (said_.insert(request).second) {
            std::string text = std::string("ads1256 kernel devices: ") + device + ": " + name +
                               " is not emulated: " + std::strerror(ENOTTY) + "\n";
            preload::say(text.c_str());
        }
        board().checks.breach("unemulated ioctl", (std::string(device) + " " + name).c_str(), clk::now());
        return fail(ENOTTY);
    }

private:
    static constexpr const char* kLineRequestPath = "anon_inode:gpio-line";

    void readSettings()
    {
        unsigned pi = 4;
        if (const char* s = std::getenv("ADS1256_SIM_PI")) {
            if (std::strlen(s) != 1 || s[0] < '1' || s[0] > '5')
                settingError(std::string("ADS1256_SIM_PI: bad value '") + s + "'");
            pi = (unsigned)(s[0] - '0');
        }
        preload::identifyBoard((int)pi);
        if (const char* s = std::getenv("ADS1256_SIM_DEVICE_FAULT")) {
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

    void call(const std::string& text)
    {
        Board& b = board();
        if (b.trace.active())
            b.trace.call(text, clk::now());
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
            if (programRead)
                return readPin((uint8_t)offset, headerPull);
            if (b.fsel[offset] == BCM2835_GPIO_FSEL_OUTP)
                return b.latch[offset];
            return offset == kPinDrdy ? drdyNow() : pullLevel(line);
        }
        return line.output ? lineValue_[&line] : 0;
    }

    // An undriven input reads its pull; with none, a floating input of the
    // Pi reads low more often than not: low.
    static uint8_t pullLevel(const Line& line) { return line.pull == Pull::Up ? 1 : 0; }
    static uint8_t headerPull(uint8_t pin) { return pullLevel(machine().header().lines[pin]); }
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
        driveConverterPins();
        for (unsigned offset : r.offsets)
            r.level.push_back(levelOf(chip, offset, false));
        r.lineSeqno.assign(count, 0);
        r.capacity = eventBuffer ? eventBuffer : count * kEventsPerLine;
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
        SignalHold hold(tracingToFile());
        auto it = requests_.find(fd);
        if (it == requests_.end())
            return fail(EBADF);
        Request& r = it->second;
        Chip& chip = *r.chip;
        size_t n = r.offsets.size();
        bool v1 = r.kind != Request::Lines;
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
                d.seqno = ++r.seqno;
                d.line_seqno = ++r.lineSeqno[e.line];
                std::memcpy(out + done, &d, sizeof d);
            }
            done += each;
        }
        return (ssize_t)done;
    }

    // poll() of the machine's descriptors: a request with an edge queued
    // (up to now) is readable; spidev is always ready, a chip never (no line
    // watches are emulated). The layer's waits move virtual time on to the
    // converter's next change of DRDY and ask again, where the kernel's poll
    // would sleep until the edge.
    int pollOwn(struct pollfd* fds, unsigned long nfds)
    {
        SignalHold hold(tracingToFile());
        int ready = 0;
        for (unsigned long i = 0; i < nfds; ++i) {
            const char* path = preload::devicePathOf(fds[i].fd);
            if (!path)
                continue;
            short revents = 0;
            auto it = requests_.find(fds[i].fd);
            if (it != requests_.end()) {
                Request& r = it->second;
                if (r.kind != Request::Handle) {
                    scan(r);
                    if (!r.queue.empty())
                        revents = POLLIN | POLLRDNORM;
                }
            } else if (std::strncmp(path, "/dev/spidev", 11) == 0) {
                revents = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
            }
            fds[i].revents = (short)(revents & (fds[i].events | POLLERR | POLLHUP));
            if (fds[i].revents)
                ++ready;
        }
        return ready;
    }

private:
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
        driveConverterPins();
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
        driveConverterPins();
        for (size_t i = 0; i < r.offsets.size(); ++i)
            r.level[i] = levelOf(chip, r.offsets[i], false);
        return 0;
    }

    // Queues an edge the request's line took, if it looks for that edge;
    // a full queue drops its oldest, as the kernel's does.
    void queueEdge(Request& r, size_t i, bool rising, uint64_t t)
    {
        uint64_t flags = r.chip->lines[r.offsets[i]].flags;
        if (!(flags & (rising ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING)))
            return;
        if (r.queue.size() >= r.capacity)
            r.queue.pop_front();
        r.queue.push_back(Edge{t, rising, (unsigned)i});
    }

    // The lines as they are now against when last looked at: a change is
    // an edge now. (Between two looks while the program is elsewhere, the
    // converter may have pulsed DRDY more than once: that shows as one
    // change, or none.)
    void scan(Request& r)
    {
        for (size_t i = 0; i < r.offsets.size(); ++i) {
            uint8_t level = levelOf(*r.chip, r.offsets[i], false);
            if (level != r.level[i]) {
                r.level[i] = level;
                queueEdge(r, i, level != 0, clk::now());
            }
        }
    }

    static bool watchesEdges(const Request& r, size_t i)
    {
        return r.chip->lines[r.offsets[i]].flags & kEdgeFlags;
    }

    // When the converter next changes a line the request watches: DRDY,
    // the one line something other than the program drives.
    std::optional<uint64_t> nextEdge(const Request& r)
    {
        Board& b = board();
        if (!b.adc)
            return std::nullopt;
        for (size_t i = 0; i < r.offsets.size(); ++i)
            if (onHeader(*r.chip, r.offsets[i]) && r.offsets[i] == kPinDrdy && watchesEdges(r, i) &&
                b.fsel[kPinDrdy] != BCM2835_GPIO_FSEL_OUTP)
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
            for (size_t i = 0; i < r.offsets.size(); ++i) {
                if (r.offsets[i] != kPinDrdy || !onHeader(*r.chip, r.offsets[i]))
                    continue;
                uint8_t level = drdyNow();
                if (level != r.level[i]) {
                    r.level[i] = level;
                    queueEdge(r, i, level != 0, *next);
                } else {
                    // Slept past a short pulse (real time): it came and went.
                    queueEdge(r, i, level == 0, *next);
                    queueEdge(r, i, level != 0, clk::now());
                }
            }
        }
        return true;
    }

    // ---- SPI -----------------------------------------------------------------

public:
    int spidevIoctl(unsigned long request, void* arg)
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
    ssize_t spidevRead(void* buf, size_t n)
    {
        SignalHold hold(tracingToFile());
        if (n > kSpidevBufsiz)
            return fail(EMSGSIZE);
        spi_ioc_transfer x{};
        x.rx_buf = (uintptr_t)buf;
        x.len = (uint32_t)n;
        return message(&x, 1);
    }

    ssize_t spidevWrite(const void* buf, size_t n)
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
        for (size_t i = 0; i < count; ++i) {
            const spi_ioc_transfer& x = xfers[i];
            double hz = x.speed_hz ? std::min(x.speed_hz, spiHz_) : spiHz_;
            b.spiHz = hz;
            noteSpiSettings(hz);
            const auto* tx = reinterpret_cast<const uint8_t*>((uintptr_t)x.tx_buf);
            auto* rx = reinterpret_cast<uint8_t*>((uintptr_t)x.rx_buf);
            for (uint32_t j = 0; j < x.len; ++j) {
                uint64_t t0 = clk::now();
                clk::spin((uint64_t)(8.0 * 1e9 / hz + 0.5));
                uint8_t in = converterByte(tx ? tx[j] : 0, t0, clk::now(), idleMiso());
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

    std::vector<Chip> chips_;
    DeviceFault fault_ = DeviceFault::None;
    std::map<int, Request> requests_;          // by descriptor
    std::map<const Line*, uint8_t> lineValue_; // outputs of the chips off the header
    std::set<unsigned long> said_;             // unemulated ioctls named on stderr already
    std::string ownTrace_, ownReport_;
    bool claimed_ = false;
    FileState traceAtStart_, reportAtStart_; // as this process found them
    int spi_ = 0;                            // context of spidev0.0 (its address only)
    unsigned spiOpens_ = 0;
    uint32_t spiMode_ = 0;
    uint8_t spiBits_ = 8;
    uint32_t spiHz_ = kSpidevDefaultHz;
};

} // namespace

void machineStart()
{
    KernelDevices::machine().start();
}

namespace preload {
int pollOwn(struct pollfd* fds, unsigned long nfds)
{
    return KernelDevices::machine().pollOwn(fds, nfds);
}
} // namespace preload

} // namespace sim
