// SPDX-License-Identifier: GPL-3.0-or-later
// ad_record's file: the rows of a recording, gathered into blocks and
// appended whole, locked and synced, by the loggers' block append.
//
// CSV: comment lines ("# ...") with the program's version, the start time and
// the settings, a header line naming the columns with their units, then one
// row per sweep: sweep number, seconds since the start (and, with
// --unix-time, seconds since 1970 UTC), and each input in
// volts, with the shortest text that reads back as the same double (so every
// code comes back exactly: code = round(volts * gain * 8388607 / 5)). A
// conversion lost because the host was late is a comment line
// "# lost N conversions before sweep S": the sweep numbers skip them too.
// A CSV that exists is appended to only by a run of the same settings and
// columns: its comment lines again, the column names once.
//
// Binary (little-endian): a 64-byte header, then one record per sweep, an
// int64 time in nanoseconds since the start and an int32 code per input. A
// lost conversion is a record whose codes are all INT32_MIN (no 24-bit code
// is), so that record k is still conversion k. In numpy, with N inputs:
//   np.fromfile(path, dtype=[("time_ns", "<i8"), ("code", "<i4", (N,))], offset=64)
// Header: "ADS1256R", uint32 version (1), uint32 N, float64 data rate (SPS),
// float64 volts per code, uint32 gain, uint32 flags (1 buffer, 2
// calibration), uint8 MUX code per input [8], int64 start (ns since 1970,
// UTC), 8 bytes zero. A binary recording starts a file (or stream) of its own.
//
// The start is the instant sweep 0's result was ready, on the wall clock;
// every time in the file counts from it.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "record_options.h"

namespace rec {

// Volts of one code at a gain: full scale is +-2 VREF / gain, VREF 2.5 V,
// reached at code 2^23 - 1.
double volts(int32_t code, int gain);

// The terminal on descriptor fd opened again, as an open file description of
// our own, written without blocking: a stopped terminal then answers EAGAIN
// at once. The description that was given is shared with whoever else has
// the terminal open through it (the shell that started us), whose reads a
// non-blocking flag there would upset. -1 (errno set) when fd is no terminal
// or it cannot be opened again.
int openTerminal(int fd);
// Writes text whole to a non-blocking fd, waiting for room until the timerfd
// `until` expires (a kernel timer: the clocks a program sees may be a
// simulation's). True when all of it went.
bool writeUntil(int fd, const char* text, size_t len, int until);

// The blocks go to the file from a thread of their own: a write and its sync
// take tens of milliseconds on an SD card, hundreds of conversions at 30,000
// SPS, and the reading must not wait for them. While one block is written
// the next one fills; only a storage slower than the recording on average
// holds the reading up.
//
// The output is opened once, before the board is touched, and kept open: a
// file renamed or removed meanwhile still takes the whole recording. A pipe
// or socket (standard output under systemd's journal, a named pipe) or a
// terminal is written without blocking, in pieces of whole rows, so that a
// reader that stalls, or a terminal whose output is stopped (Ctrl-S), can
// hold up the end of a recording for at most kEndWaitNs.
//
// A file can hold it up in two more places: the lock of a block's append,
// while another process holds the file's lock, and the write and sync
// themselves, on a storage that stalls (a USB stick that hangs, a network
// file system whose server went away). The lock's wait is given up at the
// end's limit: the block is then not in the file at all. The write and the
// sync cannot be called back once they are in the kernel (a signal does not
// end a write to a regular file), so the end stops waiting for the writer
// thread instead: the run ends, its summary counts that block as not
// written, and the kernel ends the call with the process. A write still in
// progress at that moment may have put a part of its block in the file,
// whole rows up to the last one, as a power cut leaves it (a CSV's next
// append puts a line end after a cut line); the sync alone leaves the block
// whole, only not known to be on the storage.
class Output {
public:
    // Opens settings.output: an existing file is appended to (a CSV of the
    // same settings only, a binary recording never), a missing one created
    // (a default name made unique), a named pipe opened once a reader
    // comes, "-" standard output (before it is handed to the board's
    // messages). nullptr with `message` saying why; nullptr with an empty
    // message when a stop was asked for while a named pipe waited.
    static std::unique_ptr<Output> open(const Settings& settings, const volatile std::sig_atomic_t& stop,
                                        std::string& message);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // The header of a new recording (comment lines and column names, or the
    // binary header), started at startUnixNs: the wall-clock instant of
    // sweep 0.
    void begin(int64_t startUnixNs);
    void sweep(uint64_t number, int64_t sinceStartNs, const int32_t* codes);
    // `lost` conversions missing before sweep `number`, expected from
    // sinceStartNs on at one per periodNs. 0, or the errno of an append
    // that a long gap needed on its way.
    int gap(uint64_t number, uint64_t lost, int64_t sinceStartNs, double periodNs);

