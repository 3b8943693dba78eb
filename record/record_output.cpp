// SPDX-License-Identifier: GPL-3.0-or-later
#include "record_output.h"

#include <time.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstring>

#include "LOG_Block.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the binary form is little-endian as written");

namespace rec {

namespace {

// One block: a second of the fastest recording (30,000 rows of about 30
// bytes, or 4,374 readings of eight inputs) fits with room to spare. Static:
// nothing is allocated while recording.
constexpr size_t kBlockBytes = 4u << 20;
// The longest CSV row: a 20-digit sweep, a time, and eight values of at most
// 24 characters each, with commas and the line end.
constexpr size_t kRowMax = 20 + 1 + 24 + 8 * (1 + 24) + 1;
std::array<char, kBlockBytes> block;

constexpr double kVref = 2.5;
constexpr double kFullScaleCode = 8388607.0; // 2^23 - 1

} // namespace

double volts(int32_t code, int gain)
{
    return (double)code * (2.0 * kVref) / (gain * kFullScaleCode);
}

Output::Output(const Settings &settings, std::string path) : s_(settings), path_(std::move(path)) {}

bool Output::room(size_t bytes) const
{
    return used_ + bytes <= block.size();
}

void Output::put(const void *bytes, size_t len)
{
    std::memcpy(block.data() + used_, bytes, len);
    used_ += len;
}

void Output::begin(int64_t startUnixNs)
{
    if (s_.format == Format::Binary) {
        struct {
            char magic[8];
            uint32_t version, inputs;
            double rate, voltsPerCode;
            uint32_t gain, flags;
            uint8_t mux[8];
            int64_t start;
            uint8_t zero[8];
        } h{};
        static_assert(sizeof h == 64, "the header is 64 bytes");
        std::memcpy(h.magic, "ADS1256R", 8);
        h.version = 1;
        h.inputs = (uint32_t)s_.inputs.size();
        h.rate = s_.rate.sps;
        h.voltsPerCode = volts(1, s_.gain);
        h.gain = (uint32_t)s_.gain;
        h.flags = (s_.buffer ? 1u : 0u) | (s_.calibration ? 2u : 0u);
        for (size_t i = 0; i < s_.inputs.size(); ++i)
            h.mux[i] = s_.inputs[i].mux();
        h.start = startUnixNs;
        put(&h, sizeof h);
        return;
    }
    char when[32];
    const time_t secs = (time_t)(startUnixNs / 1000000000);
    struct tm utc;
    gmtime_r(&secs, &utc);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string head = std::string("# ad_record ") + kVersion + "\n# start " + when + "\n# " + describe(s_) +
                       "\nsweep,time_s";
    for (const Input &in : s_.inputs)
        head += "," + in.name() + "_V";
    head += "\n";
    put(head.data(), head.size());
}

void Output::sweep(uint64_t number, int64_t sinceStartNs, const int32_t *codes)
{
    const size_t n = s_.inputs.size();
    if (s_.format == Format::Binary) {
        put(&sinceStartNs, sizeof sinceStartNs);
        put(codes, n * sizeof *codes);
        return;
    }
    char *p = block.data() + used_;
    char *const end = block.data() + block.size();
    p = std::to_chars(p, end, number).ptr;
    *p++ = ',';
    p = std::to_chars(p, end, (double)sinceStartNs / 1e9, std::chars_format::fixed, 6).ptr;
    for (size_t i = 0; i < n; ++i) {
        *p++ = ',';
        p = std::to_chars(p, end, volts(codes[i], s_.gain)).ptr;
    }
    *p++ = '\n';
    used_ = (size_t)(p - block.data());
}

int Output::gap(uint64_t number, uint64_t lost, int64_t sinceStartNs, double periodNs)
{
    if (s_.format == Format::Binary) {
        std::array<int32_t, 8> none;
        none.fill(INT32_MIN);
        for (uint64_t k = 0; k < lost; ++k) {
            // A long gap may take more than a block.
            if (!room(2 * kRowMax + 64))
                if (int err = flush(lastFlushNs_))
                    return err;
            sweep(number - lost + k, sinceStartNs + (int64_t)(periodNs * (double)k), none.data());
        }
        return 0;
    }
    const std::string line =
        "# lost " + std::to_string(lost) + " conversions before sweep " + std::to_string(number) + "\n";
    put(line.data(), line.size());
    return 0;
}

bool Output::due(int64_t sinceStartNs) const
{
    return sinceStartNs - lastFlushNs_ >= kFlushIntervalNs || !room(2 * kRowMax + 64);
}

int Output::flush(int64_t sinceStartNs)
{
    lastFlushNs_ = sinceStartNs;
    if (used_ == 0)
        return 0;
    // A binary file is no text: its last byte says nothing about a cut line.
    const int err = LOG_AppendWhole(path_.c_str(), block.data(), used_, s_.format == Format::Csv);
    used_ = 0;
    return err;
}

} // namespace rec
