// SPDX-License-Identifier: GPL-3.0-or-later
// What the loggers must print and log for known input voltages, worked out
// from the converter's result code on its own: code = clamp(round(V x PGA x
// (2^23 - 1) / 5 V)), value = code x mV-per-code - offset.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

namespace loggertest {

const std::string kUp = "\33[1A";
const std::string kPrompt = "\r\n Continue calibration (y/n)? \r\n\r\n";
const double kMvPerCodeGain1 = 5000.0 / 8388608.0;
const double kMvPerCodeGain64 = kMvPerCodeGain1 / 64;

inline int32_t resultCode(double volts, int pga)
{
    double code = std::round(volts * pga * 8388607.0 / 5.0);
    return static_cast<int32_t>(std::clamp(code, -8388608.0, 8388607.0));
}

inline std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The voltage across each differential pair (AIN0-1, AIN2-3, AIN4-5, AIN6-7),
// held constant so that every reading of a pair gives the same code.
struct Bench {
    double pair[4];

    std::string setting() const
    {
        std::string s = "ADS1256_SIM_INPUTS=";
        for (int i = 0; i < 4; i++) {
            if (i)
                s += ",";
            s += format("AIN%d=%.9f,AIN%d=0", 2 * i, pair[i], 2 * i + 1);
        }
        return s;
    }
    int32_t code(int ch, int pga) const { return resultCode(pair[ch], pga); }

    // Offset of channel 0: 1000 readings at gain 64, summed in single
    // precision, divided in single precision.
    float offset0() const
    {
        float acum = 0;
        for (int m = 0; m < 1000; m++)
            acum = static_cast<float>(acum + code(0, 64) * kMvPerCodeGain64);
        return acum / 1000;
    }
    double recorded(int ch) const
    {
        return code(ch, 64) * kMvPerCodeGain64 - (ch == 0 ? static_cast<double>(offset0()) : 0.0);
    }

