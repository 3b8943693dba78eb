// SPDX-License-Identifier: GPL-3.0-or-later
// The interposition layer's stat and access entry points in the plain and
// large-file layouts, and statx (preload_stat.h says why there are several).
//
// Built without _FILE_OFFSET_BITS and _TIME_BITS (sim/preload/CMakeLists.txt),
// so that `struct stat` and `struct stat64` are the layouts that the plain
// and the large-file names take on every target, and each name is defined
// with the headers' own declaration of it.
#include <sys/stat.h>
#include <unistd.h>

#include "preload_stat.h"

using sim::preload::fillStat;
using sim::preload::NodeInfo;
using sim::preload::statAt;

namespace {

template <typename Stat> auto into(Stat* st)
{
    return [st](const NodeInfo& node) { fillStat(node, st); };
}

// statx reports what it filled in stx_mask; the machine's nodes have no
// times, owner or inode of interest, so those stay zero and unreported.
void fillStatx(const NodeInfo& node, struct statx* st)
{
    memset(st, 0, sizeof *st);
    st->stx_mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_SIZE;
    st->stx_mode = (decltype(st->stx_mode))node.mode;
    st->stx_nlink = 1;
    st->stx_size = node.size;
    st->stx_blksize = 4096;
    st->stx_rdev_major = node.major;
    st->stx_rdev_minor = node.minor;
}

// Whether the user may open a device is the device's open hook's answer;
// the machine's files are readable, not writable.
int accessAt(int dirfd, const char* path, int mode, int (*real)(int, const char*, int, int), int flags)
{
    NodeInfo node;
    int found = path && *path ? sim::preload::lookupNode(dirfd, path, &node) : -1;
    if (found < 0)
        return real(dirfd, path, mode, flags);
    if (found > 0 || ((mode & W_OK) && S_ISREG(node.mode))) {
        errno = found > 0 ? found : EACCES;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int stat(const char* path, struct stat* st) noexcept
{
    return statAt<int (*)(const char*, struct stat*)>(AT_FDCWD, path, "stat", into(st), path, st);
}
int lstat(const char* path, struct stat* st) noexcept
{
    return statAt<int (*)(const char*, struct stat*)>(AT_FDCWD, path, "lstat", into(st), path, st);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept
{
    return statAt<int (*)(int, const char*, struct stat*, int)>(dirfd, path, "fstatat", into(st), dirfd, path,
                                                                st, flags);
}
int stat64(const char* path, struct stat64* st) noexcept
{
    return statAt<int (*)(const char*, struct stat64*)>(AT_FDCWD, path, "stat64", into(st), path, st);
}
int lstat64(const char* path, struct stat64* st) noexcept
{
    return statAt<int (*)(const char*, struct stat64*)>(AT_FDCWD, path, "lstat64", into(st), path, st);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept
{
    return statAt<int (*)(int, const char*, struct stat64*, int)>(dirfd, path, "fstatat64", into(st), dirfd,
                                                                  path, st, flags);
}
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) noexcept
{
    return statAt<int (*)(int, const char*, int, unsigned, struct statx*)>(
        dirfd, path, "statx", [st](const NodeInfo& node) { fillStatx(node, st); }, dirfd, path, flags, mask,
        st);
}

int access(const char* path, int mode) noexcept
{
    using Fn = int (*)(const char*, int);
    return accessAt(
        AT_FDCWD, path, mode,
        [](int, const char* p, int m, int) {
            Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "access"));
            return real(p, m);
        },
        0);
}
int faccessat(int dirfd, const char* path, int mode, int flags) noexcept
{
    using Fn = int (*)(int, const char*, int, int);
    return accessAt(
        dirfd, path, mode,
        [](int d, const char* p, int m, int f) {
            Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "faccessat"));
            return real(d, p, m, f);
        },
        flags);
}

} // extern "C"
