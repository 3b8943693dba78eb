// SPDX-License-Identifier: GPL-3.0-or-later
// Block writes of the log file "MyFile2.csv".
//
// No reading is taken while a block is written, so every block write is a gap
// in the recording. This module keeps that gap short and makes the block reach
// the file whole or not at all:
//
//  - the rows are formatted by hand into static storage, byte-identical to
//    what printf would produce, and go out with a single write(2);
//  - a write that fails or comes up short (disk full, file size limit) is
//    undone by truncating the file back to its size before the block.
//
// Everything here is async-signal-safe: no heap, no stdio, no mutexes, only
// open/fstat/fcntl/pread/write/fdatasync/ftruncate/close. The final flush
// of the logger may run inside its signal handler. The write functions
// share one static buffer and are therefore not reentrant: outside the
// handler, call them with the handler's signals blocked.
#ifndef LOG_BLOCK_H
#define LOG_BLOCK_H

#include <stddef.h>
#include <stdint.h>

// Width of the sample buffer: int32_t samples[4][LOG_BLOCK_COLUMNS],
// row = channel index, column = sweep position.
#define LOG_BLOCK_COLUMNS 10000
#define LOG_BLOCK_CHANNELS 4

// Row formats, byte-identical to printf:
//   two-column   "%d,%f\n"      channel, value
//   three-column "%d,%lld,%f\n" channel, row number, value
//                (row number = firstRow + sweep position, 64-bit; for numbers
//                below 2^31 the text is that of a 32-bit "%d")
//   trailer      ",,%lli\n"     elapsed milliseconds
// value = (double)raw * conversion - (double)offset[channel]
// Rows go sweep by sweep (columns 0..sweeps-1), and within a sweep channel by
// channel 0..num-1. num is 1..4, sweeps 0..LOG_BLOCK_COLUMNS (0 sweeps: the
// trailer line alone).

// Appends one block plus its trailer line to `path`, opened with
// O_WRONLY|O_APPEND|O_CREAT|O_CLOEXEC, 0666. Returns 0 on success, otherwise
// an errno value (EINVAL for num or sweeps out of range, without touching the
// file); on a failed or short write the file is truncated back to its size
// before the block. errno itself is left as it was on entry.
//
// For a regular file the append holds an fcntl write lock on the whole file
// (two loggers on one file never interleave), puts a line end first when the
// file's last line was cut, and ends with fdatasync: a block reported written
// is on the storage. A failed sync is a failed append (its errno, the block
// cut back). The cut-back removes only this append's bytes: if the file has
// grown by anything else meanwhile, it is left as it is.
//
// Every block whose values are all below 1e16 in magnitude (or not finite)
// goes out in one write(2). Larger values make rows too long for the static
// buffer; such a block goes out in several writes, still whole or nothing.
int LOG_WriteBlock2(const char *path, const int32_t (*samples)[LOG_BLOCK_COLUMNS], int num, int sweeps,
                    double conversion, const float *offset, int64_t elapsedMs);
int LOG_WriteBlock3(const char *path, const int32_t (*samples)[LOG_BLOCK_COLUMNS], int num, int sweeps,
                    int64_t firstRow, double conversion, const float *offset, int64_t elapsedMs);

// Whether `path` can be opened for appending, as a block write opens it
// (a missing file is created empty; an existing one is not changed). 0 or
// the errno of the open.
int LOG_CheckAppendable(const char *path);

// Upper bound of the bytes one block can take, for any values; what a buffer
// passed to LOG_FormatBlock2/3 must hold. 0 for num or sweeps out of range.
size_t LOG_BlockBytesMax(int num, int sweeps);

// The formatting step alone (for tests and benchmarks): places the block and
// its trailer line in buf and returns the number of bytes. No terminating NUL.
// Returns 0 (and writes nothing) for num or sweeps out of range.
size_t LOG_FormatBlock2(char *buf, const int32_t (*samples)[LOG_BLOCK_COLUMNS], int num, int sweeps,
                        double conversion, const float *offset, int64_t elapsedMs);
size_t LOG_FormatBlock3(char *buf, const int32_t (*samples)[LOG_BLOCK_COLUMNS], int num, int sweeps,
                        int64_t firstRow, double conversion, const float *offset, int64_t elapsedMs);

// Longest text of LOG_FormatValue: "-" + 309 integer digits + ".000000".
#define LOG_VALUE_CHARS_MAX 317

// Exactly what printf "%f" prints for value (glibc, default rounding mode):
// the exact binary value correctly rounded to six decimals, ties to even,
// "-0.000000" for negative values that round to zero, "inf"/"nan" with their
// sign. buf must hold LOG_VALUE_CHARS_MAX bytes; returns the length, no NUL.
size_t LOG_FormatValue(char *buf, double value);

#endif
