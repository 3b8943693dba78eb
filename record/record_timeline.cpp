// SPDX-License-Identifier: GPL-3.0-or-later
#include "record_timeline.h"

#include <algorithm>
#include <cmath>

namespace rec {

namespace {
// Once the converter's own period is known: 1 ppm for the clocks wandering.
constexpr double kWander = 1e-6;
// Periods between two narrow brackets before the converter's own period is
// used.
constexpr uint64_t kLearnAfter = 1000;
} // namespace

Timeline::Timeline(double periodNs)
    : period_(periodNs), nominal_(periodNs), periodErr_(periodNs * kCrystalTolerance)
{}

void Timeline::restart(Bracket b)
{
    counting_ = true;
    last_ = b;
    refMid_.reset();
    sinceRef_ = 0;
    learn(0);
}

Timeline::Periods Timeline::periods(Bracket b) const
{
    // n periods of p +- err on: last.after + n (p - err) < update of b, and
    // b.after < last.by + n (p + err); in the open intervals, for the updates
    // lie strictly after each bracket's start.
    const double err = periodErr_ + period_ * kWander;
    const double shortP = period_ - err, longP = period_ + err;
    Periods r;
    const double from = ((double)b.after - (double)last_.by) / longP;
    const double to = ((double)b.by - (double)last_.after) / shortP;
    // A new fall of DRDY is a new update: at least one period on.
    r.least = (uint64_t)std::max(1.0, std::floor(from) + 1);
    r.most = to <= 1 ? 0 : (uint64_t)(std::ceil(to) - 1);
    const double mid =
        ((double)b.after + (double)b.by - (double)last_.after - (double)last_.by) / 2 / period_;
    r.nearest = std::clamp((uint64_t)std::max(1.0, std::round(mid)), r.least, std::max(r.least, r.most));
    return r;
}

void Timeline::count(Bracket b, uint64_t n, bool exact)
{
    if (exact) {
        // The update lies n periods after the one counted last, too: within
        // that bracket carried on, where it is narrower.
        const double err = periodErr_ + period_ * kWander;
        const double lo = std::max((double)b.after, (double)last_.after + (double)n * (period_ - err));
        const double hi = std::min((double)b.by, (double)last_.by + (double)n * (period_ + err));
        if (lo < hi)
            b = {(int64_t)std::floor(lo), (int64_t)std::ceil(hi)};
    }
    last_ = b;
    if (!exact) {
        // A count not proven: the period is not learnt across it.
        refMid_.reset();
        sinceRef_ = 0;
    }
    learn(n);
}

int64_t Timeline::nextFrom() const
{
    return last_.after + (int64_t)shortest();
}

void Timeline::learn(uint64_t periods)
{
    const double width = (double)last_.width();
    const double mid = ((double)last_.after + (double)last_.by) / 2;
    if (refMid_)
        sinceRef_ += periods;
    if (width > nominal_ / 4)
        return;
    if (!refMid_) {
        refMid_ = mid;
        refWidth_ = width;
        sinceRef_ = 0;
        return;
    }
    if (sinceRef_ < kLearnAfter)
        return;
    // Each update lies within its bracket: the middles are off by at most
    // half the widths.
    const double err = (refWidth_ + width) / 2 / (double)sinceRef_;
    // A later measure replaces an earlier only where it is closer.
    if (err < periodErr_) {
        period_ = (mid - *refMid_) / (double)sinceRef_;
        periodErr_ = err;
    }
}

} // namespace rec
