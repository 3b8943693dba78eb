// SPDX-License-Identifier: GPL-3.0-or-later
#include "recording.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "record_options.h"
#include "record_output.h"

namespace fleet {

namespace {

// Cuts the bytes of a recording into units, each a byte range with what was read out of it, and
// gathers the run's settings on the way. The form is told from the first bytes; read then takes
// whole binary records or whole text lines and returns how many bytes it used, so an unfinished
// tail has to be given again. Reader keeps the run, the columns and the sweep count between reads,
// so the pieces must come in file order. A line that does not parse still becomes a unit, so its
// bytes are not dropped.
constexpr char kBinaryMagic[] = "ADS1256R";
constexpr char kCsvMagic[] = "# ad_record";
constexpr size_t kBinaryHeaderBytes = 64;

bool startsWith(const char* p, size_t n, const char* prefix)
{
    const size_t k = std::strlen(prefix);
    return n >= k && std::memcmp(p, prefix, k) == 0;
}

// The whole cell has to be the number: from_chars takes no leading blank or plus sign, and "12x",
// an empty cell or a value out of range is refused.
template <typename T> bool number(const char* b, const char* e, T& v)
{
    auto [p, ec] = std::from_chars(b, e, v);
    return ec == std::errc() && p == e && b != e;
}

// Splits a line at its commas (no quoting: none of the forms has any).
std::vector<std::pair<const char*, const char*>> cells(const char* p, size_t n)
{
    // The pairs point into the line itself, so they last no longer than the caller's buffer. An
    // empty line gives one empty cell, and ",,1500" gives three, two of them empty.
    std::vector<std::pair<const char*, const char*>> out;
    const char* const end = p + n;
    const char* b = p;
    for (const char* q = p;; ++q) {
        if (q == end || *q == ',') {
            out.emplace_back(b, q);
            if (q == end)
                break;
            b = q + 1;
        }
    }
    return out;
}

std::string isoTime(int64_t unixNs)
{
    const time_t secs = (time_t)(unixNs / 1000000000);
    struct tm utc;
    gmtime_r(&secs, &utc);
    char when[40];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lldZ", (long long)(unixNs % 1000000000));
    return std::string(when) + frac;
}

} // namespace

const char* formName(Form f)
{
    switch (f) {
    case Form::Csv:
        return "csv";
    case Form::Binary:
        return "binary";
    case Form::Logger:
        return "logger";
    }
    return "?";
}

std::optional<Form> formNamed(const std::string& name)
{
    for (Form f : {Form::Csv, Form::Binary, Form::Logger})
        if (name == formName(f))
            return f;
    return std::nullopt;
}

// nullopt means that more bytes are needed: "ADS" and "# ad" are undecided, while "0,1" matches
// neither magic and is Logger at once.
std::optional<Form> Reader::detect(const char* bytes, size_t len)
{
    if (startsWith(bytes, len, kBinaryMagic))
        return Form::Binary;
    if (startsWith(bytes, len, kCsvMagic))
        return Form::Csv;
    // Still a beginning of either magic: too early to tell.
    if (len < sizeof kCsvMagic - 1 &&
        (std::memcmp(bytes, kBinaryMagic, std::min(len, sizeof kBinaryMagic - 1)) == 0 ||
         std::memcmp(bytes, kCsvMagic, len) == 0))
        return std::nullopt;
    if (len == 0)
        return std::nullopt;
    return Form::Logger;
}

// atFileStart matters to the binary form alone, whose header sets inputs_ and run_ for later
// reads. In CSV a "# ad_record" line ends the read unless it stands at the start of the buffer, so
// the next call must begin there.
size_t Reader::read(const char* bytes, size_t len, bool atFileStart, std::vector<Unit>& out)
{
    size_t at = 0;
    if (form_ == Form::Binary) {
        if (atFileStart) {
            if (len < kBinaryHeaderBytes)
                return 0;
            uint32_t n;
            std::memcpy(&n, bytes + 12, 4);
            double rate;
            std::memcpy(&rate, bytes + 16, 8);
            uint32_t gain;
            std::memcpy(&gain, bytes + 32, 4);
            int64_t start;
            std::memcpy(&start, bytes + 48, 8);
            Unit u;
            u.kind = Unit::Header;
            u.end = kBinaryHeaderBytes;
            out.push_back(u);
            at = kBinaryHeaderBytes;
            // A header that names no input (or more than eight) leaves the
            // rest of the file as bytes only.
            inputs_ = n >= 1 && n <= 8 ? (int)n : 0;
            run_ = Run{};
            run_.start = isoTime(start);
            run_.rateSps = rate;
            run_.gain = (int)gain;
            for (int i = 0; i < inputs_; ++i) {
                const uint8_t mux = (uint8_t)bytes[40 + i];
                run_.inputs.push_back(rec::Input{(uint8_t)(mux >> 4), (uint8_t)(mux & 15)}.name());
            }
        }
        const size_t rb = recordBytes();
        // With a record size of 0 the loop below would never advance, so the rest is given as one
        // unit and counted as used.
        if (rb == 0) {
            if (at < len) {
                Unit u;
                u.begin = at;
                u.end = len;
                out.push_back(u);
            }
            return len;
        }
        while (len - at >= rb) {
            Unit u;
            u.begin = at;
            u.end = at + rb;
            int64_t ns;
            std::memcpy(&ns, bytes + at, 8);
            u.codes.resize((size_t)inputs_);
            std::memcpy(u.codes.data(), bytes + at + 8, 4 * (size_t)inputs_);
            // A record is lost only if every code is INT32_MIN. It still takes a sweep number, so
            // the numbers after it keep matching the records' order in the file.
            bool lost = true;
            for (int32_t c : u.codes)
                lost = lost && c == INT32_MIN;
            u.sweep = sweeps_;
            u.timeS = (double)ns / 1e9;
            u.newSweep = true;
            if (lost) {
                u.kind = Unit::Lost;
                u.lost = 1;
                u.codes.clear();
            } else {
                u.kind = Unit::Sweep;
                for (int32_t c : u.codes)
                    u.values.push_back(rec::volts(c, run_.gain));
            }
            ++sweeps_;
            out.push_back(std::move(u));
            at += rb;
        }
        return at;
    }
    for (;;) {
        const void* nl = std::memchr(bytes + at, '\n', len - at);
        if (!nl)
            return at;
        const size_t end = (size_t)((const char*)nl - bytes) + 1;
        // One read never spans two runs: the units it gives share the run
        // that run() tells.
        if (form_ == Form::Csv && at > 0 && startsWith(bytes + at, end - at, kCsvMagic))
            return at;
        Unit u;
        u.begin = at;
        u.end = end;
        if (form_ == Form::Csv)
            line(bytes + at, end - at - 1, u);
        else
            loggerLine(bytes + at, end - at - 1, u);
        if (u.newSweep)
            ++sweeps_;
        out.push_back(std::move(u));
        at = end;
    }
}

// The order of the tests matters: the particular '#' lines come before the test for any '#', and
// what passes them all is tried as a row of numbers. A line that fits nothing leaves u with the
// kind it came with.
void Reader::line(const char* p, size_t n, Unit& u)
{
    if (startsWith(p, n, kCsvMagic)) {
        u.kind = Unit::RunStart;
        // A run appended to a file has the settings of the one before and
        // no column line of its own: the columns stay.
        Run next;
        next.inputs = std::move(run_.inputs);
        run_ = std::move(next);
        return;
    }
    if (startsWith(p, n, "# start ")) {
        u.kind = Unit::Header;
        run_.start.assign(p + 8, n - 8);
        return;
    }
    if (startsWith(p, n, "# lost ")) {
        // "# lost N conversions before sweep S"
        const std::string text(p, n);
        unsigned long long lost = 0, before = 0;
        // Catches text after the sweep number: sscanf then returns 3, not 2, and the line is a
        // plain header. "# lost 3 conversions before sweep 120" gives lost 3 and sweep 120.
        char tail;
        if (std::sscanf(text.c_str(), "# lost %llu conversions before sweep %llu%c", &lost, &before, &tail) ==
            2) {
            u.kind = Unit::Lost;
            u.lost = lost;
            u.sweep = before;
        } else {
            u.kind = Unit::Header;
        }
        return;
    }
    if (startsWith(p, n, "# inputs ")) {
        u.kind = Unit::Header;
        run_.settings.assign(p + 2, n - 2);
        const std::string text(p, n);
        const size_t rate = text.find(", rate ");
        if (rate != std::string::npos)
            run_.rateSps = std::atof(text.c_str() + rate + 7);
        const size_t gain = text.find(", gain ");
        if (gain != std::string::npos)
            run_.gain = std::atoi(text.c_str() + gain + 7);
        // atoi gives 0 for text that is no number, and a gain of 0 would turn the codes computed
        // from the rows into 0.
        if (run_.gain < 1)
            run_.gain = 1;
        return;
    }
    if (n > 0 && p[0] == '#') {
        u.kind = Unit::Header;
        return;
    }
    if (startsWith(p, n, "sweep,time_s")) {
        u.kind = Unit::Header;
        run_.inputs.clear();
        auto c = cells(p, n);
        unixTime_ = c.size() > 2 && std::string(c[2].first, c[2].second) == "unix_time_s";
        // "sweep,time_s,unix_time_s,AIN0_V" has its inputs from cell 3 on and gives the name
        // "AIN0".
        for (size_t i = unixTime_ ? 3 : 2; i < c.size(); ++i) {
            std::string name(c[i].first, c[i].second);
            if (name.size() > 2 && name.compare(name.size() - 2, 2, "_V") == 0)
                name.resize(name.size() - 2);
            run_.inputs.push_back(name);
        }
        return;
    }
    auto c = cells(p, n);
    const size_t first = unixTime_ ? 3 : 2; // the first input's column
    // With two known inputs and no unix time a row must have exactly 4 cells; while no inputs are
    // known, one input cell or more will do.
    if (c.size() < first + 1 || (!run_.inputs.empty() && c.size() != run_.inputs.size() + first))
        return; // Other
    uint64_t sweep;
    double t, unix = 0;
    if (!number(c[0].first, c[0].second, sweep) || !number(c[1].first, c[1].second, t) ||
        (unixTime_ && !number(c[2].first, c[2].second, unix)))
        return;
    // Collected aside and moved into u only once every cell has parsed, so a bad row leaves no
    // half-filled unit.
    std::vector<double> values;
    std::vector<int32_t> codes;
    for (size_t i = first; i < c.size(); ++i) {
        double v;
        if (!number(c[i].first, c[i].second, v))
            return;
        values.push_back(v);
        // The row holds volts only, so the code is worked back from a full scale of 5 V divided by
        // the gain: 1 V at gain 2 is 3355442.8, rounded to 3355443.
        codes.push_back((int32_t)std::lround(v * run_.gain * 8388607.0 / 5.0));
    }
    u.kind = Unit::Sweep;
    u.newSweep = true;
    u.sweep = sweep;
    u.timeS = t;
    u.unixTimeS = unix;
    u.values = std::move(values);
    u.codes = std::move(codes);
}

// Takes "channel,millivolts" or "channel,sweep,millivolts" as a reading, and a number after two
// empty cells as a trailer.
void Reader::loggerLine(const char* p, size_t n, Unit& u)
{
    auto c = cells(p, n);
    if (c.size() == 3 && c[0].first == c[0].second && c[1].first == c[1].second) {
        int64_t ms;
        if (number(c[2].first, c[2].second, ms)) {
            u.kind = Unit::Trailer;
            u.elapsedMs = ms;
            // Makes the next reading start a new sweep whatever its channel is.
            lastChannel_ = -1;
        }
        return;
    }
    if (c.size() != 2 && c.size() != 3)
        return;
    int channel;
    double mv;
    uint64_t sweep = 0;
    if (!number(c[0].first, c[0].second, channel) || !number(c.back().first, c.back().second, mv))
        return;
    if (c.size() == 3 && !number(c[1].first, c[1].second, sweep))
        return;
    u.kind = Unit::Sweep;
    u.channel = channel;
    u.sweep = sweep;
    u.values = {mv};
    // Channels rise within a sweep, so one that does not rise starts the next: after a trailer,
    // channels 0, 1, 3, 0 give true, false, false, true. With a single channel each reading is a
    // sweep.
    u.newSweep = lastChannel_ < 0 || channel <= lastChannel_;
    lastChannel_ = channel;
}

} // namespace fleet
