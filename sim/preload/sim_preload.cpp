// SPDX-License-Identifier: GPL-3.0-or-later
// The preload's C library entry points and its table of emulated
// descriptors (see sim_preload.h).
//
// Built without _FILE_OFFSET_BITS and _TIME_BITS (sim/preload/CMakeLists.txt):
// a 32-bit program and the libraries it loads call both the plain names
// (open, stat: Debian's libgpiod) and the large-file ones (open64, stat64:
// the project's own code), each with its own structure layout, and this
// file defines each name with the headers' own declaration of it.
#include "sim_preload.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "sim_bus.h"
#include "sim_clock.h"

namespace sim {
namespace preload {
namespace {

// RTLD_NEXT finds the definition that follows this library in the search order. Calling the
// function by its plain name would come straight back to the definitions below. The result is null
// when no later library has the name.
template <typename Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using StatFn = int (*)(const char*, struct stat*);
using Stat64Fn = int (*)(const char*, struct stat64*);
using AccessFn = int (*)(const char*, int);
using ExitFn = void (*)(int);

// A function-local static, built on the first call: device families register during static
// initialisation, whose order across source files is not fixed, so a plain global might not be
// constructed yet.
std::vector<Device*>& devices()
{
    static std::vector<Device*> all;
    return all;
}

// A null device marks a descriptor number as not emulated; the handle means something only to the
// device beside it.
struct Descriptor {
    Device* device = nullptr;
    long handle = 0;
};
// The descriptor number itself is the index into the table, so 0 to 1023 can be emulated and
// enter() turns away anything higher.
constexpr int kMaxDescriptors = 1024;
std::array<Descriptor, kMaxDescriptors> g_table;

// The path a device family sees: absolute, without "." and empty parts.
bool normalise(int dirfd, const char* path, std::string& out)
{
    // False sends the caller on to the C library with the path as given, so a null path gets the C
    // library's own answer.
    if (!path)
        return false;
    std::string full;
    if (path[0] == '/') {
        full = path;
    } else if (dirfd == AT_FDCWD) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        // With the working directory /dev, "gpiochip0" becomes "/dev/gpiochip0", so a relative
        // name cannot slip past a family's prefix.
        full = std::string(cwd) + "/" + path;
    } else {
        // Relative to another directory: no emulated directory is ever
        // handed out, so such a path cannot lead to an emulated node.
        return false;
    }
    // Rebuilds the path part by part: "/dev//./gpiochip0" splits into "", "dev", "", "." and
    // "gpiochip0", and comes out as "/dev/gpiochip0".
    out.clear();
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos)
            j = full.size();
        std::string part = full.substr(i, j - i);
        if (!part.empty() && part != ".")
            out += "/" + part;
        i = j + 1;
    }
    // The root has no parts left to join, so it is put back by hand.
    if (out.empty())
        out = "/";
    return true;
}

// The first family registered wins if two claim the same path. Null means that the path belongs to
// the C library.
Device* claimant(const std::string& path)
{
    for (Device* d : devices())
        if (d->claims(path.c_str()))
            return d;
    return nullptr;
}

int fail(int error)
{
    errno = error;
    return -1;
}

// Goes through the real open so that the kernel reserves the number and no other file can get it
// while the emulated one is in use. Of the caller's flags only O_CLOEXEC carries over.
int nullDescriptor(int flags)
{
    static OpenFn realOpen = next<OpenFn>("open");
    return realOpen("/dev/null", O_RDWR | (flags & O_CLOEXEC));
}

// Takes over both the descriptor and the device's handle: if the number does not fit the table,
// both are closed here and the caller has nothing left to release.
int enter(int fd, Device* device, long handle)
{
    if (fd >= kMaxDescriptors) {
        static CloseFn realClose = next<CloseFn>("close");
        realClose(fd);
        device->close(handle);
        // Set last, because the two closes above may change errno.
        return fail(EMFILE);
    }
    g_table[(size_t)fd] = Descriptor{device, handle};
    return fd;
}

