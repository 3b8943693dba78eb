// SPDX-License-Identifier: GPL-3.0-or-later
// The interposition layer of an emulated machine.
//
// A preload library (LD_PRELOAD) built from this layer, one machine and the
// simulated board runs an unchanged program, hardware library inside, against
// emulated devices. The layer catches the C library calls through which a
// program reaches hardware and its clocks:
//
//   open, open64, openat, openat64, __open_2, __open64_2, fopen, fopen64,
//   close, read, write, ioctl (and __ioctl_time64), mmap, mmap64, munmap,
//   the stat family (preload_stat.h), access, faccessat, geteuid, getuid,
//   realpath and the directory listings (preload_dir.h), and the clocks
//   and waits (preload_time.cpp, see sim_wait.h)
//
// and hands whatever concerns a path the machine registered to the machine;
// everything else goes on to the C library.
//
// Start-up, before the program's main: the board from the ADS1256_SIM_*
// settings, then the layer's own settings (ADS1256_SIM_UID), then
// machineStart() of the machine linked in, then the handshake with the
// launcher (see kReadyFdVariable). A machine keeps the heap and stdio out of
// anything that may run in a signal handler, saves errno there, and blocks
// other signals while it changes its state (see board.h, SignalHold).
#ifndef SIM_PRELOAD_H
#define SIM_PRELOAD_H

#include <sys/types.h>

struct pollfd;

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

namespace sim {
namespace preload {

// A device node of the emulated machine. Every hook may be null: the call
// then fails with ENODEV (ENOTTY for ioctl). A descriptor of the device is a
// real descriptor of /dev/null, so that its number is the process's own.
struct Device {
    const char* path; // e.g. "/dev/mem"
    void* context;    // handed back to every hook
    // 0 to let the open go ahead, or an errno value.
    int (*open)(void* context, int flags);
    void (*close)(void* context, int fd);
    ssize_t (*read)(void* context, int fd, void* buf, size_t n);
    ssize_t (*write)(void* context, int fd, const void* buf, size_t n);
    int (*ioctl)(void* context, int fd, unsigned long request, void* arg); // -1 with errno set on failure
    // The address the program gets, or MAP_FAILED with errno set.
    void* (*mmap)(void* context, size_t length, int prot, int flags, off_t offset);
    // What stat shows: a character device with these numbers. (No default
    // member initialisers: the layer's table must stay constant-initialised,
    // as machineStart() runs before the C++ initialisers of this library.)
    unsigned major, minor;
};

// A machine registers at most this many devices and files.
constexpr int kMaxDevices = 16;
constexpr int kMaxFiles = 16;

// Registers a device; the strings and the context must outlive the process.
void addDevice(const Device& device);
// A read-only file of fixed content (a device-tree entry). `data` must stay.
void addFile(const char* path, const void* data, size_t size);
// A path the machine does not have: opening it fails with ENOENT.
void hidePath(const char* path);
// A family of device paths ("/dev/gpiochip"): every path that starts with
// the prefix and is not one of the machine's own fails with ENOENT (open,
// stat, access), so that no program under the preload reaches a real device
// of that family on the machine it runs on.
void hidePrefix(const char* prefix);

// The board identification of Pi model `number` (1 to 5), as a program
// reads it on that Pi: /proc/device-tree/model and system/linux,revision
// (and the same under /sys/firmware/devicetree/base), and /proc/cpuinfo with
// the Pi's Hardware, Revision, Serial and Model lines after the host's
// processors. A machine calls it once from machineStart().
void identifyBoard(int number);

// The registered path of the device behind descriptor `fd` (a further
// descriptor: the path it was handed out under), or null when the
// descriptor is not the machine's.
const char* devicePathOf(int fd);
// Called the first time the program opens, or tries to open, one of the
// machine's paths (a device, a file or a hidden one).
void setReachHook(void (*hook)());

// Readiness of descriptors the emulation owns: fills revents for those entries and returns how many are
// ready; entries of other descriptors are left alone.
int pollOwn(struct pollfd* fds, unsigned long nfds);

// A further descriptor of the device registered at `path`, handed out by
// the device itself (a GPIO line handle from an ioctl): its hooks get it
// like any other. The descriptor, or -1 with errno set.
int openDescriptor(const char* path, int flags);

// What stat shows of a path of the machine: 0 and the node's type, device
// numbers and size, ENOENT for a hidden one, -1 for a path that is not the
// machine's (for the layer's stat entry points). A relative path is taken
// from the directory of `dirfd` (AT_FDCWD: the working directory).
struct NodeInfo {
    mode_t mode;
    unsigned major, minor;
    size_t size;
};
int lookupNode(int dirfd, const char* path, NodeInfo* out);

// The name under which the layer looks `path` up: absolute, with "." and
// ".." walked and every symbolic link replaced, relative paths taken from the
// working directory (dirfd AT_FDCWD) or from the directory of `dirfd`, as
// the kernel would (preload_path.cpp). Written to `out`; returns `out`, or
// `path` unchanged when it cannot be resolved (too long, a loop of links).
constexpr size_t kPathMax = 4096;
const char* resolvePath(int dirfd, const char* path, char* out, size_t size);
// A resolved path of the host's own Pi hardware (/dev/mem, /dev/gpiomem*,
// /dev/gpiochip*, /dev/spidev*, /sys/class/gpio, /sys/bus/gpio): unless it
// is one of the machine's paths, opening it fails with ENOENT.
bool hostHardware(const char* path);

// munmap of a range the machine handed out: the machine's hook decides. The
// hook returns true when the range was one of its own.
void setUnmapHook(bool (*hook)(void* addr, size_t length));

// The user the program sees (geteuid, getuid): ADS1256_SIM_UID, default 0.
uid_t emulatedUid();
bool uidSet(); // ADS1256_SIM_UID was given
void setEmulatedUid(uid_t uid);

// The environment variable through which a launcher passes a descriptor: the
// layer writes kReadyMessage to it once the machine has started, and closes
// it. A launcher that reads anything else, or end of file, knows that the
// emulation did not take hold.
constexpr const char* kReadyFdVariable = "ADS1256_EMULATOR_READY_FD";
constexpr const char* kReadyMessage = "emulated machine ready\n";

// Writes a whole string to standard error with write(2): usable anywhere,
// in a signal handler too.
void say(const char* text);
// say() then end the process the loud way (SIGABRT's default action).
[[noreturn]] void die(const char* text);

// The definition of `name` that this layer stands in front of (the C
// library's); without one the process cannot go on.
template <typename Fn> Fn next(const char* name)
{
    Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (!fn) {
        say("ads1256 emulator: the C library has no ");
        say(name);
        die("\n");
    }
    return fn;
}

} // namespace preload

// Provided by the machine linked into the preload library: registers its
// devices and files and installs what it needs. A malformed setting ends the
// process through settingError() (board.h).
void machineStart();

} // namespace sim

#endif
