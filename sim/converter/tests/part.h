// SPDX-License-Identifier: GPL-3.0-or-later
// The converter model on its own, driven at chosen times: the fixture of its
// tests, and the data sheet's filter and transfer function written out apart
// from the model, so that a fault in the model's own shows against them.
#ifndef CONVERTER_TESTS_PART_H
#define CONVERTER_TESTS_PART_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "ads1256_model.h"
#include "ads1256_types.h"

namespace parttest {

constexpr double kTclk = 1e9 / 7.68e6;

// The ideal transfer function: code = PGA x Vin x (2^23 - 1) / (2 VREF),
// VREF = 2.5 V, clipped to the 24-bit range.
inline int32_t idealCode(double volts, int pga)
{
    const double full = 8388607.0;
    double c = std::round(volts * pga * full / 5.0);
    if (c > full)
        return 8388607;
    if (c < -8388608.0)
        return -8388608;
    return (int32_t)c;
}

// The model driven directly: every byte 2048 ns (3.9 MHz), chip select moves
// 100 ns before and after a frame, and `t` is where the bus has got to.
struct Part {
    sim::Ads1256Model m{0};
    uint64_t t = 1000;
    static constexpr uint64_t kByte = 2048;

    void in(int index, double volts) { m.setInput(index, sim::Signal{volts, 0, 0}); }

    // gapUs: the wait after the first byte (t6 for RDATA and RREG).
    std::vector<uint8_t> frame(const std::vector<uint8_t>& tx, double gapUs = 0)
    {
        std::vector<uint8_t> rx;
        m.chipSelect(false, t);
        t += 100;
        for (size_t i = 0; i < tx.size(); ++i) {
            rx.push_back(m.transfer(tx[i], t, t + kByte));
            t += kByte;
            if (i == 0)
                t += (uint64_t)(gapUs * 1000);
        }
        m.chipSelect(true, t);
        t += 100;
        return rx;
    }
    void wreg(uint8_t addr, std::vector<uint8_t> data)
    {
        std::vector<uint8_t> tx{(uint8_t)(0x50 | addr), (uint8_t)(data.size() - 1)};
        tx.insert(tx.end(), data.begin(), data.end());
        frame(tx);
    }
    static int32_t decode(const std::vector<uint8_t>& rx, size_t from = 1)
    {
        uint32_t raw = ((uint32_t)rx[from] << 16) | ((uint32_t)rx[from + 1] << 8) | rx[from + 2];
        return (int32_t)(raw << 8) >> 8;
    }
    int32_t rdata() { return decode(frame({0x01, 0xFF, 0xFF, 0xFF}, 10)); }
    // SYNC, then WAKEUP whose first clock is at the returned time.
    uint64_t syncWakeup()
    {
        frame({0xFC});
        t += 4000;
        uint64_t wake = t + 100;
        frame({0x00});
        return wake;
    }
    // Moves on to the moment DRDY falls.
    uint64_t untilLow()
    {
        while (m.drdy(t)) {
            auto next = m.nextDrdyChange(t);
            if (!next) {
                ADD_FAILURE() << "DRDY never falls";
                return t;
            }
            t = std::max(t + 1, *next);
        }
        return t;
    }
    uint32_t word(int addr) const
    {
        auto& mm = const_cast<sim::Ads1256Model&>(m);
        return mm.reg(addr, t) | (mm.reg(addr + 1, t) << 8) | ((uint32_t)mm.reg(addr + 2, t) << 16);
    }
};

// The data sheet's filter written out literally: the input sampled every 4
// master clocks from `firstNs`, five boxes of 64 convolved (the sinc5), the
// result every 64 samples, and the mean of N of those.
inline double referenceFilter(const std::function<double(double)>& volts, double firstNs, unsigned n)
{
    std::vector<double> w(64, 1.0 / 64);
    for (int stage = 1; stage < 5; ++stage) {
        std::vector<double> next(w.size() + 63, 0.0);
        for (size_t i = 0; i < w.size(); ++i)
            for (int j = 0; j < 64; ++j)
                next[i + j] += w[i] / 64;
        w = next;
    }
    const double ts = 4 * kTclk;
    double sum = 0;
    for (unsigned m = 0; m < n; ++m)
        for (size_t k = 0; k < w.size(); ++k)
            sum += w[k] * volts(firstNs + (64.0 * m + k) * ts);
    return sum / n;
}

} // namespace parttest

#endif
