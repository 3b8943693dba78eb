// SPDX-License-Identifier: GPL-3.0-or-later
// The interposition layer: the C library entry points a hardware library
// reaches its devices through, the table of the machine's paths and
// descriptors, and the start-up of an emulated program run.
//
// The entry points are defined under their C library names through asm
// labels, so that the headers' redirections (64-bit file offsets, 64-bit
// time_t on 32-bit targets) do not rename them: a library built without
// those settings calls "mmap" and "nanosleep" with the native types, and
// gets exactly these definitions.
#include "preload.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "board.h"
#include "sim_clock.h"

namespace sim {
namespace preload {
namespace {

// One row of the path table. A hidden row has null data and size 0, so `hidden` has to be tested
// before the content is used. The path and data pointers are stored as given, not copied.
struct File {
    const char* path;
    const void* data;
    size_t size;
    bool hidden;
};

// Rows are only appended, never moved or removed, because g_fdDevice refers to them by position
// for as long as a descriptor is open.
Device g_devices[kMaxDevices];
int g_deviceCount = 0;
File g_files[kMaxFiles];
int g_fileCount = 0;
constexpr int kMaxPrefixes = 4;
const char* g_hiddenPrefixes[kMaxPrefixes];
int g_prefixCount = 0;
// Null means that every munmap goes to the C library.
bool (*g_unmapHook)(void*, size_t) = nullptr;
// One-shot: openOwn() clears it just before the call.
void (*g_reachHook)() = nullptr;
uid_t g_uid = 0;
bool g_uidSet = false;

// Descriptor -> device index + 1 (0: not one of ours).
constexpr int kMaxFd = 4096;
// A signed char is enough, as the largest value stored is kMaxDevices, 16. Static zero
// initialisation makes every descriptor start as not ours.
signed char g_fdDevice[kMaxFd];

// Compares whole strings, so callers pass the name resolvePath() gave. If a path was registered
// twice, the first row wins.
const Device* deviceAt(const char* path)
{
    if (!path)
        return nullptr;
    for (int i = 0; i < g_deviceCount; ++i)
        if (strcmp(g_devices[i].path, path) == 0)
            return &g_devices[i];
    return nullptr;
}

// Finds hidden rows as well as real files, so a non-null result does not yet mean that there is
// content to read.
const File* fileAt(const char* path)
{
    if (!path)
        return nullptr;
    for (int i = 0; i < g_fileCount; ++i)
        if (strcmp(g_files[i].path, path) == 0)
            return &g_files[i];
    return nullptr;
}

// A path of a hidden family that the machine does not have.
bool hiddenByPrefix(const char* path)
{
    // Does not check the machine's own tables: callers ask fileAt() and deviceAt() first, or a
    // registered device such as /dev/gpiochip0 would count as hidden.
    if (!path)
        return false;
    if (hostHardware(path))
        return true;
    for (int i = 0; i < g_prefixCount; ++i)
        if (strncmp(path, g_hiddenPrefixes[i], strlen(g_hiddenPrefixes[i])) == 0)
            return true;
    return false;
}

// Takes any number, -1 and those past the table included, so the entry points can pass on the
// program's descriptor unchecked. An anonymous mmap with fd -1 therefore goes on to the C library.
const Device* deviceOf(int fd)
{
    if (fd < 0 || fd >= kMaxFd || g_fdDevice[fd] == 0)
        return nullptr;
    return &g_devices[g_fdDevice[fd] - 1];
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

// A descriptor of /dev/null that stands for device d.
int descriptorFor(const Device* d, int flags)
{
    static OpenFn realOpen = next<OpenFn>("open");
    // Opened for reading and writing whatever the program asked for, as the device's open hook has
    // the flags and decides about access. Of the flags, close-on-exec alone affects the descriptor
    // itself.
    int fd = realOpen("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0)
        return -1;
    // A descriptor beyond the table cannot be marked as a device. Handing it out would send the
    // program's reads and writes to the real /dev/null, so the open fails instead.
    if (fd >= kMaxFd) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    // The pointer difference is the row number: the third device has index 2 and is stored as 3,
    // and deviceOf() takes the 1 off again.
    g_fdDevice[fd] = (signed char)(d - g_devices + 1);
    return fd;
}

// Opens one of the machine's paths; -2 when the path is not the machine's.
int openOwn(const char* path, int flags)
{
    // The pointer is cleared before the hook runs, so a hook that itself opens one of these paths
    // does not call itself again.
    if (g_reachHook && (fileAt(path) || deviceAt(path) || hiddenByPrefix(path)))
        std::exchange(g_reachHook, nullptr)();
    // Files are looked up before devices, as in lookupNode() and fopenAny(). Keep the three in the
    // same order, or open and stat could disagree about a path registered as both.
    if (const File* f = fileAt(path)) {
        if (f->hidden) {
            errno = ENOENT;
            return -1;
        }
        // A memory file with the content: reads, fstat and seeks behave.
        int fd = memfd_create("ads1256-emulated-file", MFD_CLOEXEC);
        if (fd < 0)
            return -1;
        // A short write counts as failure too. The seek puts the offset back to 0, since the write
        // left it at the end and the program's first read would return nothing. errno is kept
        // across close(), which may change it.
        if (write(fd, f->data, f->size) != (ssize_t)f->size || lseek(fd, 0, SEEK_SET) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    const Device* d = deviceAt(path);
    if (!d) {
        // -2 tells the caller to go on to the C library, while -1 is a final failure with errno
        // set. Mixing them up would let a hidden path through to the host.
        if (!hiddenByPrefix(path))
            return -2;
        errno = ENOENT;
        return -1;
    }
    // The hook returns the error itself, not -1: a hook returning EBUSY makes the program's open
    // return -1 with errno EBUSY.
    if (int e = d->open ? d->open(d->context, flags) : ENODEV) {
        errno = e;
        return -1;
    }
    return descriptorFor(d, flags);
}

int modeArg(int flags, va_list ap)
{
    // The caller passes a mode only with these flags, and reading an argument that was not passed
    // is undefined. O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared: a plain
    // O_DIRECTORY open must not match.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

} // namespace

void addDevice(const Device& device)
{
    // Checked before the row is written: sixteen devices fit, and the seventeenth ends the
    // process.
    if (g_deviceCount == kMaxDevices)
        die("ads1256 emulator: too many devices\n");
    g_devices[g_deviceCount++] = device;
}

void addFile(const char* path, const void* data, size_t size)
{
    if (g_fileCount == kMaxFiles)
        die("ads1256 emulator: too many files\n");
    g_files[g_fileCount++] = File{path, data, size, false};
}

// Takes a row of the same table as addFile(), so hidden paths and files together share the limit
// of kMaxFiles.
void hidePath(const char* path)
{
    if (g_fileCount == kMaxFiles)
        die("ads1256 emulator: too many files\n");
    g_files[g_fileCount++] = File{path, nullptr, 0, true};
}

void hidePrefix(const char* prefix)
{
    if (g_prefixCount == kMaxPrefixes)
        die("ads1256 emulator: too many hidden path families\n");
    g_hiddenPrefixes[g_prefixCount++] = prefix;
}

// Goes straight to the descriptor and does not call the device's open hook or the reach hook: the
// device itself is asking, often from inside one of its own hooks.
int openDescriptor(const char* path, int flags)
{
    const Device* d = deviceAt(path);
    if (!d) {
        errno = ENODEV;
        return -1;
    }
    return descriptorFor(d, flags);
}

// Errors come back as the return value and errno is not set here. `out` is filled only when the
// result is 0.
int lookupNode(int dirfd, const char* given, NodeInfo* out)
{
    char own[kPathMax];
    const char* path = resolvePath(dirfd, given, own, sizeof own);
    if (const File* f = fileAt(path)) {
        if (f->hidden)
            return ENOENT;
        *out = NodeInfo{S_IFREG | 0444, 0, 0, f->size};
        return 0;
    }
    if (const Device* d = deviceAt(path)) {
        *out = NodeInfo{S_IFCHR | 0660, d->major, d->minor, 0};
        return 0;
    }
    return hiddenByPrefix(path) ? ENOENT : -1;
}

const char* devicePathOf(int fd)
{
    const Device* d = deviceOf(fd);
    return d ? d->path : nullptr;
}

void setReachHook(void (*hook)())
{
    // A hook set after an earlier one has fired is armed again for one call; null disarms it.
    g_reachHook = hook;
}

// A machine without descriptors that can become ready.
__attribute__((weak)) int pollOwn(struct pollfd*, unsigned long)
{
    // Being weak, this gives way at link time to an ordinary definition of pollOwn in the machine.
    return 0;
}

void setUnmapHook(bool (*hook)(void*, size_t))
{
    g_unmapHook = hook;
}

uid_t emulatedUid()
{
    return g_uid;
}
bool uidSet()
{
    return g_uidSet;
}
void setEmulatedUid(uid_t uid)
{
    // Leaves g_uidSet alone, so uidSet() keeps telling whether the setting was given, not whether
    // the user has changed since.
    g_uid = uid;
}

void say(const char* text)
{
    size_t n = strlen(text);
    while (n > 0) {
        // The raw system call goes past this layer's own write(), which could need next(), which
        // in turn reports its failure through say().
        ssize_t w = syscall(SYS_write, 2, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        // Any other error ends the attempt, and so does a write of 0 bytes, which would otherwise
        // loop for ever. There is nowhere left to report it.
        if (w <= 0)
            return;
        text += w;
        n -= (size_t)w;
    }
}

void die(const char* text)
{
    say(text);
    // The program may have caught, ignored or blocked SIGABRT. Default action and unblocking are
    // both needed for raise() to end the process; _exit(134), which is 128 + 6 as a shell shows an
    // abort, covers the case that it returns.
    signal(SIGABRT, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGABRT);
    _exit(134);
}

namespace {

// Before main: the board, the layer's settings, the machine, the handshake.
__attribute__((constructor)) void startEmulatedRun()
{
    startProgramRun();
    if (const char* s = getenv("ADS1256_SIM_UID")) {
        char* end = nullptr;
        // strtoul reports overflow through errno and does not clear it on success, so an old value
        // would look like an error.
        errno = 0;
        unsigned long v = strtoul(s, &end, 10);
        // strtoul would accept "-1" and wrap it round, and for an empty string `end` already
        // points at the terminator, so both need their own test. "1000x" fails because `end` stops
        // at the x. The limit leaves out 0xFFFFFFFF, which is (uid_t)-1 and no valid user.
        if (!*s || *s == '-' || errno || *end || v > 0xFFFFFFFEul)
            settingError(std::string("ADS1256_SIM_UID: bad value '") + s + "'");
        g_uid = (uid_t)v;
        g_uidSet = true;
    }
    // Runs after the user is settled, so that a machine can ask emulatedUid() while it starts, and
    // before the handshake, which promises that the machine is up.
    machineStart();
    if (const char* s = getenv(kReadyFdVariable)) {
        int fd = atoi(s);
        // atoi gives 0 for text that is no number. Descriptors 0 to 2 are the program's standard
        // streams and must be neither written to nor closed here.
        if (fd > 2) {
            ssize_t n = (ssize_t)strlen(kReadyMessage);
            if (::write(fd, kReadyMessage, (size_t)n) != n)
                die("ads1256 emulator: the launcher did not take the handshake\n");
            close(fd);
        }
        // Programs started by this one would inherit the variable and write the message to a
        // number that means something else to them.
        unsetenv(kReadyFdVariable);
    }
}

} // namespace
} // namespace preload
} // namespace sim

using namespace sim::preload;

// ---- The entry points ---------------------------------------------------------

extern "C" {

// The asm labels stand on these declarations alone, so a new entry point needs a line here;
// without it the definition keeps its own name and catches nothing.
int simOpen(const char* path, int flags, ...) __asm__("open");
int simOpen64(const char* path, int flags, ...) __asm__("open64");
int simOpen2(const char* path, int flags) __asm__("__open_2");
int simOpen64_2(const char* path, int flags) __asm__("__open64_2");
int simOpenat(int dirfd, const char* path, int flags, ...) __asm__("openat");
int simOpenat64(int dirfd, const char* path, int flags, ...) __asm__("openat64");
int simOpenat2(int dirfd, const char* path, int flags) __asm__("__openat_2");
int simOpenat64_2(int dirfd, const char* path, int flags) __asm__("__openat64_2");
FILE* simFopen(const char* path, const char* mode) __asm__("fopen");
FILE* simFopen64(const char* path, const char* mode) __asm__("fopen64");
int simClose(int fd) __asm__("close");
int simFclose(FILE* stream) __asm__("fclose");
ssize_t simRead(int fd, void* buf, size_t n) __asm__("read");
ssize_t simWrite(int fd, const void* buf, size_t n) __asm__("write");
ssize_t simReadChk(int fd, void* buf, size_t n, size_t size) __asm__("__read_chk");
int simIoctl(int fd, unsigned long request, ...) __asm__("ioctl");
#if defined(__arm__) || defined(__i386__)
// A 32-bit program built with 64-bit time_t calls this name.
int simIoctl64(int fd, unsigned long request, ...) __asm__("__ioctl_time64");
#endif
void* simMmap(void* addr, size_t length, int prot, int flags, int fd, long offset) __asm__("mmap");
void* simMmap64(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) __asm__("mmap64");
int simMunmap(void* addr, size_t length) __asm__("munmap");
uid_t simGeteuid(void) __asm__("geteuid");
uid_t simGetuid(void) __asm__("getuid");
}

namespace {

int openAny(const char* path, int flags, int mode, const char* name)
{
    char own[kPathMax];
    // The resolved name serves the lookup alone. The C library gets the path as the program wrote
    // it, so that flags about links, such as O_NOFOLLOW, still work.
    int fd = openOwn(resolvePath(AT_FDCWD, path, own, sizeof own), flags);
    if (fd != -2)
        return fd;
    static OpenFn real = nullptr;
    static OpenFn real64 = nullptr;
    // One cached pointer for each name, filled at the first call that needs it. Another name
    // passed in would share the slot of "open".
    OpenFn& fn = strcmp(name, "open64") == 0 ? real64 : real;
    if (!fn)
        fn = next<OpenFn>(name);
    // The mode is passed every time; it is 0 when the program gave none, and is looked at only if
    // the flags create a file.
    return fn(path, flags, mode);
}

int openatAny(int dirfd, const char* path, int flags, int mode, const char* name)
{
    char own[kPathMax];
    int fd = openOwn(resolvePath(dirfd, path, own, sizeof own), flags);
    if (fd != -2)
        return fd;
    static OpenatFn real = nullptr;
    static OpenatFn real64 = nullptr;
    OpenatFn& fn = strcmp(name, "openat64") == 0 ? real64 : real;
    if (!fn)
        fn = next<OpenatFn>(name);
    return fn(dirfd, path, flags, mode);
}

FILE* fopenAny(const char* given, const char* mode, const char* name)
{
    char own[kPathMax];
    const char* path = resolvePath(AT_FDCWD, given, own, sizeof own);
    if (const File* f = fileAt(path)) {
        if (f->hidden) {
            errno = ENOENT;
            return nullptr;
        }
        // Only plain reading is allowed: "r" and "rb" pass, "r+", "w" and "a" fail with EACCES.
        if (mode[0] != 'r' || strchr(mode, '+')) {
            errno = EACCES;
            return nullptr;
        }
        // The stream reads the registered memory directly, without a copy. Opening it with "r" is
        // what makes the const_cast acceptable, as nothing is written through it.
        return fmemopen(const_cast<void*>(f->data), f->size, "r");
    }
    if (deviceAt(path) || hiddenByPrefix(path)) {
        // Hidden paths go this way too and get their ENOENT from openOwn(). The test above has
        // made sure that the path is ours, so -2 cannot come back.
        int fd = openOwn(path, mode[0] == 'r' && !strchr(mode, '+') ? O_RDONLY : O_RDWR);
        return fd < 0 ? nullptr : fdopen(fd, mode);
    }
    using FopenFn = FILE* (*)(const char*, const char*);
    static FopenFn real = nullptr;
    static FopenFn real64 = nullptr;
    FopenFn& fn = strcmp(name, "fopen64") == 0 ? real64 : real;
    if (!fn)
        fn = next<FopenFn>(name);
    return fn(given, mode);
}

void* mmapAny(void* addr, size_t length, int prot, int flags, int fd, int64_t offset, bool large)
{
    if (const Device* d = deviceOf(fd)) {
        if (!d->mmap) {
            errno = ENODEV;
            return MAP_FAILED;
        }
        // The wanted address is not handed on: the device chooses where the mapping lies, and the
        // program has to use the address returned.
        return d->mmap(d->context, length, prot, flags, (off_t)offset);
    }
    // The two calls need their own function types: on a 32-bit target `long` has 32 bits and the
    // mmap64 offset 64, so the arguments are passed differently.
    if (large) {
        using Fn = void* (*)(void*, size_t, int, int, int, int64_t);
        static Fn real = next<Fn>("mmap64");
        return real(addr, length, prot, flags, fd, offset);
    }
    using Fn = void* (*)(void*, size_t, int, int, int, long);
    static Fn real = next<Fn>("mmap");
    return real(addr, length, prot, flags, fd, (long)offset);
}

} // namespace

int simOpen(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = modeArg(flags, ap);
    va_end(ap);
    return openAny(path, flags, mode, "open");
}

int simOpen64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = modeArg(flags, ap);
    va_end(ap);
    return openAny(path, flags, mode, "open64");
}

int simOpen2(const char* path, int flags)
{
    // Goes on to plain "open", with mode 0, because callers of this name have no mode to give.
    return openAny(path, flags, 0, "open");
}
int simOpen64_2(const char* path, int flags)
{
    return openAny(path, flags, 0, "open64");
}

int simOpenat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = modeArg(flags, ap);
    va_end(ap);
    return openatAny(dirfd, path, flags, mode, "openat");
}

int simOpenat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = modeArg(flags, ap);
    va_end(ap);
    return openatAny(dirfd, path, flags, mode, "openat64");
}

// openat of a program built with _FORTIFY_SOURCE, whose flags the compiler
// could not prove free of O_CREAT and O_TMPFILE (so, no mode).
int simOpenat2(int dirfd, const char* path, int flags)
{
    return openatAny(dirfd, path, flags, 0, "openat");
}
int simOpenat64_2(int dirfd, const char* path, int flags)
{
    return openatAny(dirfd, path, flags, 0, "openat64");
}

FILE* simFopen(const char* path, const char* mode)
{
    return fopenAny(path, mode, "fopen");
}
FILE* simFopen64(const char* path, const char* mode)
{
    return fopenAny(path, mode, "fopen64");
}

int simClose(int fd)
{
    if (const Device* d = deviceOf(fd)) {
        if (d->close)
            d->close(d->context, fd);
        // Cleared before the real close. Once the kernel frees the number another thread may get
        // it for a new device, and clearing afterwards would wipe that entry.
        g_fdDevice[fd] = 0;
    }
    using Fn = int (*)(int);
    static Fn real = next<Fn>("close");
    return real(fd);
}

// A stream of a device (fopen): the C library closes its descriptor
// inside, past close(), so the device hears of it here.
int simFclose(FILE* stream)
{
    // Read before the real fclose(), which frees the stream. A stream from fmemopen() has no
    // descriptor and gives -1, which deviceOf() takes as not ours.
    int fd = stream ? fileno(stream) : -1;
    if (const Device* d = deviceOf(fd)) {
        if (d->close)
            d->close(d->context, fd);
        g_fdDevice[fd] = 0;
    }
    using Fn = int (*)(FILE*);
    static Fn real = next<Fn>("fclose");
    return real(stream);
}

ssize_t simRead(int fd, void* buf, size_t n)
{
    if (const Device* d = deviceOf(fd)) {
        if (!d->read) {
            errno = ENODEV;
            return -1;
        }
        return d->read(d->context, fd, buf, n);
    }
    using Fn = ssize_t (*)(int, void*, size_t);
    static Fn real = next<Fn>("read");
    return real(fd, buf, n);
}

// read() of a program built with _FORTIFY_SOURCE (python3-spidev's readbytes).
ssize_t simReadChk(int fd, void* buf, size_t n, size_t size)
{
    // `size` is the room the compiler knows the buffer has. Asking for 64 bytes into 32 ends the
    // process before anything is read.
    if (n > size)
        die("*** buffer overflow detected ***: read\n");
    return simRead(fd, buf, n);
}

ssize_t simWrite(int fd, const void* buf, size_t n)
{
    if (const Device* d = deviceOf(fd)) {
        if (!d->write) {
            errno = ENODEV;
            return -1;
        }
        return d->write(d->context, fd, buf, n);
    }
    using Fn = ssize_t (*)(int, const void*, size_t);
    static Fn real = next<Fn>("write");
    return real(fd, buf, n);
}

namespace {

int ioctlAny(int fd, unsigned long request, void* arg, const char* name)
{
    if (const Device* d = deviceOf(fd)) {
        if (!d->ioctl) {
            // ENOTTY is what the kernel answers for a descriptor that does not know the request,
            // so programs that probe a device see the usual error.
            errno = ENOTTY;
            return -1;
        }
        // The kernel takes the command as 32 bits: a caller that passes a
        // negative int (libgpiod 2.x) leaves the upper half sign-extended.
        return d->ioctl(d->context, fd, (unsigned int)request, arg);
    }
    using Fn = int (*)(int, unsigned long, void*);
    static Fn real = nullptr;
    static Fn real64 = nullptr;
    Fn& fn = strcmp(name, "ioctl") == 0 ? real : real64;
    if (!fn)
        fn = next<Fn>(name);
    return fn(fd, request, arg);
}

} // namespace

int simIoctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    // Taken as a pointer whatever the request is, since only the receiver knows whether it means
    // an address or a plain number.
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return ioctlAny(fd, request, arg, "ioctl");
}

#if defined(__arm__) || defined(__i386__)
int simIoctl64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return ioctlAny(fd, request, arg, "__ioctl_time64");
}
#endif

void* simMmap(void* addr, size_t length, int prot, int flags, int fd, long offset)
{
    // The C library passes a 32-bit target's native offset on unsigned, as
    // a page number: /dev/mem at 0xFE000000 (the Pi 4) is not negative.
    return mmapAny(addr, length, prot, flags, fd, (int64_t)(unsigned long)offset, false);
}

void* simMmap64(void* addr, size_t length, int prot, int flags, int fd, int64_t offset)
{
    return mmapAny(addr, length, prot, flags, fd, offset, true);
}

int simMunmap(void* addr, size_t length)
{
    // The hook sees every munmap of the program, not just those of device memory, and must return
    // false for ranges it does not know. On true the C library is not called, so the hook must
    // have done all the unmapping needed.
    if (g_unmapHook && g_unmapHook(addr, length))
        return 0;
    using Fn = int (*)(void*, size_t);
    static Fn real = next<Fn>("munmap");
    return real(addr, length);
}

uid_t simGeteuid(void)
{
    // Answers from the layer's own value without asking the kernel. getuid gives the same, so real
    // and effective user never differ for the program through these two calls.
    return g_uid;
}
uid_t simGetuid(void)
{
    return g_uid;
}
