// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into the test builds ad_logger_synccount and
// ad_logger_3col_synccount, with write, fdatasync and close of the
// program's own code redirected here at link time (--wrap, which works for
// the dynamic and the static emulated builds alike). It watches the log:
// every descriptor above standard error that the program writes to is the
// log file, opened for one block. When such a descriptor is closed it says
// on standard error whether an fdatasync came after the last write:
//   "sync-count: block synced\n" or "sync-count: block NOT synced\n"
// Every write to a regular file is also checked for the append's fcntl
// lock: a child process (which holds no lock of its own, since fcntl locks
// are not inherited) asks for the whole file, and must find it taken by
// this process:
//   "sync-count: write under the lock\n" or "sync-count: write WITHOUT the lock\n"
// Closing any descriptor of a file drops the process's locks on it, so a
// stray close before the write shows here at every block, not only when a
// second logger happens to append at that moment.
// fsync is wrapped too: a successful fsync of a directory (the one that
// holds a log file just created) says which one, by its inode number:
//   "sync-count: directory synced <inode>\n"
// With SYNC_COUNT_FAIL_DIRECTORY_SYNC set in the environment, an fsync of a
// directory syncs nothing and fails with EIO instead, as a failing disk
// would have it.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
ssize_t __real_write(int fd, const void* buf, size_t n);
int __real_fdatasync(int fd);
int __real_close(int fd);
int __real_fsync(int fd);
ssize_t __wrap_write(int fd, const void* buf, size_t n);
int __wrap_fdatasync(int fd);
int __wrap_close(int fd);
int __wrap_fsync(int fd);
}

namespace {

const int kFds = 1024;
bool wrote[kFds];    // written to since it was opened
bool unsynced[kFds]; // written to since the last fdatasync

bool tracked(int fd)
{
    return fd > 2 && fd < kFds;
}

void say(const char* text, size_t n)
{
    while (n > 0) {
        ssize_t w = __real_write(2, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= (size_t)w;
    }
}

// Whether another process finds the whole file write-locked by this one.
bool lockedByUs(int fd)
{
    pid_t self = getpid();
    pid_t child = fork();
    if (child == 0) {
        struct flock lk = {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file
        bool taken = fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type == F_WRLCK && lk.l_pid == self;
        _exit(taken ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void sayLiteral(const char* text)
{
    size_t n = 0;
    while (text[n])
        n++;
    say(text, n);
}

// The decimal digits of v into buf (at least 21 bytes), without stdio.
size_t decimal(unsigned long long v, char* buf)
{
    char rev[21];
    size_t n = 0;
    do {
        rev[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (size_t i = 0; i < n; i++)
        buf[i] = rev[n - 1 - i];
    return n;
}

} // namespace

int __wrap_fsync(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return __real_fsync(fd);
    if (getenv("SYNC_COUNT_FAIL_DIRECTORY_SYNC")) {
        errno = EIO;
        return -1;
    }
    int r = __real_fsync(fd);
    if (r == 0) {
        char line[64] = "sync-count: directory synced ";
        size_t n = sizeof "sync-count: directory synced " - 1;
        n += decimal((unsigned long long)st.st_ino, line + n);
        line[n++] = '\n';
        say(line, n);
    }
    return r;
}

ssize_t __wrap_write(int fd, const void* buf, size_t n)
{
    if (tracked(fd)) {
        wrote[fd] = unsynced[fd] = true;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            sayLiteral(lockedByUs(fd) ? "sync-count: write under the lock\n"
                                      : "sync-count: write WITHOUT the lock\n");
    }
    return __real_write(fd, buf, n);
}

int __wrap_fdatasync(int fd)
{
    int r = __real_fdatasync(fd);
    if (tracked(fd) && r == 0)
        unsynced[fd] = false;
    return r;
}

int __wrap_close(int fd)
{
    if (tracked(fd) && wrote[fd]) {
        static const char synced[] = "sync-count: block synced\n";
        static const char notSynced[] = "sync-count: block NOT synced\n";
        if (unsynced[fd])
            say(notSynced, sizeof notSynced - 1);
        else
            say(synced, sizeof synced - 1);
    }
    if (tracked(fd))
        wrote[fd] = unsynced[fd] = false;
    return __real_close(fd);
}