// open/openat for a claimed path.
int openClaimed(Device* device, const std::string& path, int flags)
{
    // Held until return, so that while a trace is being written no signal handler runs between the
    // device's open and the entry in the table.
    SignalHold hold(tracingToFile());
    Node node;
    // A claimed path without a node ends here with the device's error; it never falls through to
    // the real file system.
    if (int error = device->lookup(path.c_str(), node))
        return fail(error);
    if (node.denied)
        return fail(EACCES);
    if (S_ISREG(node.mode)) {
        // A text attribute: the program reads it from a memory file.
        int fd = memfd_create("sim-attribute", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
        if (fd < 0)
            return -1;
        // The write leaves the offset at the end of the text, and without the seek the program's
        // first read would return nothing.
        if (write(fd, node.content.data(), node.content.size()) != (ssize_t)node.content.size() ||
            lseek(fd, 0, SEEK_SET) != 0) {
            int error = errno;
            static CloseFn realClose = next<CloseFn>("close");
            realClose(fd);
            return fail(error);
        }
        // Not entered in the table: from here on this is an ordinary file, and its reads and its
        // close need no device.
        return fd;
    }
    long handle = 0;
    if (int error = device->open(path.c_str(), flags, handle))
        return fail(error);
    int fd = nullDescriptor(flags);
    if (fd < 0) {
        // Saved first, since the device's close may overwrite errno.
        int error = errno;
        device->close(handle);
        return fail(error);
    }
    return enter(fd, device, handle);
}

// All the open forms meet here. A claimed path is answered by its device, and `large` then makes
// no difference; any other path goes on unchanged to the C library's function of the matching
// size.
int openAny(int dirfd, const char* path, int flags, mode_t mode, bool large)
{
    std::string full;
    if (normalise(dirfd, path, full)) {
        if (Device* d = claimant(full))
            return openClaimed(d, full, flags);
    }
    // An absolute path makes dirfd irrelevant, so plain open serves it as well as paths relative
    // to the working directory.
    if (dirfd == AT_FDCWD || (path && path[0] == '/')) {
        static OpenFn realOpen = next<OpenFn>("open");
        static OpenFn realOpen64 = next<OpenFn>("open64");
        return (large ? realOpen64 : realOpen)(path, flags, mode);
    }
    static OpenatFn realOpenat = next<OpenatFn>("openat");
    static OpenatFn realOpenat64 = next<OpenatFn>("openat64");
    return (large ? realOpenat64 : realOpenat)(dirfd, path, flags, mode);
}

// The caller passes a mode only when the flags can create a file. Reading the variable argument in
// other cases would be undefined, so 0 stands in for it.
mode_t modeArgument(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

// The range check comes before the table is indexed, so -1 or 1024 simply counts as not emulated.
Descriptor* emulated(int fd)
{
    if (fd < 0 || fd >= kMaxDescriptors || !g_table[(size_t)fd].device)
        return nullptr;
    return &g_table[(size_t)fd];
}

int ioctlAny(int fd, unsigned long request, void* arg, const char* realName)
{
    if (Descriptor* d = emulated(fd)) {
        SignalHold hold(tracingToFile());
        // Devices answer in the kernel's manner and the program expects the C library's: -22
        // becomes a return of -1 with errno 22 (EINVAL).
        long r = d->device->ioctl(d->handle, request, arg);
        if (r < 0)
            return fail((int)-r);
        return (int)r;
    }
    static IoctlFn realIoctl = next<IoctlFn>(realName);
    return realIoctl(fd, request, arg);
}

// stat/lstat of a claimed path, into either layout.
template <typename Stat> int statClaimed(Device* device, const std::string& path, Stat* st)
{
    SignalHold hold(tracingToFile());
    Node node;
    if (int error = device->lookup(path.c_str(), node))
        return fail(error);
    // The fields not set below, such as times, owner and inode, read as zero.
    memset(st, 0, sizeof *st);
    st->st_mode = node.mode;
    st->st_rdev = node.rdev;
    st->st_nlink = 1;
    st->st_size = (decltype(st->st_size))node.content.size();
    st->st_blksize = 4096;
    return 0;
}

template <typename Stat, typename Fn> int statAny(const char* path, Stat* st, const char* realName)
{
    std::string full;
    if (normalise(AT_FDCWD, path, full)) {
        if (Device* d = claimant(full))
            return statClaimed(d, full, st);
    }
    static Fn real = next<Fn>(realName);
    return real(path, st);
}

// The program run starts before main: the board from the settings, and the
// program's CLOCK_MONOTONIC on the board's time line.
__attribute__((constructor)) void startRun()
{
    startProgramRun();
    clk::followMonotonic(true);
}

// The files must be written first, since the real function does not return. In a run that writes
// no files it is called at once.
[[noreturn]] void endRun(int status, const char* realName)
{
    // The programs' SIGINT handlers end with _exit: the trace and report are
    // written here, as exit() writes them through atexit.
    if (board().writesFiles) {
        SignalHold hold(true);
        finishRun();
    }
    static ExitFn real = next<ExitFn>(realName);
    if (real)
        real(status);
    // Reached when the lookup found no real function: the system call ends every thread of the
    // process directly.
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

} // namespace

// Only the pointer is kept and nothing here deletes it, so the device has to last as long as the
// program can use its paths.
void addDevice(Device* device) { devices().push_back(device); }

// Reports failure as -errno, the form in which Device::ioctl returns its own errors.
int newDescriptor(Device* device, long handle)
{
    int fd = nullDescriptor(O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fd = enter(fd, device, handle);
    return fd < 0 ? -errno : fd;
}

} // namespace preload
} // namespace sim

using namespace sim::preload;

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    return openAny(AT_FDCWD, path, flags, mode, false);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    return openAny(AT_FDCWD, path, flags, mode, true);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    return openAny(dirfd, path, flags, mode, false);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArgument(flags, ap);
    va_end(ap);
    return openAny(dirfd, path, flags, mode, true);
}

