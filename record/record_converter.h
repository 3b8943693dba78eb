// SPDX-License-Identifier: GPL-3.0-or-later
// The ADS1256 driven at its own limits, over the board seam (the bcm2835
// functions, whichever board provides them):
//
//  - one input: read data continuously (RDATAC). After each DRDY fall the
//    24 bits are clocked out with no command at all, so nothing but the
//    result itself goes over the wire, and every conversion is read once;
//  - several inputs: the data sheet's cycling procedure. When DRDY falls,
//    the MUX write for the next input, SYNC and WAKEUP start its conversion
//    at once, and the result that has just finished is read afterwards, while
//    the next one settles: one reading per settling time, none thrown away.
//
// Chip select stays low for a whole frame, and each stretch of bytes between
// two waits goes out in one transfer.
#pragma once

#include <csignal>
#include <cstdint>

#include "record_options.h"

namespace rec {

// Time on the host's monotonic clock, in nanoseconds.
int64_t nowNs();

class Converter {
public:
    Converter(const Settings& settings, const volatile std::sig_atomic_t& stop);

    enum class Start { Ready, NotFound, Stopped };
    // Reset, identity ("ID Read success \r" or "ID Read failed \r" on
    // standard output, as the other programs say it), configuration and, if
    // asked for, self-calibration. Afterwards the converter delivers.
    Start start();

    // One sweep: a code per input, in the settings' order. `lost` is the
    // number of conversions that were replaced before the host could read
    // them (one input only; cycling cannot lose one). `atNs` is when its
    // last result was seen ready. False when a stop was asked for while
    // waiting: no sweep then.
    bool sweep(int32_t* codes, uint64_t& lost, int64_t& atNs);

    // Leaves continuous read; the converter goes on converting.
    void finish();

    size_t inputs() const { return inputs_; }
    // One conversion period at the data rate.
    double periodNs() const { return 1e9 / rate_; }

private:
    // How long a wait for DRDY low goes on: until a stop is asked for
    // (saying "Time Out" after each round of its limit), or one round only
    // (with or without saying so).
    enum class Wait { UntilStop, Once, OnceQuiet };
    // True once DRDY is low, false when the wait gave up.
    bool waitReady(double limitS, Wait how = Wait::UntilStop);
    void select(bool low);
    void exchange(uint8_t* bytes, uint32_t len);
    static int32_t code(const uint8_t* b);

    const Settings& s_;
    const volatile std::sig_atomic_t& stop_;
    size_t inputs_;
    double rate_;
    bool continuous_ = false;
    size_t next_ = 0;         // cycling: the input whose conversion runs
    int64_t lastReadyNs_ = 0; // continuous: when the last result was seen
};

} // namespace rec
