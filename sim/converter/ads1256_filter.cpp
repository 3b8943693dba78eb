// SPDX-License-Identifier: GPL-3.0-or-later
#include "ads1256_filter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ads1256_constants.h"

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr unsigned kTaps = k::kSinc5Taps; // 316
constexpr unsigned kDec = k::kDecimation; // 64

// Sample times are sums of doubles some 1e8 ns large, a few units of the
// last place off: a sample this close to a segment's start is on it (the
// restart's own sample is the first of the new segment, never a zero).
constexpr double kSlackNs = 1e-3;

double ts()
{
    return k::kModClocks * k::kTclkNs;
}

// sin(m x) / sin(x), with its limit where sin(x) is 0.
double dirichlet(double m, double x)
{
    double s = std::sin(x);
    if (std::fabs(s) < 1e-12)
        return m * std::cos(m * x) / std::cos(x);
    return std::sin(m * x) / s;
}

// The sinc5's weights: a box of 64 convolved with itself five times, summing
// to 1.
const std::array<double, kTaps>& sinc5Weights()
{
    static const std::array<double, kTaps> w = [] {
        std::array<double, kTaps> out{};
        std::array<double, kTaps> cur{};
        for (unsigned i = 0; i < kDec; ++i)
            cur[i] = 1.0 / kDec;
        unsigned len = kDec;
        for (int stage = 1; stage < 5; ++stage) {
            std::array<double, kTaps> next{};
            for (unsigned i = 0; i < len; ++i)
                for (unsigned j = 0; j < kDec; ++j)
                    next[i + j] += cur[i] / kDec;
            cur = next;
            len += kDec - 1;
        }
        out = cur;
        return out;
    }();
    return w;
}

double pinVolts(const Signal& s, double tNs)
{
    if (s.amplitude == 0)
        return s.offset;
    return s.offset + s.amplitude * std::sin(2 * kPi * s.hz * tNs * 1e-9);
}

double segmentValue(const FilterSegment& g, double tNs)
{
    if (g.gain == 0)
        return 0;
    double p = pinVolts(g.pos, tNs), q = pinVolts(g.neg, tNs);
    if (g.clamp) {
        p = std::clamp(p, g.lo, g.hi);
        q = std::clamp(q, g.lo, g.hi);
    }
    return g.gain * (p - q);
}

// A sine can go through the closed form unless a clamp cuts it.
bool closedForm(const FilterSegment& g)
{
    if (!g.clamp || g.gain == 0)
        return true;
    for (const Signal* s : {&g.pos, &g.neg})
        if (s->amplitude != 0 &&
            (s->offset - std::fabs(s->amplitude) < g.lo || s->offset + std::fabs(s->amplitude) > g.hi))
            return false;
    return true;
}

// One sinc5 result ending at tau, sample by sample.
double sinc5At(const FilterSegment* segs, size_t count, double tau)
{
    const auto& w = sinc5Weights();
    const double t = ts();
    size_t seg = 0;
    double first = tau - (kTaps - 1) * t;
    while (seg + 1 < count && segs[seg + 1].fromNs <= first + kSlackNs)
        ++seg;
    double sum = 0;
    for (unsigned k = 0; k < kTaps; ++k) {
        double at = first + k * t;
        while (seg + 1 < count && segs[seg + 1].fromNs <= at + kSlackNs)
            ++seg;
        sum += w[k] * segmentValue(segs[seg], at);
    }
    return sum;
}

// Sum of the sinc5 results m = a..b (tau_m = tau0 + m x 64 Ts) of one
// segment's signal, in closed form. The constant part: the constant (each
// sinc5 result's weights sum to 1). A sine A sin(w t): each sinc5 result is
// A H5(w) sin(w (tau - 157.5 Ts)), and the sum of sines at equal steps is
// a Dirichlet kernel times the sine at the run's middle.
void runSum(const FilterSegment& g, double tau0, long a, long b, double& constPart, double& sinePart)
{
    const double cnt = (double)(b - a + 1);
    double pc = g.pos.offset, nc = g.neg.offset;
    if (g.clamp) {
        pc = std::clamp(pc, g.lo, g.hi);
        nc = std::clamp(nc, g.lo, g.hi);
    }
    constPart = pc - nc; // the caller weighs it by count / N
    const double t = ts();
    for (int side = 0; side < 2; ++side) {
        const Signal& s = side ? g.neg : g.pos;
        if (s.amplitude == 0)
            continue;
        double w = 2 * kPi * s.hz * 1e-9; // rad per ns
        double h5 = std::pow(dirichlet(kDec, w * t / 2) / kDec, 5);
        double delta = w * kDec * t;
        double mid = tau0 - (kTaps - 1) * t / 2 + (a + b) * kDec * t / 2.0;
        double v = s.amplitude * h5 * dirichlet(cnt, delta / 2) * std::sin(w * mid);
        sinePart += side ? -v : v;
    }
}

} // namespace

double filterSpanNs(unsigned n)
{
    return ((double)kDec * (n - 1) + (kTaps - 1)) * ts();
}

double filterResponse(const FilterSegment* segs, size_t count, unsigned n, double lastNs)
{
    const double t = ts();
    const double step = kDec * t;
    const double tau0 = lastNs - (double)(n - 1) * step;
    const long last = (long)n - 1;

    // In every segment, the sinc5 results whose whole window lies inside it
    // go through the closed form, in one run; the rest (straddling a
    // boundary, or a clamped sine) sample by sample.
    double runs = 0, sum = 0;
    long done = -1; // sinc5 results 0..done are summed
    auto numeric = [&](long upto) {
        for (long m = done + 1; m <= upto; ++m)
            sum += sinc5At(segs, count, tau0 + m * step);
        done = std::max(done, upto);
    };
    for (size_t i = 0; i < count && done < last; ++i) {
        const FilterSegment& g = segs[i];
        double from = i == 0 ? -INFINITY : g.fromNs;
        double to = i + 1 < count ? segs[i + 1].fromNs : INFINITY;
        // m with tau_m - 315 Ts >= from and tau_m < to (each to the slack).
        // Limited to the window before the cast: a segment may lie hours
        // away from it, past what a 32-bit long holds.
        auto index = [&](double x) { return (long)std::clamp(std::ceil(x), -1.0, (double)last + 1); };
        long lo = i == 0 ? 0 : index((from - kSlackNs + (kTaps - 1) * t - tau0) / step);
        long hi = std::isinf(to) ? last : index((to - kSlackNs - tau0) / step) - 1;
        lo = std::max(lo, done + 1);
        hi = std::min(hi, last);
        if (lo > hi || !closedForm(g))
            continue;
        numeric(lo - 1);
        if (g.gain != 0) {
            double c = 0, s = 0;
            runSum(g, tau0, lo, hi, c, s);
            // The constant as (count / N) x value: exactly the value when the
            // whole window lies in one segment.
            runs += g.gain * ((double)(hi - lo + 1) / n * c + s / n);
        }
        done = hi;
    }
    numeric(last);
    return runs + sum / n;
}

} // namespace sim
