// SPDX-License-Identifier: GPL-3.0-or-later
// The stat family of the interposition layer: what a library sees of the
// machine's paths before it opens them (libgpiod checks that a GPIO chip is
// a character device and follows its sysfs entry; Python's os.stat, ls and
// stat(1) look too).
//
// Each entry point exists in several layouts: `struct stat` and `struct
// stat64` as the plain and large-file names take them (preload_stat.cpp,
// built without _FILE_OFFSET_BITS and _TIME_BITS), the time64 names of a
// 32-bit target (__stat64_time64 and its kin, preload_stat_time64.cpp: what
// trixie's armhf libgpiod 2.2 and every program built with 64-bit time
// call), and statx, which has one layout everywhere. A layout's fields are
// filled by the same code through these templates.
#ifndef SIM_PRELOAD_STAT_H
#define SIM_PRELOAD_STAT_H

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysmacros.h>

#include "preload.h"

namespace sim {
namespace preload {

template <typename Stat> void fillStat(const NodeInfo& node, Stat* st)
{
    memset(st, 0, sizeof *st);
    st->st_mode = node.mode;
    st->st_rdev = makedev(node.major, node.minor);
    st->st_nlink = 1;
    st->st_size = (decltype(st->st_size))node.size;
    st->st_blksize = 4096;
}

// The C library's `name`, called with `args` (ENOSYS where it has none).
// Looked up on each call: no function-local static, so that nothing here
// waits on a guard or allocates.
template <typename Fn, typename... Args> int callNext(const char* name, Args... args)
{
    Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(args...);
}

// What fills `st` with a node of the machine.
template <typename Stat> auto into(Stat* st)
{
    return [st](const NodeInfo& node) { fillStat(node, st); };
}

// A stat-like call of `name` (the C library's, with the arguments `args`)
// for `path` relative to `dirfd`: the machine's answer for its own paths
// (filled by `fill`), ENOENT for a hidden one, the C library's for the rest.
template <typename Fn, typename Fill, typename... Args>
int statAt(int dirfd, const char* path, const char* name, Fill fill, Args... args)
{
    NodeInfo node;
    int found = lookupNode(dirfd, path, &node);
    if (found == 0) {
        fill(node);
        return 0;
    }
    if (found > 0) {
        errno = found;
        return -1;
    }
    return callNext<Fn>(name, args...);
}

} // namespace preload
} // namespace sim

#endif
