// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux kernel's GPIO character device and SPI device of a Raspberry Pi,
// an emulated machine on the preload's interposition layer (preload.h), with
// the simulated board's converter behind them:
//
//   /dev/gpiochipN   the header's pin controller and the model's other chips
//                    (gpio_devices.cpp);
//   /dev/spidev0.0   the converter's SPI device (spidev.cpp);
//   listings         the chips and spidev nodes in listings of /dev, the
//                    chips in /sys/bus/gpio/devices (preload_dir.h).
//
// An ioctl this machine does not answer fails with ENOTTY, is named once on
// standard error and is a breach in the report.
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
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "board.h"
#include "kernel_devices.h"
#include "preload.h"
#include "sim_clock.h"

namespace sim {
namespace kdev {
namespace {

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

class KernelDevices {
public:
    // Reads the settings, builds the devices of the chosen model and
    // registers every node.
    void start()
    {
        unsigned pi = readSettings();
        startCosts((int)pi, Cost::GpioCall);
        startGpio(pi, fault_);
        startSpidev(fault_);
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
    // The Pi model (1 to 5) and the device fault.
    unsigned readSettings()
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
        return pi;
    }

    DeviceFault fault_ = DeviceFault::None;
    std::set<unsigned long> said_; // unemulated ioctls named on stderr already
    std::string ownTrace_, ownReport_;
    bool claimed_ = false;
    FileState traceAtStart_, reportAtStart_; // as this process found them
};

} // namespace

int fail(int error)
{
    errno = error;
    return -1;
}

void call(const std::string& text)
{
    Board& b = board();
    if (b.trace.active())
        b.trace.call(text, clk::now());
}

int unemulated(const char* device, unsigned long request)
{
    return KernelDevices::machine().unemulated(device, request);
}

} // namespace kdev

void machineStart()
{
    kdev::KernelDevices::machine().start();
}

namespace preload {
// poll() of the machine's descriptors: a request with an edge queued (up to
// now) is readable; spidev is always ready, a chip never (no line watches
// are emulated).
int pollOwn(struct pollfd* fds, unsigned long nfds)
{
    int ready = 0;
    for (unsigned long i = 0; i < nfds; ++i) {
        const char* path = devicePathOf(fds[i].fd);
        if (!path)
            continue;
        short revents = 0;
        if (!kdev::pollRequest(fds[i].fd, revents) && std::strncmp(path, "/dev/spidev", 11) == 0)
            revents = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
        fds[i].revents = (short)(revents & (fds[i].events | POLLERR | POLLHUP));
        if (fds[i].revents)
            ++ready;
    }
    return ready;
}
} // namespace preload

} // namespace sim