// The fortified forms (_FORTIFY_SOURCE) take no mode.
int __open_2(const char* path, int flags) { return openAny(AT_FDCWD, path, flags, 0, false); }
int __open64_2(const char* path, int flags) { return openAny(AT_FDCWD, path, flags, 0, true); }
int __openat_2(int dirfd, const char* path, int flags) { return openAny(dirfd, path, flags, 0, false); }
int __openat64_2(int dirfd, const char* path, int flags) { return openAny(dirfd, path, flags, 0, true); }

int close(int fd)
{
    if (Descriptor* d = emulated(fd)) {
        sim::SignalHold hold(sim::tracingToFile());
        // The entry is copied and cleared before the device is told and before the kernel frees
        // the number. Were the real close first, another thread's open could receive the same
        // number and have its new entry wiped.
        Descriptor was = *d;
        *d = Descriptor{};
        was.device->close(was.handle);
    }
    // Runs for emulated descriptors too, as each holds a real one of /dev/null.
    static CloseFn realClose = next<CloseFn>("close");
    return realClose(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return ioctlAny(fd, request, arg, "ioctl");
}

#if __SIZEOF_POINTER__ == 4
// 32-bit programs built with 64-bit time_t call this name.
int __ioctl_time64(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return ioctlAny(fd, request, arg, "__ioctl_time64");
}
#endif

int stat(const char* path, struct stat* st) noexcept { return statAny<struct stat, StatFn>(path, st, "stat"); }
int lstat(const char* path, struct stat* st) noexcept { return statAny<struct stat, StatFn>(path, st, "lstat"); }
int stat64(const char* path, struct stat64* st) noexcept
{
    return statAny<struct stat64, Stat64Fn>(path, st, "stat64");
}
int lstat64(const char* path, struct stat64* st) noexcept
{
    return statAny<struct stat64, Stat64Fn>(path, st, "lstat64");
}

int access(const char* path, int mode) noexcept
{
    std::string full;
    if (normalise(AT_FDCWD, path, full)) {
        if (Device* d = claimant(full)) {
            Node node;
            if (int error = d->lookup(full.c_str(), node))
                return fail(error);
            // F_OK is 0, so a test for mere existence succeeds on a denied node, while R_OK or
            // W_OK gives EACCES, as opening it would.
            if (node.denied && (mode & (R_OK | W_OK)))
                return fail(EACCES);
            return 0;
        }
    }
    static AccessFn real = next<AccessFn>("access");
    return real(path, mode);
}

void _exit(int status) { endRun(status, "_exit"); }
void _Exit(int status) noexcept { endRun(status, "_Exit"); }

} // extern "C"
