// SPDX-License-Identifier: GPL-3.0-or-later
// A statically linked program, which no preload library reaches, that opens
// each path given with the raw system call and prints what came of it
// ("opened" or the errno name): what any program could reach of the host's
// hardware.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        long fd = syscall(SYS_openat, AT_FDCWD, argv[i], O_RDWR | O_CLOEXEC);
        int e = errno;
        if (fd >= 0)
            std::printf("%s: opened\n", argv[i]);
        else
            std::printf("%s: %s\n", argv[i],
                        e == EACCES   ? "EACCES"
                        : e == ENOENT ? "ENOENT"
                                      : std::strerror(e));
    }
    return 0;
}
