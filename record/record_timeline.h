// SPDX-License-Identifier: GPL-3.0-or-later
// Which conversion a result is, from when DRDY was seen fall.
//
// In continuous conversion the ADS1256 completes a result every data period
// on its own clock, read or not; an unread result is replaced by the next
// (DRDY pulses high for 16 tCLK just before). The host never sees the
// updates themselves, only DRDY's level when it looks. A look that found
// DRDY high, then one that found it low, bracket an update: it came after
// the start of the high look and by the end of the low one. Two such
// brackets say how many periods lie between their updates: every whole
// number that fits both brackets and the period the converter may run at.
// When one number fits, the conversions in between are counted exactly;
// when several do (a bracket too wide, a gap too long for what the period
// is known to), the count is not proven, and the caller says so.
//
// What is carried from one bracket to the next: the update counted last,
// within its own bracket and the one before it carried on by the periods
// counted (where a count was proven), and the converter's period: the
// nominal one until narrow brackets a thousand periods apart or more give
// the converter's own (its crystal against the host's clock). A count not
// proven carries nothing on.
#pragma once

#include <cstdint>
#include <optional>

namespace rec {

class Timeline {
public:
    // The DRDY pulse before an update (16 tCLK at 7.68 MHz, 2.1 us) with
    // room for the time a look at DRDY takes: a read that is to meet no
    // update ends this long before the earliest one.
    static constexpr int64_t kPulseNs = 4000;

    // An update of the output register: after `after`, by `by` (host
    // monotonic clock, ns).
    struct Bracket {
        int64_t after = 0, by = 0;
        int64_t width() const { return by - after; }
    };
    // The whole numbers of periods from the update counted last to another:
    // `least` to `most`, and the one nearest to the brackets' middles.
    // least > most: none fits (the converter was restarted by something
    // else, or its clock is off the tolerance).
    struct Periods {
        uint64_t least = 0, most = 0, nearest = 0;
        bool exact() const { return least == most; }
    };

    explicit Timeline(double periodNs);

    // The count starts at this update (conversion 0 from here on).
    void restart(Bracket b);
    bool counting() const { return counting_; }
    Periods periods(Bracket b) const;
    // The update in `b` is `n` periods after the one counted last (`exact`:
    // the only number that fits): it is the one counted last from now on,
    // within `b` and, where exact, the last bracket carried on.
    void count(Bracket b, uint64_t n, bool exact);

    // The earliest moment the update after the one counted last may come.
    int64_t nextFrom() const;
    // The shortest and longest the converter's period may be, as far as the
    // nominal one is known: the crystal's tolerance.
    double shortest() const { return nominal_ * (1 - kCrystalTolerance); }
    double longest() const { return nominal_ * (1 + kCrystalTolerance); }
    double periodNs() const { return period_; }
    const Bracket& last() const { return last_; }

    // How far the converter's crystal may be off the host's clock before its
    // own period is known: 100 ppm.
    static constexpr double kCrystalTolerance = 1e-4;

private:
    void learn(uint64_t periods);

    double period_;
    const double nominal_;
    double periodErr_; // what the period may be off, in ns
    bool counting_ = false;
    Bracket last_;
    // The period from narrow brackets: the first such since the count was
    // last proven, and the periods counted since.
    std::optional<double> refMid_;
    double refWidth_ = 0;
    uint64_t sinceRef_ = 0;
};

} // namespace rec
