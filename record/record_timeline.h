// SPDX-License-Identifier: GPL-3.0-or-later
// Which conversion a result is, from when DRDY was seen.
//
// In continuous conversion the ADS1256 completes a result every data period
// on its own clock, read or not; an unread result is replaced by the next
// (DRDY pulses high for 16 tCLK just before). The host never sees the
// completions themselves, only DRDY's level when it looks: a result read at
// `at` completed within one period before `at`, and after the last look that
// found DRDY high. The completion time of the last result read is kept as an
// interval [lo, hi] on the host's clock; each new sighting says how many
// periods on the next one lies, so that the conversions in between, replaced
// unread, are counted exactly, not estimated from a rounded time difference.
//
// The period is the nominal one until enough tightly seen results give the
// converter's own (its crystal against the host's clock); the interval
// widens by what that can still be off over a long gap.
#pragma once

#include <cstdint>
#include <optional>

namespace rec {

class Timeline {
public:
    // The DRDY pulse before a replacement (16 tCLK at 7.68 MHz, 2.1 us) with
    // room for the time a look at DRDY takes.
    static constexpr int64_t kPulseNs = 4000;

    explicit Timeline(double periodNs);

    // The first result: completed within [lo, hi].
    void anchor(int64_t lo, int64_t hi);

    // A result seen ready at `at`. `highAt`: the last look since the previous
    // read that found DRDY high, if any; `quiet`: DRDY stayed high past the
    // next completion (the converter made none meanwhile: the count starts
    // afresh). Returns how many periods the latest result at `at` lies after
    // the previous one: 1 when none was replaced unread.
    //
    // Where `at` lies so close to a completion that it cannot be told whether
    // that one had come, it is taken as come and hi() lies after `at`: a read
    // begun after hi() gets that result (or a later one, which a read ending
    // by replaceFrom() cannot meet); one begun earlier may get the one before.
    uint64_t advance(int64_t at, std::optional<int64_t> highAt, bool quiet);

    // The earliest moment the result last seen may be
    // replaced: a read that has not ended by then may have met the update.
    int64_t replaceFrom() const { return (int64_t)((double)lo_ + period_) - kPulseNs; }
    // The earliest moment the next result may be ready.
    int64_t nextFrom() const { return (int64_t)((double)lo_ + period_); }
    int64_t latestNext() const { return (int64_t)((double)hi_ + period_); }
    // Whether DRDY, seen high at every look from `runStart` to `high` (no
    // more than a quarter period apart), shows a converter that made no
    // result when one was due.
    bool quiet(int64_t runStart, int64_t high) const;

    double periodNs() const { return period_; }
    int64_t lo() const { return lo_; }
    int64_t hi() const { return hi_; }

private:
    void learn(uint64_t periods);

    double period_;
    const double nominal_;
    int64_t lo_ = 0, hi_ = 0;
    // The period from results seen tightly: the first such, and the
    // periods counted since.
    std::optional<double> refMid_;
    double refWidth_ = 0;
    double periodErr_; // what the period may be off, in ns
    uint64_t sinceRef_ = 0;
};

} // namespace rec
