// SPDX-License-Identifier: GPL-3.0-or-later
// The ADS1256 driven at its own limits, over the board seam (the bcm2835
// functions, whichever board provides them):
//
//  - one input: read data continuously (RDATAC). After each DRDY fall the
//    24 bits are clocked out with no command at all, so nothing but the
//    result itself goes over the wire, and every conversion is read once;
//  - several inputs: the data sheet's cycling procedure, SYNC first. When
//    DRDY falls, SYNC stops the converter (the result that has just
//    finished is held), the MUX write for the next input and WAKEUP start
//    its conversion at once, and the held result is read afterwards, while
//    the next one settles: one reading per settling time, none thrown away.
//
// Every value handed on is the conversion its column names, or none. A
// reading is kept only where its own looks at DRDY prove it clean:
//  - continuous read: DRDY goes high once the 24 bits are out and low only
//    at an update, after which it stays low until a read but for a pulse a
//    period later. A look a pulse after the read ended that finds it high,
//    and ends less than a period less that pulse after the read began,
//    shows no update from the read's start to a pulse past its end (the
//    boards without DRDY's edge events take the look just after the read,
//    see readContinuous); so does a read that ended a pulse before the
//    earliest next update (a period after the last look before it that
//    found DRDY high). Any other read may have straddled an update:
//    dropped, and the next one starts the shift afresh (chip select high,
//    then low);
//  - cycling: the next input's settled result replaces the held one t18
//    after WAKEUP at the earliest: the read must be out before that, or the
//    sweep is dropped.
// Conversions replaced unread are counted between two bracketed updates
// (see record_timeline.h), so that sweep k is conversion k; where the
// brackets cannot prove the count it is said in the summary.
//
// Between results the host sleeps until shortly before the next is due
// (an absolute clock_nanosleep), then looks at DRDY until it falls. On a
// board whose kernel gives DRDY's falls as edge events (the kernel board)
// it sleeps on the next fall instead, and takes the kernel's time stamp as
// the instant the result completed, and the kernel's count of falls as the
// number of results that came.
//
// Chip select stays low for a whole frame, and each stretch of bytes between
// two waits goes out in one transfer.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>

#include "record_options.h"
#include "record_timeline.h"

namespace rec {

// Time on the host's monotonic clock, in nanoseconds.
int64_t nowNs();

// The SPI clock divider that keeps SCLK within the converter's rating
// (fCLKIN / 4 = 1.92 MHz) on a Pi whose core clock is `coreHz`: SPI0 divides
// by an even number.
uint16_t ratedDivider(double coreHz);
// The core clock that feeds SPI0 on this Pi, from its device-tree model
// name or (without one) the peripheral base the library found: the highest
// the model may run at.
double coreClockHz(const char* modelName, uint64_t peripheralBase);

class Converter {
public:
    Converter(const Settings& settings, const volatile std::sig_atomic_t& stop);

    enum class Start { Ready, NotFound, Stopped };
    // SPI clock, reset, identity ("ID Read success \r" or "ID Read failed \r"
    // on standard output, as the other programs say it), configuration, a
    // restart of the conversion and, if asked for, self-calibration.
    // Afterwards the converter delivers.
    Start start();

    // One sweep: a code per input, in the settings' order. `lost` is the
    // number of sweeps before it that could not be recorded (conversions
    // replaced unread, readings dropped as doubtful). `atNs` is when its last
    // result was seen ready. False when a stop was asked for while waiting:
    // no sweep then.
    bool sweep(int32_t* codes, uint64_t& lost, int64_t& atNs);

    // Leaves continuous read; the converter goes on converting.
    void finish();

    size_t inputs() const { return inputs_; }
    // One conversion period at the data rate.
    double periodNs() const { return 1e9 / rate_; }
    // SPI clock in use, in Hz (0 when the board sets it itself).
    double sclkHz() const { return sclkHz_; }

