// SPDX-License-Identifier: GPL-3.0-or-later
// The interposition layer's stat and access entry points: what a library
// sees of the machine's paths before it opens them (libgpiod 1.6 checks
// that a GPIO chip is a character device, and looks for its sysfs entry).
//
// Built without _FILE_OFFSET_BITS and _TIME_BITS (sim/preload/CMakeLists.txt),
// so that `struct stat` and `struct stat64` are the layouts that the plain
// and the large-file names take on every target, and each name is defined
// with the headers' own declaration of it.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "preload.h"

namespace {

template <typename Stat> int fill(const sim::preload::NodeInfo &node, Stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_mode = node.mode;
    st->st_rdev = makedev(node.major, node.minor);
    st->st_nlink = 1;
    st->st_size = (decltype(st->st_size))node.size;
    st->st_blksize = 4096;
    return 0;
}

template <typename Stat> int statAny(const char *path, Stat *st, const char *name)
{
    sim::preload::NodeInfo node;
    int found = sim::preload::lookupNode(path, &node);
    if (found == 0)
        return fill(node, st);
    if (found > 0) {
        errno = found;
        return -1;
    }
    using Fn = int (*)(const char *, Stat *);
    Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, st);
}

} // namespace

extern "C" {

int stat(const char *path, struct stat *st) noexcept
{
    return statAny(path, st, "stat");
}
int lstat(const char *path, struct stat *st) noexcept
{
    return statAny(path, st, "lstat");
}
int stat64(const char *path, struct stat64 *st) noexcept
{
    return statAny(path, st, "stat64");
}
int lstat64(const char *path, struct stat64 *st) noexcept
{
    return statAny(path, st, "lstat64");
}

int access(const char *path, int mode) noexcept
{
    sim::preload::NodeInfo node;
    int found = sim::preload::lookupNode(path, &node);
    if (found >= 0) {
        // Whether the user may open a device is the device's open hook's
        // answer; the machine's files are readable.
        if (found > 0 || ((mode & W_OK) && S_ISREG(node.mode))) {
            errno = found > 0 ? found : EACCES;
            return -1;
        }
        return 0;
    }
    using Fn = int (*)(const char *, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "access"));
    return real(path, mode);
}

} // extern "C"
