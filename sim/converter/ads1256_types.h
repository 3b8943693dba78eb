// SPDX-License-Identifier: GPL-3.0-or-later
// The converter model's own types: what drives its inputs and which of its
// ratings corrupt data when broken.
#ifndef ADS1256_TYPES_H
#define ADS1256_TYPES_H

#include <cstdint>

namespace sim {

// V(t) = offset + amplitude * sin(2 * pi * hz * t), t in seconds since the
// board started; a plain voltage has amplitude 0.
struct Signal {
    double offset = 0, amplitude = 0, hz = 0;
};

// Index of AINCOM among the inputs (0..7 = AIN0..AIN7).
constexpr int kAincom = 8;

// Breaches of the converter's ratings that corrupt data as the part would.
// Off, each is only reported (a breach or a note).
struct Strict {
    bool sclk = false;      // SCLK above 1.92 MHz: bit errors on DOUT
    bool t6 = false;        // data clocked before t6: garbage
    bool collision = false; // a read meeting a data update: old and new bytes mixed
    bool range = false;     // an input outside the buffer's range: the buffer saturates
    // A read made while DRDY was high as the program last saw it, or of a
    // result already read out: a breach (off: both only counted).
    bool drdy = false;
    uint64_t seed = 0x5ca1ab1e;
};

} // namespace sim

#endif
