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
#include <string.h>
#include <sys/stat.h>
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
char *LOG_PutRow(char *p, char *end, LOG_LAYOUT layout, int channel, int64_t row, double value)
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

// write(2) of all len bytes, through EINTR and partial writes. 0 or errno.
int LOG_WriteAll(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO; // no progress: give up rather than spin
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// Appends len bytes of text to path whole or not at all. 0 or errno.
int LOG_AppendText(const char *path, const char *text, size_t len)
{
    const int savedErrno = errno;
    int err = 0;

    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        err = errno;
        errno = savedErrno;
        return err;
    }

    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else {
        const off_t sizeBefore = st.st_size;
        err = LOG_WriteAll(fd, text, len);
        if (err != 0) {
            // Take back whatever part of the block reached the file.
            while (ftruncate(fd, sizeBefore) != 0 && errno == EINTR) {
            }
        }
    }
    if (close(fd) != 0 && err == 0 && errno != EINTR)
        err = errno;
    errno = savedErrno;
    return err;
}

} // namespace

int LOG_BlockAddSweep(LOG_LAYOUT layout, const int32_t (*samples)[LOG_BLOCK_COLUMNS], int col, int num,
                      int64_t row, double conversion, const float *offset)
{
    if (num < 1 || num > LOG_BLOCK_CHANNELS || col < 0 || col >= LOG_BLOCK_COLUMNS)
        return EINVAL;
    const size_t start = LOG_TextBytes.load(std::memory_order_relaxed);
    char *p = LOG_Text + start;
    char *const end = LOG_Text + LOG_ROWS_BYTES;
    for (int i = 0; i < num; i++) {
        double value = (double)samples[i][col] * conversion - (double)offset[i];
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

int LOG_BlockAppend(const char *path, int64_t elapsedMs)
{
    // The trailer goes behind the rows, where its room is always free; a
    // sweep half formatted there by the interrupted code is not counted.
    const size_t rows = LOG_TextBytes.load(std::memory_order_acquire);
    char *p = LOG_Text + rows;
    *p++ = ',';
    *p++ = ',';
    p = std::to_chars(p, LOG_Text + sizeof LOG_Text, elapsedMs).ptr;
    *p++ = '\n';
    return LOG_AppendText(path, LOG_Text, (size_t)(p - LOG_Text));
}

void LOG_BlockClear(void)
{
    LOG_TextBytes.store(0, std::memory_order_release);
}
