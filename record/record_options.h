// SPDX-License-Identifier: GPL-3.0-or-later
// ad_record's command line: which inputs, how the converter runs, how long,
// and where the rows go. Parsed completely before the board is touched, so a
// mistyped option never starts the converter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rec {

// One input of the multiplexer: AINp against AINn, n = 8 for AINCOM.
struct Input {
    uint8_t positive = 0;
    uint8_t negative = 8;

    // The MUX register's value: PSEL in bits 7-4, NSEL in bits 3-0.
    uint8_t mux() const;
    // "AIN0-AIN1", "AIN7-AINCOM".
    std::string name() const;
    bool operator==(const Input& o) const { return positive == o.positive && negative == o.negative; }
};

// One of the converter's sixteen data rates.
struct Rate {
    const char* text; // as the data sheet writes it: "2.5" ... "30000"
    double sps;
    uint8_t code; // DRATE register value, the driver's
};
// Fastest first, as the driver's ADS1256_DRATE.
const std::vector<Rate>& rates();

enum class Format { Csv, Binary };

struct Settings {
    std::vector<Input> inputs;
    Rate rate{};
    int gain = 1;
    bool buffer = false;
    bool calibration = true;
    std::optional<uint64_t> count;  // sweeps
    std::optional<double> duration; // seconds
    std::string output;             // a path, or "-" for standard output
    bool outputDefault = false;     // the name is ad_record's own: made unique
    Format format = Format::Csv;
    bool unixTime = false; // CSV: a column of Unix time beside time_s
    bool realtime = false; // the reading thread at kRealtimePriority
    bool fastSpi = false;  // the board's built SPI clock, not one within the rating
    bool quiet = false;
};

// --realtime: SCHED_FIFO at this priority, below the kernel's interrupt
// threads (50), so that the SPI and GPIO interrupts the reading waits for
// are still served before it.
constexpr int kRealtimePriority = 40;

// What the command line asks for: a run, or an answer and an exit status
// (--help and --version give 0, a bad option or value 2, with the text to
// print on standard output or standard error).
struct Exit {
    int status;
    std::string text;
};
std::variant<Settings, Exit> parseOptions(int argc, char** argv, const std::string& defaultOutput);

// The settings as the files' comment lines and the manual name them.
std::string describe(const Settings& s);

extern const char* const kVersion;

} // namespace rec