    std::string calibrationLine(int ch, int k, int pga = 1) const
    {
        double perCode = pga == 1 ? kMvPerCodeGain1 : kMvPerCodeGain64;
        return format("%d %f mV    %i\r\n", ch, code(ch, pga) * perCode, k) + kUp;
    }
    std::string recordingLine(int ch, int k) const
    {
        return format(" %d %f mV    %i\r\n", ch, recorded(ch), k) + kUp;
    }
    std::string offsetLine() const { return format(" offset: %f \r\n", static_cast<double>(offset0())); }
    std::string row2(int ch) const { return format("%d,%f", ch, recorded(ch)); }
    std::string row3(int ch, long long row) const { return format("%d,%lld,%f", ch, row, recorded(ch)); }
};

// +12.5 mV, -25 mV (negative), +50 mV, +100 mV (beyond full scale at gain 64).
const Bench kBench{{0.0125, -0.025, 0.05, 0.1}};

// A logger run as the tests make it: on the simulated board in virtual time
// with kBench's inputs, the operator's replies from `input`, in `dir`. Each
// extra "NAME=VALUE" is added, or replaces the setting of that name.
inline testsupport::RunOptions onBench(const std::string& input, const std::string& dir,
                                       const std::vector<std::string>& extra = {})
{
    testsupport::RunOptions o;
    o.env = {"ADS1256_SIM_TIME=virtual", kBench.setting()};
    for (const std::string& e : extra) {
        auto same = std::find_if(o.env.begin(), o.env.end(), [&](const std::string& have) {
            return have.compare(0, have.find('=') + 1, e, 0, e.find('=') + 1) == 0;
        });
        if (same != o.env.end())
            *same = e;
        else
            o.env.push_back(e);
    }
    o.input = input;
    o.workdir = dir;
    o.timeoutSec = 600;
    return o;
}

// The setting that has the simulated board write its report into `dir`.
inline std::string reportInto(const std::string& dir)
{
    return "ADS1256_SIM_REPORT=" + dir + "/report.txt";
}

// Start-up and the channel-count prompt with the echo of the reply.
inline std::string dialogueHead(const std::string& echo)
{
    return testsupport::kConverterStarted + "\r\n Introduce the number of channels to read (1-4):\r\n\r\n " +
           echo + " \r\n Starting calibration mode...\r\n";
}

// `readings` calibration lines for `num` channels, the counter from `k0`.
inline std::string calibrationLines(const Bench& b, int num, int readings, int k0 = 0, int firstCh = 0)
{
    std::string s;
    for (int r = 0; r < readings; r++)
        s += b.calibrationLine((firstCh + r) % num, k0 + r);
    return s;
}

inline std::string recordingSweeps(const Bench& b, int num, int sweeps, int k)
{
    std::string one;
    for (int ch = 0; ch < num; ch++)
        one += b.recordingLine(ch, k);
    std::string s;
    s.reserve(one.size() * sweeps);
    for (int i = 0; i < sweeps; i++)
        s += one;
    return s;
}

// Occurrences of `needle` in the output seen so far, counted incrementally so
// that a predicate over megabytes of live display stays cheap.
struct OutputCounter {
    std::string needle;
    size_t pos = 0, n = 0;
    size_t operator()(const std::string& out)
    {
        for (size_t at; (at = out.find(needle, pos)) != std::string::npos;) {
            n++;
            pos = at + needle.size();
        }
        if (out.size() >= needle.size())
            pos = std::max(pos, out.size() - needle.size() + 1);
        return n;
    }
};

// A log file cut into blocks at its trailer lines.
struct Block {
    std::vector<std::string> rows;
    long long elapsedMs = -1;
};
struct Log {
    std::vector<Block> blocks;
    bool endsWithTrailer = true; // false: rows after the last trailer line
    std::string tail;            // those rows, if any
};

// An interrupted run's blocks: full ones, then the sweeps taken after the
// last of them (if any) as one shorter block. The program runs ahead of the
// test's Ctrl-C, so how many full blocks there are is only known roughly.
inline ::testing::AssertionResult fullBlocksThenShorter(const std::vector<Block>& blocks, size_t fullRows,
                                                        size_t atLeastFull, size_t sweepRows)
{
    if (blocks.size() < atLeastFull)
        return ::testing::AssertionFailure() << blocks.size() << " blocks, expected at least " << atLeastFull;
    for (size_t b = 0; b + 1 < blocks.size(); b++)
        if (blocks[b].rows.size() != fullRows)
            return ::testing::AssertionFailure()
                   << "block " << b << " has " << blocks[b].rows.size() << " rows";
    size_t last = blocks.back().rows.size();
    if (last == 0 || last > fullRows || last % sweepRows != 0)
        return ::testing::AssertionFailure() << "last block has " << last << " rows";
    return ::testing::AssertionSuccess();
}

// Results the converter shifted out in the whole run, from the simulated
// board's report; -1 when the report does not say.
inline long long resultsRead(const std::string& report)
{
    const std::string key = "results read: ";
    size_t at = report.find(key);
    return at == std::string::npos ? -1 : std::stoll(report.substr(at + key.size()));
}

// Readings of calibration mode and of the offset measurement when the
// operator answers "n" at the first prompt.
const long long kReadingsBeforeRecording = 2000;

inline Log parseLog(const std::string& text)
{
    Log log;
    Block current;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            log.endsWithTrailer = false;
            log.tail = text.substr(start);
            return log;
        }
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        if (line.rfind(",,", 0) == 0) {
            current.elapsedMs = std::stoll(line.substr(2));
            log.blocks.push_back(std::move(current));
            current = Block();
        } else {
            current.rows.push_back(std::move(line));
        }
    }
    if (!current.rows.empty()) {
        log.endsWithTrailer = false;
        log.tail = current.rows.back();
    }
    return log;
}

} // namespace loggertest

namespace loggertest {

// Where two texts first differ, with some context: the outputs run to
// megabytes, too long to print whole on a mismatch.
inline std::string firstDifference(const std::string& actual, const std::string& expected, size_t from = 0)
{
    size_t n = std::min(actual.size(), expected.size());
    size_t at = from;
    while (at < n && actual[at] == expected[at])
        at++;
    if (at == expected.size() && actual.size() >= expected.size())
        return "";
    size_t ctx = at > 80 ? at - 80 : 0;
    auto show = [&](const std::string& s) {
        std::string piece = s.substr(ctx, std::min<size_t>(s.size() - std::min(ctx, s.size()), 200));
        std::string printable;
        for (char c : piece) {
            if (c == '\r')
                printable += "\\r";
            else if (c == '\n')
                printable += "\\n";
            else if (c == '\33')
                printable += "\\e";
            else
                printable += c;
        }
        return printable;
    };
    return "differs at byte " + std::to_string(at) + "\n  actual:   " + show(actual) +
           "\n  expected: " + show(expected);
}

} // namespace loggertest
