// SPDX-License-Identifier: GPL-3.0-or-later
// The names under which the interposition layer looks a path up.
//
// A program may name a device in many ways: "/dev//gpiochip0",
// "/dev/./gpiochip0", "../dev/gpiochip0", "gpiochip0" from /dev as working
// directory, openat() with a descriptor of /dev, or a symbolic link to the
// node. The kernel resolves every one of them to the same node, so the
// layer does too, before it decides whether the path is one of the
// machine's: otherwise a spelling it did not expect would reach the real
// device of the machine the program runs on.
//
// The walk is the kernel's: component by component from the working
// directory (or the descriptor's directory), "." skipped, ".." one level up
// from what has been resolved so far, and every symbolic link on the way
// replaced by its target (at most 40, as the kernel allows). A component
// that does not exist on this machine (an emulated node, which the machine
// only has in the layer's table) is taken as it is written. Only raw system
// calls are used, so that the walk never meets the layer's own wrappers and
// never allocates.
//
// The walk tells the layer which node a path means; the launchers' mount
// namespace (sim/launcher) is what keeps the host's devices out of reach
// when a program gets past the layer (a static program, a raw system call).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload.h"

namespace sim {
namespace preload {
namespace {

constexpr int kMaxLinks = 40;

// The target of `path` when it is a symbolic link, else -1.
ssize_t linkTarget(const char* path, char* out, size_t size)
{
    ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, path, out, size - 1);
    if (n <= 0)
        return -1;
    out[n] = 0;
    return n;
}

bool startsWith(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// `path` is `dir` itself or lies below it.
bool within(const char* path, const char* dir)
{
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == 0 || path[n] == '/');
}

} // namespace

const char* resolvePath(int dirfd, const char* path, char* out, size_t size)
{
    if (!path || !*path || size < 2)
        return path;
    size_t len = 0; // of the resolved part in out, without a trailing '/'
    if (path[0] != '/') {
        if (dirfd == AT_FDCWD) {
            if (syscall(SYS_getcwd, out, size) < 0 || out[0] != '/')
                return path;
        } else {
            char link[32];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            if (linkTarget(link, out, size) < 0 || out[0] != '/')
                return path;
        }
        len = strlen(out);
        if (len == 1)
            len = 0;
    }
    out[len] = 0;

    // What is still to walk; a link's target is put in front of its rest.
    char rest[kPathMax];
    size_t restLen = strlen(path);
    if (restLen >= sizeof rest)
        return path;
    memcpy(rest, path, restLen + 1);
    size_t pos = 0;
    int links = 0;
    while (rest[pos]) {
        while (rest[pos] == '/')
            ++pos;
        if (!rest[pos])
            break;
        size_t start = pos;
        while (rest[pos] && rest[pos] != '/')
            ++pos;
        size_t n = pos - start;
        if (n == 1 && rest[start] == '.')
            continue;
        if (n == 2 && rest[start] == '.' && rest[start + 1] == '.') {
            while (len > 0 && out[len - 1] != '/')
                --len;
            if (len > 0)
                --len;
            out[len] = 0;
            continue;
        }
        if (len + 1 + n >= size)
            return path;
        out[len] = '/';
        memcpy(out + len + 1, rest + start, n);
        out[len + 1 + n] = 0;
        char target[kPathMax];
        ssize_t t = linkTarget(out, target, sizeof target);
        if (t < 0) {
            len += 1 + n;
            continue;
        }
        if (++links > kMaxLinks)
            return path;
        size_t tail = strlen(rest + pos);
        if ((size_t)t + tail >= sizeof rest)
            return path;
        memmove(rest + t, rest + pos, tail + 1);
        memcpy(rest, target, (size_t)t);
        pos = 0;
        if (target[0] == '/')
            len = 0;
        out[len] = 0;
    }
    if (len == 0) {
        out[0] = '/';
        out[1] = 0;
    }
    return out;
}

bool hostHardware(const char* path)
{
    // The nodes through which a program drives a Pi's pins and buses: the
    // physical memory, the GPIO block alone (gpiomem0 to gpiomem4 on the
    // Pi 5), the GPIO character devices, the SPI devices, and the kernel's
    // older GPIO interface in sysfs.
    return strcmp(path, "/dev/mem") == 0 || startsWith(path, "/dev/gpiomem") ||
           startsWith(path, "/dev/gpiochip") || startsWith(path, "/dev/spidev") ||
           within(path, "/sys/class/gpio") || within(path, "/sys/bus/gpio");
}

} // namespace preload
} // namespace sim
