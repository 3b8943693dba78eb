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

using sim::preload::callNext;
using sim::preload::into;
using sim::preload::NodeInfo;
using sim::preload::statAt;

namespace {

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

// An access-like call of `name` with `args`. Whether the user may open a
// device is the device's open hook's answer; the machine's files are
// readable, not writable.
template <typename Fn, typename... Args>
int accessAt(int dirfd, const char* path, int mode, const char* name, Args... args)
{
    NodeInfo node;
    int found = sim::preload::lookupNode(dirfd, path, &node);
    if (found < 0)
        return callNext<Fn>(name, args...);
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
    return accessAt<int (*)(const char*, int)>(AT_FDCWD, path, mode, "access", path, mode);
}
int faccessat(int dirfd, const char* path, int mode, int flags) noexcept
{
    return accessAt<int (*)(int, const char*, int, int)>(dirfd, path, mode, "faccessat", dirfd, path, mode,
                                                         flags);
}

} // extern "C"
