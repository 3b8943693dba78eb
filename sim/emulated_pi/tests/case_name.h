// SPDX-License-Identifier: GPL-3.0-or-later
// The name of an instruction table's case in the test list.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// Its place in the table, then the instruction's text with every run of
// other characters one underscore.
template <typename T> std::string caseName(const testing::TestParamInfo<T>& i)
{
    std::string name = std::to_string(i.index);
    bool gap = true;
    for (const char* t = i.param.text; *t; ++t) {
        if (std::isalnum((unsigned char)*t)) {
            if (gap)
                name += '_';
            name += *t;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}
