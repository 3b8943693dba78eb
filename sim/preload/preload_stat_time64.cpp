// SPDX-License-Identifier: GPL-3.0-or-later
// The stat entry points of a 32-bit target built with 64-bit time: with
// _FILE_OFFSET_BITS=64 and _TIME_BITS=64 the C library's headers name stat,
// lstat and fstatat __stat64_time64, __lstat64_time64 and __fstatat64_time64
// and give `struct stat` their layout, so the definitions below take those
// names and that layout. (trixie's armhf libgpiod 2.2 checks a GPIO chip
// through them: without them it finds no chip.) On a target whose time is
// 64 bits anyway the plain names are already these, and this file is empty.
#include <sys/stat.h>

#include "preload_stat.h"

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32

using sim::preload::into;
using sim::preload::statAt;

extern "C" {

int stat(const char* path, struct stat* st) noexcept
{
    return statAt<int (*)(const char*, struct stat*)>(AT_FDCWD, path, "__stat64_time64", into(st), path, st);
}
int lstat(const char* path, struct stat* st) noexcept
{
    return statAt<int (*)(const char*, struct stat*)>(AT_FDCWD, path, "__lstat64_time64", into(st), path, st);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept
{
    return statAt<int (*)(int, const char*, struct stat*, int)>(dirfd, path, "__fstatat64_time64", into(st),
                                                                dirfd, path, st, flags);
}

} // extern "C"

#endif
