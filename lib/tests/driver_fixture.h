// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the driver tests of both forms: a fresh simulated board per test
// and a compact rendering of the bus trace, so that an expected sequence of
// frames and waits reads like the data sheet's timing diagram:
//
//   RST1 ms200 RST0 ms200 RST1 [10 00 us10 FF] [50 03 04 08 00 82] ms100
//
// [..] is one chip-select frame with the bytes sent (and waits between
// them, always in microseconds); msN / usN are bcm2835_delay /
// bcm2835_delayMicroseconds outside a frame; RSTn is a write of PIN_RESET.
// Pin reads are left out.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ADS1256.h"
#include "backdoor.h"

inline std::string hex2(unsigned v)
{
    char b[4];
    snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

inline std::string renderFrame(const sim::Frame& f)
{
    std::string s = "[";
    size_t w = 0;
    for (size_t i = 0; i <= f.tx.size(); i++) {
        for (; w < f.waitsUs.size() && f.waitsUs[w].first == i; w++)
            s += (s.size() > 1 ? " us" : "us") + std::to_string(f.waitsUs[w].second);
        if (i < f.tx.size())
            s += (s.size() > 1 ? " " : "") + hex2(f.tx[i]);
    }
    return s + "]";
}

inline std::string bus()
{
    std::string s;
    auto add = [&](const std::string& piece) { s += (s.empty() ? "" : " ") + piece; };
    for (const auto& e : sim::events()) {
        switch (e.kind) {
        case sim::Event::Kind::Frame:
            add(renderFrame(e.frame));
            break;
        case sim::Event::Kind::Wait:
            add((e.millis ? "ms" : "us") + std::to_string(e.amount));
            break;
        case sim::Event::Kind::PinWrite:
            if (e.pin == PIN_RESET)
                add("RST" + std::to_string(e.level ? 1 : 0));
            break;
        default:
            break;
        }
    }
    return s;
}

// A converter on a started board, as a program has it after DEV_ModuleInit.
class Driver : public ::testing::Test {
protected:
    void SetUp() override { startBoard(sim::benchConfig()); }

    void startBoard(sim::Config config)
    {
        config.time = sim::TimeMode::Virtual;
        sim::start(config);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(DEV_ModuleInit(), 0);
        ::testing::internal::GetCapturedStdout();
        sim::clearTrace();
    }

    // Runs f and returns what it printed on stdout.
    template <typename F> std::string printed(F f)
    {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        f();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    void TearDown() override
    {
        for (const auto& b : sim::breaches())
            ADD_FAILURE() << "protocol breach: " << b.kind << ": " << b.detail;
    }
};
