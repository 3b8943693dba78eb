// SPDX-License-Identifier: GPL-3.0-or-later
// A statically linked program, which no preload library reaches, that
// reaches for each target given with the raw system calls and prints what
// came of it ("opened" or the errno name): what any program could reach of
// the host's hardware. A target is a path (opened), "unix:PATH" (a stream
// socket connected there) or "tcp:PORT" (connected on 127.0.0.1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long connectTo(const char* target)
{
    if (strncmp(target, "unix:", 5) == 0) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", target + 5);
        long s = syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return s < 0 ? s : syscall(SYS_connect, s, &a, sizeof a);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(target + 4));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long s = syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? s : syscall(SYS_connect, s, &a, sizeof a);
}

const char* errorName(int e)
{
    switch (e) {
    case EACCES:
        return "EACCES";
    case ENOENT:
        return "ENOENT";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case ENETUNREACH:
        return "ENETUNREACH";
    default:
        return strerror(e);
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* t = argv[i];
        long r = strncmp(t, "unix:", 5) == 0 || strncmp(t, "tcp:", 4) == 0
                     ? connectTo(t)
                     : syscall(SYS_openat, AT_FDCWD, t, O_RDWR | O_CLOEXEC);
        int e = errno;
        if (r >= 0)
            printf("%s: opened\n", t);
        else
            printf("%s: %s\n", t, errorName(e));
    }
    return 0;
}
