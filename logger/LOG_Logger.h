// SPDX-License-Identifier: GPL-3.0-or-later
// The part of the calibrating logger that both logger programs share:
// start-up and its failure ends, the Ctrl-C handler, the millisecond wall
// clock, the calibration dialogue, one recording sweep and the block write.
//
// The two programs differ only in how they lay out the log and when they
// stop: ad_logger writes two-column rows in blocks of 1000 sweeps and stops
// after 99,999 sweeps; ad_logger_3col writes three-column rows (with a
// running sweep number) in blocks of 10000 sweeps and runs until Ctrl-C.
#ifndef LOG_LOGGER_H
#define LOG_LOGGER_H

#include <stdint.h>

#include "LOG_Block.h"

// Channel rows and sweep columns of the sample buffer. Each complete sweep
// (one column) goes to the block writer, which formats its rows at once and
// holds up to a block of them.
#define LOG_CHANNELS 4
#define LOG_BUFFER_COLUMNS 10000
static_assert(LOG_CHANNELS <= LOG_BLOCK_CHANNELS, "the block writer takes every channel of a sweep");
static_assert(LOG_BUFFER_COLUMNS <= LOG_BLOCK_COLUMNS,
              "the block writer holds a block of every sweep the buffer holds");

// The log file, in the working directory; every run appends to it.
#define LOG_FILE_NAME "MyFile2.csv"

// Millivolts per converter code at gain 1: 5000 / 2^23.
#define LOG_CONVERSION_GAIN_1 0.00059604644775390625

// The logger's whole state. It is process-wide rather than local to main
// because the Ctrl-C handler has to know whether recording is on and when it
// started, to append the unfinished block (held by the block writer) with its
// trailer before the program ends.
typedef struct {
    int32_t dataBufferSignal[LOG_CHANNELS][LOG_BUFFER_COLUMNS]; // raw codes: [channel][sweep in block]
    float acum[LOG_CHANNELS];                                   // offset measurement sums, mV
    float offset[LOG_CHANNELS];                                 // subtracted from every recorded value, mV
    double conversion;  // mV per code; divided by 64 at the gain change
    int num;            // channels per sweep, 1 to 4
    int endCalibration; // 1 once the operator has answered "n"
    int j;              // complete sweeps in the current block
    int k;              // reading counter of calibration; shown by the live display
    int l;              // offset-measurement channel, then sweep counter of recording (from 1)
    int m;              // readings taken by the offset measurement
    char c[2];          // reply to the channel-count prompt
    char c2[2];         // reply to the continue prompt
    int64_t startms;    // wall clock at the start of recording
    int32_t n;          // blocks written in this run
    LOG_LAYOUT layout;
    int blockSweeps;        // sweeps per full block: 1000 or 10000
    volatile int recording; // 1 from the start of recording: the handler flushes the block
} LOG_STATE;

extern LOG_STATE LOG;

// Wall-clock milliseconds since 1970-01-01 UTC, sub-millisecond part dropped.
int64_t timeInMilliseconds(void);

// Processor time used by the process so far, in microseconds. 64 bits: the
// 32-bit clock() of the Pi wraps after about 2147 s of processor time.
int64_t LOG_ProcessMicros(void);

// SIGINT, SIGTERM, SIGHUP and SIGQUIT: appends the complete sweeps not yet
// written, prints the end banner, releases the board and ends the process
// with status 0 (1 if that last block cannot be appended).
void Handler(int signo);

// Initial state, "demo", board, handler, converter at gain 1, differential
// mode. 0: go on to calibration. Otherwise the program has already said why
// and released what it took; main returns the value as its exit status.
int LOG_Start(LOG_LAYOUT layout);

// The channel-count prompt and calibration mode, up to and including the
// sweep in which the operator answered "n" and the offset was measured.
void LOG_Calibrate(void);

// Recording starts: the log is checked for appending (a log that cannot be
// opened ends the program like a failed block write), then an empty block,
// the sweep counter at 1 and the time origin of the trailers.
void LOG_StartRecording(void);

// One recording sweep: a reading of each channel into the current block,
// each shown on the live display; a block that is full then goes to the log.
void LOG_Sweep(void);

// The end of a recording that stops by itself: the sweeps since the last full
// block go to the log as a shorter block, and nothing is left for a signal.
void LOG_EndRecording(void);

// The steps of a sweep, for the tests of this module:
// the readings of column LOG.j are stored: the sweep joins the block;
void LOG_CompleteSweep(void);
// appends the block to the log with its trailer line, durable on the storage,
// and empties it. A block that cannot be written (or synced) ends the program
// with a message naming the reason and exit status 1.
void LOG_WriteBlock(void);

#endif
