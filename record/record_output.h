// SPDX-License-Identifier: GPL-3.0-or-later
// ad_record's file: the rows of a recording, gathered into blocks and
// appended whole, locked and synced, by the loggers' block append.
//
// CSV: comment lines ("# ...") with the program's version, the start time and
// the settings, a header line naming the columns with their units, then one
// row per sweep: sweep number, seconds since the start, and each input in
// volts, with the shortest text that reads back as the same double (so every
// code comes back exactly: code = round(volts * gain * 8388607 / 5)). A
// conversion lost because the host was late is a comment line
// "# lost N conversions before sweep S": the sweep numbers skip them too.
//
// Binary (little-endian): a 64-byte header, then one record per sweep, an
// int64 time in nanoseconds since the start and an int32 code per input. A
// lost conversion is a record whose codes are all INT32_MIN (no 24-bit code
// is), so that record k is still conversion k. In numpy, with N inputs:
//   np.fromfile(path, dtype=[("time_ns", "<i8"), ("code", "<i4", (N,))], offset=64)
// Header: "ADS1256R", uint32 version (1), uint32 N, float64 data rate (SPS),
// float64 volts per code, uint32 gain, uint32 flags (1 buffer, 2
// calibration), uint8 MUX code per input [8], int64 start (ns since 1970,
// UTC), 8 bytes zero.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "record_options.h"

namespace rec {

// Volts of one code at a gain: full scale is +-2 VREF / gain, VREF 2.5 V,
// reached at code 2^23 - 1.
double volts(int32_t code, int gain);

// The blocks go to the file from a thread of their own: a write and its sync
// take tens of milliseconds on an SD card, hundreds of conversions at 30,000
// SPS, and the reading must not wait for them. While one block is written
// the next one fills; only a storage slower than the recording on average
// holds the reading up.
class Output {
public:
    Output(const Settings& settings, std::string path);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // The header of a new recording (comment lines and column names, or the
    // binary header), started at startUnixNs.
    void begin(int64_t startUnixNs);
    void sweep(uint64_t number, int64_t sinceStartNs, const int32_t* codes);
    // `lost` conversions missing before sweep `number`, expected from
    // sinceStartNs on at one per periodNs. 0, or the errno of an append
    // that a long gap needed on its way.
    int gap(uint64_t number, uint64_t lost, int64_t sinceStartNs, double periodNs);

    // Time to append the block: every kFlushIntervalNs of recording, or
    // when the block is nearly full.
    bool due(int64_t sinceStartNs) const;
    // Hands the block to the writer and starts the next one; 0, or the
    // errno of an append that failed (this block's or an earlier one's: the
    // file then keeps every block before the failed one, and nothing of it).
    int flush(int64_t sinceStartNs);
    // Appends what is left and waits until every block is in the file.
    int finish();
    const std::string& path() const { return path_; }

    // A block goes to the storage about once a second: a power cut loses at
    // most the last second, and the sync's cost (milliseconds on an SD card)
    // is paid once per second, not per row.
    static constexpr int64_t kFlushIntervalNs = 1000000000;

private:
    struct Block;
    bool room(size_t bytes) const;
    void put(const void* bytes, size_t len);
    void write();

    const Settings& s_;
    std::string path_;
    Block* filling_;
    Block* spare_; // the other block: written, or being written
    int64_t lastFlushNs_ = 0;

    std::mutex lock_;
    std::condition_variable changed_;
    Block* pending_ = nullptr; // handed to the writer, not yet in the file
    int error_ = 0;            // the first append that failed
    bool closing_ = false;
    std::thread writer_;
};

} // namespace rec
