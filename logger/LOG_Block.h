// SPDX-License-Identifier: GPL-3.0-or-later
// Blocks of the log file "MyFile2.csv", built as the sweeps are taken.
//
// No reading is taken while a block is written, so every block boundary is a
// gap in the recording. This module keeps that gap down to the write itself
// and makes the block reach the file whole or not at all:
//
//  - each sweep's rows are formatted when the sweep completes, into one static
//    text buffer (a few hundred nanoseconds, spread over the ~80 ms a
//    four-channel sweep takes anyway);
//  - at the block boundary the trailer line is added behind them and the text
//    goes out with a single write(2); a write that fails or comes up short
//    (disk full, file size limit) is undone by truncating the file back to its
//    size before the block.
//
// Everything here is async-signal-safe: no heap, no stdio, no locale, no
// mutexes, only std::to_chars and open/fstat/fcntl/pread/write/fdatasync/
// fsync/ftruncate/close/readlink (and, for a lock wait that may be given up,
// timerfd/poll/read). The final flush of the logger runs inside
// its signal handler: it appends the sweeps already formatted and formats
// nothing but the trailer. There is one block
// buffer. The handler may interrupt LOG_BlockAddSweep anywhere and sees only
// the sweeps it has completed; outside the handler, LOG_BlockAppend and
// LOG_BlockClear must run with the handler's signals blocked, so that no
// block is appended twice or cut short.
#ifndef LOG_BLOCK_H
#define LOG_BLOCK_H

#include <stddef.h>
#include <stdint.h>

// The most sweeps a block holds (the three-column logger's 10000), and the
// most channels of a sweep.
#define LOG_BLOCK_COLUMNS 10000
#define LOG_BLOCK_CHANNELS 4

// Row formats, byte-identical to printf:
//   two-column   "%d,%f\n"      channel, value
//   three-column "%d,%lld,%f\n" channel, row number, value
//                (the row number is 64-bit; below 2^31 its text is that of a
//                32-bit "%d")
//   trailer      ",,%lli\n"     elapsed milliseconds
// value = (double)raw * conversion - (double)offset[channel]
typedef enum {
    LOG_TWO_COLUMN,   // "channel,value" rows, blocks of 1000 sweeps
    LOG_THREE_COLUMN, // "channel,row,value" rows, blocks of 10000 sweeps
} LOG_LAYOUT;

// Adds the rows of one complete sweep to the block: the raw codes
// sweep[0..num-1] of channels 0..num-1, in that order; row is the sweep's
// number (used by the three-column layout only). The sweep becomes part of
// the block at once, for the signal handler too. Returns 0, EINVAL for num
// out of range, or EOVERFLOW when the rows do not fit in what is left of the
// buffer; in both failures the block is unchanged. Every block of up to
// LOG_BLOCK_COLUMNS sweeps fits whenever its values are below 1e16 in
// magnitude (a 24-bit code at the logger's scales stays below 1e4), and an
// empty block takes any one sweep whatever its values.
int LOG_BlockAddSweep(LOG_LAYOUT layout, const int32_t* sweep, int num, int64_t row, double conversion,
                      const float* offset);

// Bytes of the rows held; 0 for an empty block.
size_t LOG_BlockBytes(void);

// Appends the rows held plus the trailer line ",,<elapsedMs>\n" to `path`,
// opened with O_WRONLY|O_APPEND|O_CREAT|O_CLOEXEC, 0666, in one write. Returns
// 0 on success, otherwise an errno value; on a failed or short write the file
// is truncated back to its size before the block. errno itself is left as it
// was on entry. The block keeps its rows either way: LOG_BlockClear starts the
// next one.
//
// For a regular file the append holds an fcntl write lock on the whole file
// (two loggers on one file never interleave), puts a line end first when the
// file's last line was cut, and ends with fdatasync: a block reported written
// is on the storage. An append that creates the file also syncs the
// directory that holds it (fsync; through a dangling symbolic link, the
// directory of the file the link leads to), so that the new name is on the
// storage too; later appends do not. A failed sync of either is a failed append (its
// errno, the block cut back). The cut-back removes only this append's bytes: if the file has
// grown by anything else meanwhile, it is left as it is.
int LOG_BlockAppend(const char* path, int64_t elapsedMs);

// Appends len bytes to `path` whole or not at all, the way LOG_BlockAppend
// appends a block: locked, synced, cut back after a failure. With
// mendCutLine, a file whose last line was cut gets a line end first (text
// files); without, the bytes go on right after the file's last byte. 0 or
// an errno value; errno itself is left as it was.
int LOG_AppendWhole(const char* path, const char* bytes, size_t len, int mendCutLine);

// LOG_AppendWhole through a descriptor the caller keeps open for a whole
// recording (a file renamed meanwhile still takes the bytes): fd opened with
// O_WRONLY|O_APPEND, readFd the same file opened for reading (for the cut
// line; -1 for none). Neither is closed. A regular file is locked for the
// append only; a pipe, socket or device just takes the bytes. cancelFd -1
// waits for the lock as long as another process holds it; otherwise the
// wait ends when cancelFd becomes readable (an eventfd the caller writes),
// with ECANCELED and nothing written.
int LOG_AppendWholeFd(int fd, int readFd, const char* bytes, size_t len, int mendCutLine, int cancelFd);

// Makes a file's new name durable: fsync of the directory that holds `path`
// (when `path` is a symbolic link, the directory of the file it leads to).
// 0 or an errno value.
int LOG_SyncParentDirectory(const char* path);

// Whether `path` can be opened for appending, as a block append opens it
// (a missing file is created empty, its directory synced so that the name
// survives a power loss; an existing one is not changed). 0 or the errno of
// the open or of the directory's sync.
int LOG_CheckAppendable(const char* path);

// Empties the block.
void LOG_BlockClear(void);

#endif