    // What the reading saw, for the summary.
    struct Counts {
        uint64_t replaced = 0;      // conversions replaced unread
        uint64_t dropped = 0;       // readings dropped as doubtful
        uint64_t timeOuts = 0;      // waits for a result that did not come in time
        uint64_t outside = 0;       // continuous read: conversions before sweep 0 or after the last
        uint64_t unproven = 0;      // continuous read: counts the looks at DRDY could not prove
        uint64_t outsideSpread = 0; // ... how far the conversions before sweep 0 or after the last may be off
    };
    const Counts& counts() const { return counts_; }

private:
    // How long a wait for DRDY low goes on: until a stop is asked for
    // (saying "Time Out" after each round of its limit), or one round only
    // (with or without saying so).
    enum class Wait { UntilStop, Once, OnceQuiet };
    struct Sighting {
        int64_t at = 0;                // DRDY seen low: after the look
        int64_t lowFrom = 0;           // ... the start of that look
        std::optional<int64_t> highAt; // the start of the last look before it that found DRDY high
        bool quiet = false;            // continuous read: no update while one was due ...
        bool first = false;            // ... and the update seen is the first since the last read that ended
        // From DRDY's edge events: the results that came since the last
        // sighting, this one included (more than 1: some were replaced
        // unread). `at` and `lowFrom` are then the instant DRDY fell,
        // `highAt` just before it.
        std::optional<uint64_t> falls;
    };
    // True once DRDY is low, false when the wait gave up. Sleeps until
    // `dueNs` less the wake-up margin, looks no earlier than `notBeforeNs`.
    bool waitReady(double limitS, Wait how = Wait::UntilStop, Sighting* seen = nullptr, int64_t dueNs = 0,
                   int64_t notBeforeNs = 0);
    // waitReady on DRDY's edge events: a fall the last sighting has not
    // reported, with DRDY still low after it.
    bool waitFall(double limitS, Wait how, Sighting* seen, int64_t dueNs);
    // A round of a wait's limit gone by at `now`: counted and said as
    // "Time Out" (unless quiet); false when the wait gives up there, else
    // the next round's deadline set.
    bool goesOn(int64_t now, double limitS, Wait how, int64_t& deadline);
    void sleepUntil(int64_t t);
    void select(bool low);
    void exchange(uint8_t* bytes, uint32_t len);
    static int32_t code(const uint8_t* b);
    void chooseClock();
    bool readContinuous(int32_t* codes, uint64_t& lost, int64_t& atNs);
    bool readCycled(int32_t* codes, uint64_t& lost, int64_t& atNs);
    // Continuous read: which conversion a result held since `by` is, seen as
    // `seen`. True where it is counted, `between` the conversions since the
    // one counted last; false where it cannot be (no bracket, or one too
    // wide to prove the count).
    bool place(const Sighting& seen, int64_t by, uint64_t& between);
    bool placeAt(const Sighting& seen, Timeline::Bracket b, std::optional<uint64_t> falls, uint64_t& between);
    // A count the looks at DRDY could not prove; `spread`: the most it may be
    // off, where it lies outside the recording.
    void unproven(uint64_t spread);

    const Settings& s_;
    const volatile std::sig_atomic_t& stop_;
    size_t inputs_;
    double rate_;
    int64_t settleNs_; // t18 at the data rate
    double sclkHz_ = 0;
    bool continuous_ = false;
    Counts counts_;
    // DRDY's edge events, where the board has them: the kernel's count of
    // falls at the last one a sighting reported, and whether the count
    // since then is still the kernel's.
    bool edges_ = false;
    uint64_t falls_ = 0;
    bool fallsKnown_ = false;
    bool reported_ = false; // a sighting reported a fall
    // Continuous read.
    Timeline timeline_;
    bool first_ = false;   // the first result is held since RDATAC ...
    Sighting firstSeen_;   // ... seen then
    bool started_ = false; // sweep 0 was read: results missed from then on are lost
    bool ending_ = false;  // finish(): what is counted lies after the last sweep
    int64_t wholeAt_ = 0;  // the last read proven whole ended (or RDATAC was sent)
    bool inStep_ = false;  // the last read was proven clean: the next result shifts out from its first bit
    uint64_t drops_ = 0;   // reads since the conversion counted last, none of them counted
    // Edge events: the falls since the conversion counted last, while no
    // read since may have met an update (which can hide a fall).
    std::optional<uint64_t> fallsSince_;
    struct Look {
        int64_t from, to;
    };
    std::optional<Look> afterRead_; // the look just after the last read, where it found DRDY high
    // Cycling.
    size_t next_ = 0;   // the input whose conversion runs
    int64_t dueNs_ = 0; // when its settled result is due
};

} // namespace rec
