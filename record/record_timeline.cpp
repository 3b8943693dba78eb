// SPDX-License-Identifier: GPL-3.0-or-later
#include "record_timeline.h"

#include <algorithm>
#include <cmath>

namespace rec {

namespace {
// How far the converter's crystal may be off the host's clock before its
// own period is known: 100 ppm. Afterwards what the measurement leaves, and
// 1 ppm for the clocks wandering.
constexpr double kCrystalTolerance = 1e-4;
constexpr double kWander = 1e-6;
// Periods seen before the converter's own period is used.
constexpr uint64_t kLearnAfter = 1000;
} // namespace

Timeline::Timeline(double periodNs)
    : period_(periodNs), nominal_(periodNs), periodErr_(periodNs * kCrystalTolerance)
{}

void Timeline::anchor(int64_t lo, int64_t hi)
{
    lo_ = lo;
    hi_ = hi;
    refMid_.reset();
    sinceRef_ = 0;
    period_ = nominal_;
    periodErr_ = nominal_ * kCrystalTolerance;
    learn(0);
}

bool Timeline::quiet(int64_t runStart, int64_t high) const
{
    // Once the next result must have come, a running converter holds DRDY
    // low but for the short pulses before each later one: DRDY seen high at
    // every look (the caller's looks no more than a quarter period apart)
    // for longer than a pulse and a gap between looks, after that moment,
    // shows a converter that made none.
    const double due = std::max((double)runStart, (double)latestNext() + period_ * 2 * kCrystalTolerance);
    return (double)high - due > (double)kPulseNs + period_ / 4;
}

uint64_t Timeline::advance(int64_t at, std::optional<int64_t> highAt, bool quiet)
{
    const double p = period_;
    // The result read is the latest one: it completed after `at` less one
    // period, and after DRDY was last seen high.
    double from = (double)at - p;
    if (highAt && (double)*highAt > from)
        from = (double)*highAt;
    if (quiet) {
        // No conversion while DRDY stayed high: a new time line, nothing lost.
        anchor((int64_t)from, at);
        return 1;
    }
    const double slack = ((double)at - (double)lo_) / p * (periodErr_ + p * kWander);
    const double lo = (double)lo_ - slack, hi = (double)hi_ + slack;
    // n periods on: lo + n p <= at and hi + n p > from.
    const double most = std::floor(((double)at - lo) / p);
    const double least = std::max(1.0, std::floor((from - hi) / p) + 1);
    if (most < least) {
        // Off the time line (a converter restarted by something else): start
        // afresh rather than guess.
        anchor((int64_t)from, at);
        return 1;
    }
    double n = least;
    if (most > least + 1) // too long unseen to tell: the nearest
        n = std::clamp(std::round(((from + (double)at) - (lo + hi)) / 2 / p), least, most);
    else if (most > least) // seen just before or just after a completion: the later one
        n = most;
    // A single candidate is the latest at `at`, so came before it; of
    // several, the one taken may still be to come.
    double newLo = std::max(lo + n * p, from);
    double newHi = most > least ? hi + n * p : std::min(hi + n * p, (double)at);
    if (newLo > newHi) {
        // The converter's clock ran off what was allowed for: this sighting
        // alone says when the result came.
        newLo = from;
        newHi = (double)at;
    }
    // Outwards to whole nanoseconds.
    lo_ = (int64_t)std::floor(newLo);
    hi_ = (int64_t)std::ceil(newHi);
    learn((uint64_t)n);
    return (uint64_t)n;
}

void Timeline::learn(uint64_t periods)
{
    const double width = (double)(hi_ - lo_);
    const double mid = ((double)lo_ + (double)hi_) / 2;
    if (refMid_)
        sinceRef_ += periods;
    if (width > period_ / 4)
        return;
    if (!refMid_) {
        refMid_ = mid;
        refWidth_ = width;
        sinceRef_ = 0;
        return;
    }
    if (sinceRef_ < kLearnAfter)
        return;
    period_ = (mid - *refMid_) / (double)sinceRef_;
    periodErr_ = (refWidth_ + width) / 2 / (double)sinceRef_;
}

} // namespace rec
