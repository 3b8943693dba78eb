// SPDX-License-Identifier: GPL-3.0-or-later
// Reads a recording as it grows, unit by unit: the files of ad_record (CSV
// and binary, see record/record_output.h) and the loggers' MyFile2.csv.
//
// A unit is the smallest piece the file grows by: a CSV line, the binary
// header, a binary record. Only whole units are taken; the bytes of a unit
// still being written stay for the next read. Each unit keeps its exact
// bytes (its place in the buffer), so that whatever carries them rebuilds
// the file byte for byte; the fields read out of it are for the readers of
// the messages (volts, codes, times).
//
// Sweeps are counted over the whole file, every run in it: a CSV row, a
// binary record (a lost conversion's record too: record k is conversion k),
// a logger sweep (its first channel's row). The count before a unit is the
// file-wide number that the publisher and the collector agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fleet {

enum class Form { Csv, Binary, Logger };
const char* formName(Form f);
std::optional<Form> formNamed(const std::string& name);

// The settings of the run a unit belongs to, as its header gives them.
struct Run {
    std::string start; // UTC, ISO 8601
    double rateSps = 0;
    int gain = 1;
    std::string settings;            // CSV: the settings comment line
    std::vector<std::string> inputs; // "AIN0-AINCOM" ...
};

struct Unit {
    enum Kind {
        Header,   // binary header, or a CSV comment / column line of a run's header
        RunStart, // CSV "# ad_record ..." line: a new run begins here
        Sweep,    // a row: one sweep of every input (logger: one channel's row)
        Lost,     // conversions lost: CSV comment line, or a binary record of INT32_MIN
        Trailer,  // logger ",,ms" line: the end of one of its blocks
        Other,    // anything else whole (a cut line glued to a line end): bytes only
    };
    Kind kind = Other;
    size_t begin = 0, end = 0; // in the buffer given to read()
    bool newSweep = false;     // counts as a sweep of the file
    // Sweep: the recorded sweep number (binary: the record's index in the
    // file), seconds since the run's start, one value per input.
    uint64_t sweep = 0;
    double timeS = 0;
    double unixTimeS = 0;       // CSV with a unix_time_s column: 0 without
    std::vector<double> values; // volts (logger: millivolts)
    std::vector<int32_t> codes; // not for the logger form
    // Lost: how many conversions, before which sweep.
    uint64_t lost = 0;
    // Logger rows: the channel (and the 3-column form's sweep) of the row.
    int channel = -1;
    int64_t elapsedMs = 0; // Trailer
};

class Reader {
public:
    // The form of a file from its first bytes; nullopt while too few have
    // been written to tell.
    static std::optional<Form> detect(const char* bytes, size_t len);

    explicit Reader(Form form) : form_(form) {}
    // Reads the whole units at the start of [bytes, bytes + len), which
    // starts at a unit boundary of the file, appending them to `out`; returns
    // the bytes they take. `atFileStart`: the buffer begins at offset 0. A
    // read ends before a new run's first line, so that run() is the run of
    // every unit it gave.
    size_t read(const char* bytes, size_t len, bool atFileStart, std::vector<Unit>& out);

    Form form() const { return form_; }
    const Run& run() const { return run_; }
    // Sweeps of the file before the next unit.
    uint64_t sweeps() const { return sweeps_; }
    int inputs() const { return inputs_; }
    // Bytes of one binary record (0 before the header).
    size_t recordBytes() const { return inputs_ > 0 ? 8 + 4 * (size_t)inputs_ : 0; }

private:
    void line(const char* p, size_t n, Unit& u);
    void loggerLine(const char* p, size_t n, Unit& u);

    Form form_;
    Run run_;
    uint64_t sweeps_ = 0;
    int inputs_ = 0;        // binary: N from the header
    int lastChannel_ = -1;  // logger: a channel not above the last starts a sweep
    bool unixTime_ = false; // CSV: a unix_time_s column after time_s
};

} // namespace fleet
