// SPDX-License-Identifier: GPL-3.0-or-later
// Blocks of the log file, built as the sweeps are taken. See LOG_Block.h.
//
// The value text must be exactly what printf "%f" prints: the double's exact
// binary value correctly rounded to six decimals, ties to even, "-0.000000"
// for a negative value that rounds to zero. std::to_chars with the fixed
// format and precision 6 gives exactly that text, and it touches no locale,
// heap or lock, so it may run inside the signal handler too.
#include "LOG_Block.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

namespace {

// Longest value text: "-" + 309 integer digits + ".000000".
const size_t LOG_VALUE_MAX = 317;
// Longest rows and trailer, for any values.
const size_t LOG_ROW_MAX = 1 + 1 + 20 + 1 + LOG_VALUE_MAX + 1; // "3," row "," value "\n"
const size_t LOG_TRAILER_MAX = 2 + 20 + 1;                     // ",," ms "\n"

// The buffer holds a whole block whenever every value is below 1e16 in
// magnitude: such a row is at most 1+1+20+1+24+1 = 48 bytes. The trailer
// always has its room behind the rows, and an empty block has room for one
// sweep of the longest possible rows.
const size_t LOG_ROW_TYPICAL_MAX = 48;
const size_t LOG_ROWS_BYTES = (size_t)LOG_BLOCK_CHANNELS * LOG_BLOCK_COLUMNS * LOG_ROW_TYPICAL_MAX;
static_assert(LOG_ROWS_BYTES >= LOG_BLOCK_CHANNELS * LOG_ROW_MAX, "an empty block must take any sweep");
alignas(4096) char LOG_Text[LOG_ROWS_BYTES + LOG_TRAILER_MAX];

// Bytes of the complete sweeps in LOG_Text. The signal handler reads it:
// the rows are in memory before the count says they are there.
std::atomic<size_t> LOG_TextBytes{0};
static_assert(std::atomic<size_t>::is_always_lock_free, "the handler reads the count");

// One row into [p, end): "channel," ["row,"] value "\n". nullptr when it does
// not fit.
char* LOG_PutRow(char* p, char* end, LOG_LAYOUT layout, int channel, int64_t row, double value)
{
    if (end - p < 2)
        return nullptr;
    *p++ = (char)('0' + channel);
    *p++ = ',';
    if (layout == LOG_THREE_COLUMN) {
        std::to_chars_result r = std::to_chars(p, end, row);
        if (r.ec != std::errc() || r.ptr == end)
            return nullptr;
        p = r.ptr;
        *p++ = ',';
    }
    std::to_chars_result r = std::to_chars(p, end, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc() || r.ptr == end)
        return nullptr;
    p = r.ptr;
    *p++ = '\n';
    return p;
}

// Flags of every open of the log for appending: never truncated, every
// write at its end; created if missing (LOG_OpenForAppend).
const int LOG_APPEND_FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC;

// open(2) through EINTR; -1 with errno on failure.
int LOG_Open(const char* path, int flags)
{
    int fd;
    do {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the log for appending and creates it if it is missing. *created
// says whether this call made the file: only then is its directory entry
// new, and not yet on the storage until the directory is synced. Without
// O_EXCL, O_CREAT would not tell; a file made by someone else between the
// two opens is simply opened. A dangling symbolic link is followed and its
// target created, as O_CREAT alone would do.
int LOG_OpenForAppend(const char* path, bool* created)
{
    *created = false;
    for (int tries = 0; tries < 2; tries++) {
        int fd = LOG_Open(path, LOG_APPEND_FLAGS);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = LOG_Open(path, LOG_APPEND_FLAGS | O_CREAT | O_EXCL);
        if (fd >= 0 || errno != EEXIST) {
            *created = fd >= 0;
            return fd;
        }
    }
    // Still missing, yet there: a link whose target does not exist.
    int fd = LOG_Open(path, LOG_APPEND_FLAGS | O_CREAT);
    *created = fd >= 0;
    return fd;
}

// The name a file just created through `path` was made under, into name
// (PATH_MAX bytes): `path` itself, or, when `path` is a symbolic link (a
// dangling one, which O_CREAT follows), the name it leads to through every
// link of the chain, a relative target taken from the directory that holds
// its link. The new directory entry is in the directory of that name, not
// in the link's. 0 or errno.
int LOG_CreatedName(const char* path, char* name)
{
    size_t len = strlen(path);
    if (len >= PATH_MAX)
        return ENAMETOOLONG;
    memcpy(name, path, len + 1);
    // The kernel's own limit on the links one path may follow.
    for (int hops = 0; hops < 40; hops++) {
        char target[PATH_MAX];
        ssize_t n = readlink(name, target, sizeof target);
        if (n < 0)
            return errno == EINVAL ? 0 : errno; // not a link: the file itself
        if ((size_t)n >= sizeof target)
            return ENAMETOOLONG;
        const char* slash = strrchr(name, '/');
        size_t keep = target[0] == '/' || !slash ? 0 : (size_t)(slash - name) + 1;
        if (keep + (size_t)n >= PATH_MAX)
            return ENAMETOOLONG;
        memcpy(name + keep, target, (size_t)n);
        name[keep + (size_t)n] = '\0';
    }
    return ELOOP;
}

// Makes a new directory entry durable: fsync of the directory that holds
// the file just created through `path` (the part of its name before the
// last '/', "." when there is none). A file synced with fdatasync alone can
// still vanish, name and all, in a power loss on file systems that write
// the directory separately. 0 or errno.
int LOG_SyncDirectory(const char* path)
{
    char name[PATH_MAX];
    if (int err = LOG_CreatedName(path, name))
        return err;
    const char* slash = strrchr(name, '/');
    char dir[PATH_MAX];
    if (!slash) {
        dir[0] = '.';
        dir[1] = '\0';
    } else if (slash == name) {
        dir[0] = '/';
        dir[1] = '\0';
    } else {
        size_t len = (size_t)(slash - name);
        memcpy(dir, name, len);
        dir[len] = '\0';
    }
    int dfd = LOG_Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return errno;
    int err = 0;
    while (fsync(dfd) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    close(dfd);
    return err;
}

// One append of a block in progress: the log open and locked against other
// writers, its size before the block, and how much of the block is in.
struct LOG_Append {
    const char* path;
    int fd;
    int readFd;       // the same file for reading its last byte, or -1
    bool created;     // this append made the file: its directory is synced too
    bool regular;     // a regular file (not a FIFO or a device)
    off_t sizeBefore; // under the lock: nobody else's bytes come after it
    off_t written;    // bytes of this append that reached the file
};

// write(2) of all len bytes of this append, through EINTR and partial
// writes, counted in a->written for the cut-back. 0 or errno.
int LOG_AppendBytes(LOG_Append* a, const char* p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(a->fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO; // no progress: give up rather than spin
        a->written += n;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// The log once more, for reading its last byte: through a second
// descriptor, so that the one the block goes through stays write-only (a
// FIFO opened for reading too would never see its reader go away). Opened
// before the lock is taken and closed only with the other one at the end:
// closing any descriptor of a file drops the process's fcntl locks on it.
// -1 when the file cannot be read by us (or is not the same file).
int LOG_OpenForLastByte(const char* path, const struct stat& written)
{
    int rfd = LOG_Open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (rfd >= 0 && (fstat(rfd, &st) != 0 || st.st_dev != written.st_dev || st.st_ino != written.st_ino)) {
        close(rfd);
        rfd = -1;
    }
    return rfd;
}

// 1 when the file's last byte is not a line end: the last line was cut (a
// power loss, or a run killed outright mid-write).
int LOG_EndsInCutLine(int rfd, off_t size)
{
    if (rfd < 0 || size == 0)
        return 0; // nothing to go by, or nothing in the file
    char last = '\n';
    while (pread(rfd, &last, 1, size - 1) < 0 && errno == EINTR) {
    }
    return last != '\n';
}

// Opens the log for one block and takes its write lock: a second logger
// appending to the same file waits until this block is whole. A file that
// does not end in a line end gets one first, so that the cut line stays a
// line of its own and the block's first row is not glued onto it.
int LOG_AppendOpen(const char* path, LOG_Append* a, int mendCutLine)
{
    a->path = path;
    a->fd = -1;
    a->readFd = -1;
    a->created = false;
    a->regular = false;
    a->sizeBefore = 0;
    a->written = 0;
    a->fd = LOG_OpenForAppend(path, &a->created);
    if (a->fd < 0)
        return errno;

    struct stat st;
    if (fstat(a->fd, &st) != 0)
        return errno;
    a->regular = S_ISREG(st.st_mode);
    if (!a->regular)
        return 0;
    a->readFd = LOG_OpenForLastByte(path, st);

    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file
    while (fcntl(a->fd, F_SETLKW, &lock) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == ENOLCK)
            break; // a file system without locks: append unlocked
        return errno;
    }
    // The size only now: another logger may have appended while we waited.
    if (fstat(a->fd, &st) != 0)
        return errno;
    a->sizeBefore = st.st_size;
    if (mendCutLine && LOG_EndsInCutLine(a->readFd, st.st_size))
        return LOG_AppendBytes(a, "\n", 1);
    return 0;
}

// Ends the append. A block written in full is made durable (fdatasync)
// before the logger takes its next reading, and so is the file's name when
// this append created the file (the directory synced, once, after the first
// block); a failure of either counts as a failed append. After any failure
// the part that reached the file is cut back off, but only if the file has
// grown by exactly this append's bytes: nothing written by anyone else is
// ever removed. A file this append created is then left empty, as the
// start-of-recording check leaves one. Returns err, or the errno of the
// sync or close when err was 0.
int LOG_AppendClose(LOG_Append* a, int err)
{
    if (a->fd < 0)
        return err;
    if (err == 0 && fdatasync(a->fd) != 0) {
        // A FIFO or a device has nothing to sync (EINVAL).
        if (a->regular || errno != EINVAL)
            err = errno;
    }
    if (err == 0 && a->created)
        err = LOG_SyncDirectory(a->path);
    if (err != 0 && a->written > 0) {
        struct stat st;
        if (fstat(a->fd, &st) == 0 && st.st_size == a->sizeBefore + a->written) {
            while (ftruncate(a->fd, a->sizeBefore) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing releases the lock.
    if (close(a->fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    if (a->readFd >= 0)
        close(a->readFd);
    a->fd = a->readFd = -1;
    return err;
}

// Takes the write lock of `lock` on fd, waiting while another process holds
// it. cancelFd -1: as long as that takes (F_SETLKW). Otherwise the lock is
// tried again every 5 ms and the wait ends as soon as cancelFd is readable:
// a blocking F_SETLKW could only be ended by a signal, and one sent just
// before the call went in would be missed. The pause is a kernel timer's,
// not poll's timeout: the clocks a program sees may be stood in for (a
// simulation's). 0, ECANCELED, or the errno of fcntl (ENOLCK: the file
// system has no locks).
int LOG_LockUntil(int fd, struct flock* lock, int cancelFd)
{
    int tick = -1;
    int err = 0;
    for (;;) {
        if (fcntl(fd, cancelFd < 0 ? F_SETLKW : F_SETLK, lock) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (cancelFd < 0 || (errno != EAGAIN && errno != EACCES)) {
            err = errno;
            break;
        }
        if (tick < 0) {
            const struct itimerspec every = {{0, 5000000}, {0, 5000000}};
            tick = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            if (tick < 0 || timerfd_settime(tick, 0, &every, nullptr) != 0) {
                err = errno;
                break;
            }
        }
        struct pollfd p[2] = {{cancelFd, POLLIN, 0}, {tick, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            err = errno;
            break;
        }
        if (p[0].revents & POLLIN) {
            err = ECANCELED;
            break;
        }
        uint64_t ticks;
        (void)!read(tick, &ticks, sizeof ticks);
    }
    if (tick >= 0)
        close(tick);
    return err;
}

} // namespace

int LOG_AppendWholeFd(int fd, int readFd, const char* bytes, size_t len, int mendCutLine, int cancelFd)
{
    const int savedErrno = errno;
    LOG_Append a;
    a.path = nullptr;
    a.fd = fd;
    a.readFd = readFd;
    a.created = false;
    a.regular = false;
    a.sizeBefore = 0;
    a.written = 0;
    struct stat st;
    int err = fstat(fd, &st) == 0 ? 0 : errno;
    a.regular = err == 0 && S_ISREG(st.st_mode);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_whence = SEEK_SET; // l_start 0, l_len 0: the whole file
    bool locked = false;
    if (err == 0 && a.regular) {
        lock.l_type = F_WRLCK;
        err = LOG_LockUntil(fd, &lock, cancelFd);
        if (err == ENOLCK)
            err = 0; // a file system without locks: append unlocked
        else
            locked = err == 0;
        if (err == 0 && fstat(fd, &st) != 0)
            err = errno;
        if (err == 0) {
            a.sizeBefore = st.st_size;
            if (mendCutLine && LOG_EndsInCutLine(readFd, st.st_size))
                err = LOG_AppendBytes(&a, "\n", 1);
        }
    }
    if (err == 0)
        err = LOG_AppendBytes(&a, bytes, len);
    if (err == 0 && fdatasync(fd) != 0 && (a.regular || errno != EINVAL))
        err = errno;
    if (err != 0 && a.written > 0 && fstat(fd, &st) == 0 && st.st_size == a.sizeBefore + a.written) {
        while (ftruncate(fd, a.sizeBefore) != 0 && errno == EINTR) {
        }
    }
    if (locked) {
        lock.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &lock);
    }
    errno = savedErrno;
    return err;
}

int LOG_SyncParentDirectory(const char* path)
{
    return LOG_SyncDirectory(path);
}

int LOG_AppendWhole(const char* path, const char* bytes, size_t len, int mendCutLine)
{
    const int savedErrno = errno;
    LOG_Append a;
    int err = LOG_AppendOpen(path, &a, mendCutLine);
    if (err == 0)
        err = LOG_AppendBytes(&a, bytes, len);
    err = LOG_AppendClose(&a, err);
    errno = savedErrno;
    return err;
}

int LOG_BlockAddSweep(LOG_LAYOUT layout, const int32_t* sweep, int num, int64_t row, double conversion,
                      const float* offset)
{
    if (num < 1 || num > LOG_BLOCK_CHANNELS)
        return EINVAL;
    const size_t start = LOG_TextBytes.load(std::memory_order_relaxed);
    char* p = LOG_Text + start;
    char* const end = LOG_Text + LOG_ROWS_BYTES;
    for (int i = 0; i < num; i++) {
        double value = (double)sweep[i] * conversion - (double)offset[i];
        p = LOG_PutRow(p, end, layout, i, row, value);
        if (!p)
            return EOVERFLOW; // the count still ends before this sweep
    }
    LOG_TextBytes.store((size_t)(p - LOG_Text), std::memory_order_release);
    return 0;
}

size_t LOG_BlockBytes(void)
{
    return LOG_TextBytes.load(std::memory_order_acquire);
}

int LOG_BlockAppend(const char* path, int64_t elapsedMs)
{
    // The trailer goes behind the rows, where its room is always free; a
    // sweep half formatted there by the interrupted code is not counted.
    const size_t rows = LOG_TextBytes.load(std::memory_order_acquire);
    char* p = LOG_Text + rows;
    *p++ = ',';
    *p++ = ',';
    p = std::to_chars(p, LOG_Text + sizeof LOG_Text, elapsedMs).ptr;
    *p++ = '\n';
    return LOG_AppendWhole(path, LOG_Text, (size_t)(p - LOG_Text), 1);
}

void LOG_BlockClear(void)
{
    LOG_TextBytes.store(0, std::memory_order_release);
}

int LOG_CheckAppendable(const char* path)
{
    const int savedErrno = errno;
    bool created = false;
    int fd = LOG_OpenForAppend(path, &created);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    // The empty file made here is what the first block will find: its name
    // must survive a power loss as the blocks do.
    if (err == 0 && created)
        err = LOG_SyncDirectory(path);
    errno = savedErrno;
    return err;
}
