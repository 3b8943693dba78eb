// SPDX-License-Identifier: GPL-3.0-or-later
// The ADS1256's digital filter: a sinc5 filter of decimation 64 on the
// modulator's samples (every 4 master clocks), then the mean of the last N of
// its results. For the inputs the simulated board offers (constants and
// sines) the response has a closed form, so a result costs a few sines
// whatever N is; only the few sinc5 results that straddle a change of the
// modulator's input (a MUX or PGA write, the restart of the filter) are
// summed sample by sample.
#ifndef ADS1256_FILTER_H
#define ADS1256_FILTER_H

#include <cstddef>

#include "ads1256_types.h"

namespace sim {

// A stretch of time from `fromNs` (until the next segment's) over which the
// modulator sees gain x (V(pos) - V(neg)). gain 0: the filter holds zeros
// (before a restart). With `clamp`, each pin's voltage is limited to
// [lo, hi] first (an input buffer driven out of its range).
struct FilterSegment {
    double fromNs = 0;
    Signal pos, neg;
    int gain = 0;
    bool clamp = false;
    double lo = 0, hi = 0;
};

// The filter's output (in volts at the modulator, gain x volts) for a result
// whose last modulator sample is at `lastNs`, with `n` averaged sinc5
// results. `segs` in order of time; the first one reaches back to the
// beginning of time.
double filterResponse(const FilterSegment* segs, size_t count, unsigned n, double lastNs);

// The span of a result's window from its first to its last sample.
double filterSpanNs(unsigned n);

} // namespace sim

#endif