    // Time to append the block: every kFlushIntervalNs of recording, or
    // when the block is nearly full.
    bool due(int64_t sinceStartNs) const;
    // Hands the block to the writer and starts the next one, once the
    // writer has taken the one before (while it is busy a block that has
    // room goes on filling). 0, or the errno of an append that failed (this
    // block's or an earlier one's: the file then keeps every block before
    // the failed one, and nothing of it or after it).
    int flush(int64_t sinceStartNs);
    // The errno of the first failed append, 0 while none has failed.
    int error() const { return error_.load(); }
    // Appends what is left and waits until every block is in the file, or
    // for at most kEndWaitNs (real time) for an output that does not take
    // it: the rest is then left out whole. The first error, as flush.
    int finish();
    // A start that failed: the file goes again if this run made it and it
    // is still empty.
    void discard();

    // What reached the output: sweeps (not gap records) and bytes.
    uint64_t sweepsWritten() const { return sweepsWritten_.load(); }
    uint64_t bytesWritten() const { return bytesWritten_.load(); }
    // The output as messages name it: the path, or "-".
    const std::string& name() const { return name_; }
    // The end stopped waiting for a writer still inside a write or sync
    // (see above): the Output must then be left as it is, to the
    // process's end, for the writer still uses it.
    bool writerStuck() const { return stuck_; }

    // A block goes to the storage about once a second: a power cut loses at
    // most the last second, and the sync's cost (milliseconds on an SD card)
    // is paid once per second, not per row.
    static constexpr int64_t kFlushIntervalNs = 1000000000;
    // How long the end of a recording waits for an output that does not
    // take its last blocks.
    static constexpr int64_t kEndWaitNs = 500000000;
    // ... and how much longer for a writer that has been told to leave the
    // rest out, before the end stops waiting for it.
    static constexpr long kGraceNs = 100000000;

private:
    enum class Kind { File, Stream, Other };
    struct Block;
    Output(const Settings& settings, std::string name, int fd, int readFd, bool created, Kind kind,
           bool appending);
    bool room(size_t bytes) const;
    void put(const void* bytes, size_t len);
    void row(uint64_t number, int64_t sinceStartNs, const int32_t* codes);
    void write();
    int writeStream(Block& b);
    uint64_t sweepsIn(const Block& b, size_t from, size_t to) const;
    size_t pieceEnd(const Block& b, size_t from) const;
    void abandon();

    const Settings& s_;
    std::string name_;
    int fd_;
    int readFd_;   // a regular CSV opened for reading too: its last byte, or -1
    int wakeFd_;   // written when the end stops waiting for the output
    bool created_; // this run made the file
    Kind kind_;
    bool appending_;       // a CSV of the same settings: no second column line
    int flagsBefore_ = -1; // a stream's file status flags before O_NONBLOCK
    int64_t startUnixNs_ = 0;
    std::unique_ptr<Block[]> blocks_;
    Block* filling_;
    Block* spare_; // the other block: written, or being written
    int64_t lastFlushNs_ = 0;
    const volatile std::sig_atomic_t* stop_;

    std::mutex lock_;
    std::condition_variable changed_;
    Block* pending_ = nullptr;  // handed to the writer, not yet in the file
    std::atomic<int> error_{0}; // the first append that failed
    std::atomic<uint64_t> sweepsWritten_{0}, bytesWritten_{0};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> givenUp_{false}; // the writer too, kGraceNs later
    bool closing_ = false;
    bool stuck_ = false;
    std::thread writer_;
    timer_t endTimer_{}; // the real-time limit of the end's wait
    bool endTimerMade_ = false;
};

} // namespace rec
