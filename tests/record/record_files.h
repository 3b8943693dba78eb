// SPDX-License-Identifier: GPL-3.0-or-later
// What ad_record's process tests share: the converter's code for an input
// and the code back from the volts ad_record wrote, its CSV file read back,
// and the skip where the build's ad_record cannot start its threads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace recordfiles {

// The converter's code for an input voltage at a gain (5 V reference, the
// two clip values), and the code of the volts ad_record wrote.
inline int32_t codeFor(double volts, int gain = 1)
{
    double c = std::round(volts * gain * 8388607.0 / 5.0);
    return (int32_t)std::max(-8388608.0, std::min(8388607.0, c));
}
inline int32_t codeOf(double written, int gain = 1)
{
    return (int32_t)std::lround(written * gain * 8388607.0 / 5.0);
}

// A CSV recording: its comment lines, its column line, its rows as numbers,
// and the conversions its gap lines say were lost.
struct Csv {
    std::vector<std::string> comments, header;
    std::vector<std::vector<double>> rows; // sweep, time, values...
    uint64_t marked = 0;
};

inline Csv parseCsv(const std::string& text)
{
    Csv csv;
    for (const std::string& line : testsupport::lines(text)) {
        if (line.rfind("#", 0) == 0) {
            csv.comments.push_back(line);
            unsigned long long n, before;
            if (sscanf(line.c_str(), "# lost %llu conversions before sweep %llu", &n, &before) == 2)
                csv.marked += n;
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ','))
            cells.push_back(cell);
        if (csv.header.empty()) {
            csv.header = cells;
            continue;
        }
        std::vector<double> row;
        for (const std::string& c : cells)
            row.push_back(std::stod(c));
        csv.rows.push_back(row);
    }
    return csv;
}

// ad_record writes its file from a thread of its own: where the build's
// program cannot start one (an old qemu-user), every test skips with why.
class ThreadsRun : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::string why = testsupport::threadsCannotRun(testsupport::program("ad_record"));
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};
inline ::testing::Environment* const kThreadsRun = ::testing::AddGlobalTestEnvironment(new ThreadsRun);

} // namespace recordfiles
