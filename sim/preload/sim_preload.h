// SPDX-License-Identifier: GPL-3.0-or-later
// The preload's common layer: an LD_PRELOAD library that runs an unchanged
// program against emulated devices, with the simulated board (converter
// model, settings, trace and report) behind them.
//
// What the layer does for every device family:
//   - takes the C library's entry points through which a program reaches a
//     device (open, openat and their 64-bit and fortified forms, close,
//     ioctl, stat, lstat, access), and the clocks and sleeps (virtual time:
//     CLOCK_MONOTONIC, nanosleep and clock_nanosleep follow the board's time
//     line, see sim_clock.h);
//   - keeps the table of emulated descriptors. Each is a real descriptor of
//     /dev/null, so that close, fcntl and poll work on it as on any file;
//     the table says which device answers its ioctls;
//   - starts the program run from the ADS1256_SIM_* settings before main
//     and writes its trace and report at the end, also on _exit (the
//     programs' SIGINT handlers end with it);
//   - holds off signals while a device call changes the board's records
//     (SignalHold), so a SIGINT handler that closes the devices never finds
//     them half changed.
//
// A device family claims whole path prefixes ("/dev/gpiochip"): every path
// it claims is answered by the emulation, present or not, so no program
// under the preload can reach a real device of that family on the machine
// it runs on.
#ifndef SIM_PRELOAD_H
#define SIM_PRELOAD_H

#include <sys/types.h>

#include <string>

namespace sim {
namespace preload {

// What stat shows of an emulated path, and what opening it gives.
struct Node {
    mode_t mode = 0;      // S_IFCHR | permissions, or S_IFREG for a text file
    dev_t rdev = 0;       // character devices: major and minor
    bool denied = false;  // open and access fail with EACCES (stat works)
    std::string content;  // S_IFREG: the file's text (a sysfs attribute)
};

class Device {
public:
    virtual ~Device() = default;
    // True for every path of this family, whether the node exists or not.
    virtual bool claims(const char* path) const = 0;
    // 0 and `out` for a node that exists, else an errno (ENOENT).
    virtual int lookup(const char* path, Node& out) = 0;
    // Opening a character device that lookup found (and that is not
    // denied): 0 and a handle of the device's own choosing, or an errno.
    virtual int open(const char* path, int flags, long& handle) = 0;
    // An ioctl on a descriptor of this device: its result (>= 0) or -errno.
    virtual long ioctl(long handle, unsigned long request, void* arg) = 0;
    // The descriptor was closed (by the program, or at the end of the run).
    virtual void close(long handle) = 0;
};

// Adds a device family (at static initialisation; the preload owns none of
// them).
void addDevice(Device* device);

// A descriptor that a device hands out itself (a GPIO line handle), with
// the handle its later ioctls and its close get: the descriptor, or -errno.
int newDescriptor(Device* device, long handle);

} // namespace preload
} // namespace sim

#endif
