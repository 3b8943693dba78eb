// SPDX-License-Identifier: GPL-3.0-or-later
#include "ads1256_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ads1256_constants.h"
#include "ads1256_regs.h"
#include "text_out.h"

namespace sim {

using namespace ads; // registers, fields, commands

namespace {

const k::DataRate* findRate(uint8_t code)
{
    for (const auto& r : k::kDataRates)
        if (r.code == code)
            return &r;
    return nullptr;
}

// A breach's detail: a byte in hex with a tail, in a buffer of its own.
struct Hex {
    char buf[48];
    explicit Hex(unsigned v, const char* before = "", const char* after = "")
    {
        BufferOut o(buf, sizeof buf);
        o << before << "0x";
        o.hex2(v & 0xFF) << after;
        o.c_str();
    }
    const char* c_str() const { return buf; }
};

// The data sheet's code is round(V x PGA x (2^23 - 1) / (2 VREF)), half
// away from zero. The filter's weighted sum comes within a few units of the
// last place of that value, on either side: taken to a grid of 2^-16 codes
// first, an input exactly half-way between two codes rounds the same way
// in every slot and after every restart.
double snapToGrid(double code)
{
    const double grid = 65536.0;
    return std::round(code * grid) / grid;
}

uint64_t tclkNs(double clocks)
{
    return (uint64_t)std::llround(clocks * k::kTclkNs);
}

} // namespace

Ads1256Model::Ads1256Model(uint64_t t) : id_(k::kChipId), rng_(k::kNoiseSeed), strictRng_(Strict{}.seed)
{
    powerUpRegisters(false);
    // Powered up long ago: the filter has seen the inputs for ever, a
    // conversion of them completed just now and waits unread, and the next
    // follows one period on.
    connections_.push_back(
        Connection{-INFINITY, regs_[MUX], (uint8_t)fieldGet(kAdconPga, regs_[ADCON]), false});
    fresh_ = unread_ = true;
    pending_ = true;
    resultAt_ = t;
    nextResultNs_ = t + periodNs();
}

void Ads1256Model::setReporters(Reporter breach, Reporter note, void* context)
{
    breach_ = breach;
    note_ = note;
    reportTo_ = context;
}

void Ads1256Model::setInput(int index, Signal signal)
{
    if (index >= 0 && index < (int)inputs_.size())
        inputs_[index] = signal;
}

void Ads1256Model::setNoise(double rmsMicrovolts)
{
    noiseV_ = rmsMicrovolts * 1e-6;
}
void Ads1256Model::setIdentity(unsigned id)
{
    id_ = id & 0x0F;
}
void Ads1256Model::setStatus(uint8_t value)
{
    id_ = (uint8_t)fieldGet(kStatusId, value);
    regs_[STATUS] = (uint8_t)((regs_[STATUS] & ~kStatusWritable) | (value & kStatusWritable));
}
void Ads1256Model::setDrdyStuck(bool stuck)
{
    drdyStuck_ = stuck;
}
void Ads1256Model::setStopAfterResults(std::optional<uint64_t> n, std::optional<uint64_t> forNs)
{
    stopAfter_ = n;
    stopForNs_ = forNs;
}
void Ads1256Model::forceResult(std::optional<int32_t> code)
{
    forced_ = code;
}
void Ads1256Model::setStrict(const Strict& strict)
{
    strict_ = strict;
    strictRng_.seed(strict.seed);
}

void Ads1256Model::breach(const char* kind, const char* detail, uint64_t t)
{
    if (breach_)
        breach_(reportTo_, kind, detail, t);
}

void Ads1256Model::note(const char* kind, const char* detail, uint64_t t)
{
    if (note_)
        note_(reportTo_, kind, detail, t);
}

void Ads1256Model::powerUpRegisters(bool keepClockOut)
{
    uint8_t clk = regs_[ADCON] & kAdconClk.mask;
    regs_[STATUS] = k::kPowerUpStatus & kStatusWritable; // ID and DRDY are not stored
    regs_[MUX] = k::kPowerUpMux;
    regs_[ADCON] = k::kPowerUpAdcon;
    if (keepClockOut)
        regs_[ADCON] = (uint8_t)((regs_[ADCON] & ~kAdconClk.mask) | clk);
    regs_[DRATE] = k::kPowerUpDrate;
    regs_[IO] = k::kPowerUpIo;
    regs_[OFC0] = k::kCalOffset & 0xFF;
    regs_[OFC1] = (k::kCalOffset >> 8) & 0xFF;
    regs_[OFC2] = (k::kCalOffset >> 16) & 0xFF;
    regs_[FSC0] = k::kCalFullScale & 0xFF;
    regs_[FSC1] = (k::kCalFullScale >> 8) & 0xFF;
    regs_[FSC2] = (k::kCalFullScale >> 16) & 0xFF;
}

unsigned Ads1256Model::averaged() const
{
    const k::DataRate* r = findRate(regs_[DRATE]);
    return r ? r->n : 1;
}

uint64_t Ads1256Model::periodNs() const
{
    return tclkNs(256.0 * averaged());
}

uint64_t Ads1256Model::settleNs() const
{
    const k::DataRate* r = findRate(regs_[DRATE]);
    return r ? (uint64_t)std::llround(r->t18Us * 1000.0) : periodNs() + 178000;
}

uint64_t Ads1256Model::calibrationNs(uint8_t command) const
{
    unsigned periods = command == SELFCAL ? k::kSelfCalPeriods : k::kOneStepCalPeriods;
    return settleNs() + periods * periodNs();
}

double Ads1256Model::resultLatencyNs() const
{
    // t18 from the restart to DRDY, of which the window itself takes its span.
    return (double)settleNs() - filterSpanNs(averaged());
}

int32_t Ads1256Model::ofc() const
{
    uint32_t v = regs_[OFC0] | (regs_[OFC1] << 8) | ((uint32_t)regs_[OFC2] << 16);
    return (int32_t)(v << 8) >> 8;
}

uint32_t Ads1256Model::fsc() const
{
    return regs_[FSC0] | (regs_[FSC1] << 8) | ((uint32_t)regs_[FSC2] << 16);
}

bool Ads1256Model::stopped(uint64_t t) const
{
    if (!stopAfter_ || resultsRead_ < *stopAfter_)
        return false;
    return !stopForNs_ || t < stoppedAtNs_ + *stopForNs_;
}

int32_t Ads1256Model::code(double volts, int pga)
{
    const double full = 8388607.0; // 2^23 - 1
    double c = std::round(volts * pga * full / (2.0 * k::kVref));
    if (c > full)
        return 8388607;
    if (c < -8388608.0)
        return -8388608;
    return (int32_t)c;
}

double Ads1256Model::inputVolts(int index, uint64_t t) const
{
    const Signal& s = inputs_[index < 8 ? index : 8];
    if (s.amplitude == 0)
        return s.offset;
    const double pi = 3.14159265358979323846;
    return s.offset + s.amplitude * std::sin(2 * pi * s.hz * (double)t * 1e-9);
}

void Ads1256Model::connect(uint64_t t)
{
    Connection c{(double)t, regs_[MUX], (uint8_t)fieldGet(kAdconPga, regs_[ADCON]),
                 fieldGet(kStatusBufen, regs_[STATUS]) != 0};
    const Connection& last = connections_.back();
    if (c.mux == last.mux && c.pga == last.pga && c.buffer == last.buffer)
        return;
    // Connections older than the longest window (2.5 SPS) are of no use.
    if (connections_.size() >= 64)
        connections_.erase(connections_.begin());
    connections_.push_back(c);
}

void Ads1256Model::clearFilter(uint64_t t)
{
    restartNs_ = t;
    connections_.assign(1, Connection{(double)t, regs_[MUX], (uint8_t)fieldGet(kAdconPga, regs_[ADCON]),
                                      fieldGet(kStatusBufen, regs_[STATUS]) != 0});
}

double Ads1256Model::filtered(double resultNs)
{
    std::array<FilterSegment, 66>& segs = segs_;
    size_t n = 0;
    if (restartNs_)
        segs[n++].gain = 0; // zeros before the restart
    for (const Connection& c : connections_) {
        FilterSegment& g = segs[n++];
        g.fromNs = c.fromNs;
        g.pos = inputs_[std::min((int)fieldGet(kMuxPsel, c.mux), 8)];
        g.neg = inputs_[std::min((int)fieldGet(kMuxNsel, c.mux), 8)];
        g.gain = gain(c.pga);
        g.clamp = strict_.range;
        if (g.clamp) {
            g.lo = c.buffer ? k::kInputMinBufOn : k::kInputMinBufOff;
            g.hi = c.buffer ? k::kInputMaxBufOn : k::kInputMaxBufOff;
        }
    }
    return filterResponse(segs.data(), n, averaged(), resultNs - resultLatencyNs());
}

int32_t Ads1256Model::resultCode(double resultNs, bool noise)
{
    if (forced_)
        return *forced_;
    int pga = gain((uint8_t)fieldGet(kAdconPga, regs_[ADCON]));
    double x = filtered(resultNs);
    if (noise && noiseV_ > 0)
        x += pga * noiseV_ * normal_(rng_);

    // The input buffer's range: outside it the part's result is not valid.
    const Connection& c = connections_.back();
    double lo = c.buffer ? k::kInputMinBufOn : k::kInputMinBufOff;
    double hi = c.buffer ? k::kInputMaxBufOn : k::kInputMaxBufOff;
    for (int pin : {(int)fieldGet(kMuxPsel, c.mux), (int)fieldGet(kMuxNsel, c.mux)}) {
        const Signal& s = inputs_[std::min(pin, 8)];
        double a = std::fabs(s.amplitude);
        if (s.offset - a < lo || s.offset + a > hi) {
            char buf[160];
            BufferOut o(buf, sizeof buf);
            if (pin >= 8)
                o << "AINCOM";
            else
                o << "AIN" << (char)('0' + pin);
            o << " reaches ";
            o.fixed(s.offset - a < lo ? s.offset - a : s.offset + a, 3) << " V, outside the input range ";
            o.fixed(lo, 1) << " to ";
            o.fixed(hi, 1) << " V (buffer " << (c.buffer ? "on" : "off") << ")";
            o.c_str();
            note("input range", buf, (uint64_t)resultNs);
        }
    }

    // Calibration: code = (PGA x Vin / (2 VREF) - OFC / alpha) x FSC x beta,
    // where the part's own offset adds to Vin. With OFC equal to that offset
    // and the ideal FSC both corrections are exactly nothing, so the code is
    // exactly the ideal one.
    const double full = 8388607.0; // 2^23 - 1 = ideal FSC x beta
    double code = x * full / (2.0 * k::kVref);
    if (k::kPartGain != 1.0)
        code *= k::kPartGain;
    int32_t offset = k::kPartOffset - ofc();
    if (offset != 0)
        code += offset * full / k::kCalAlpha;
    if (fsc() != k::kIdealFullScale)
        code *= (double)fsc() / k::kIdealFullScale;
    code = std::round(snapToGrid(code));
    if (!(code <= full))
        return code != code ? 0 : 8388607;
    if (code < -8388608.0)
        return -8388608;
    return (int32_t)code;
}

int32_t Ads1256Model::held()
{
    if (pending_) {
        result_ = resultCode((double)resultAt_, true);
        pending_ = false;
    }
    return result_;
}

void Ads1256Model::update(uint64_t t)
{
    if (run_ != Run::Converting || stopped(t))
        return;
    if (nextResultNs_ > t)
        return;
    uint64_t period = periodNs();
    // A converter that was stuck made no results meanwhile: its time line
    // goes on from the first one due after it came back, none counted before.
    if (stopAfter_ && stopForNs_ && resultsRead_ >= *stopAfter_) {
        const uint64_t back = stoppedAtNs_ + *stopForNs_;
        if (nextResultNs_ < back)
            nextResultNs_ += (back - nextResultNs_ + period - 1) / period * period;
        if (nextResultNs_ > t)
            return;
    }
    // Every completion that replaces a result no read has begun on is a
    // conversion overwritten unread.
    bool heldUnread = unread_ && latchedSeq_ != resultSeq_ && counting_;
    // Results nobody reads are simply replaced: jump over all but the last.
    // Only the last is worked out, and only when something reads it.
    if (t - nextResultNs_ >= period) {
        const uint64_t skipped = (t - nextResultNs_) / period;
        nextResultNs_ += skipped * period;
        if (counting_) {
            made_ += skipped;
            overwrittenUnread_ += skipped - 1 + (heldUnread ? 1 : 0);
        }
        heldUnread = counting_;
    }
    while (nextResultNs_ <= t) {
        if (counting_)
            ++made_;
        if (heldUnread)
            ++overwrittenUnread_;
        heldUnread = counting_;
        resultAt_ = nextResultNs_;
        pending_ = true;
        fresh_ = unread_ = true;
        ++resultSeq_;
        nextResultNs_ += period;
    }
}

bool Ads1256Model::inUpdatePulse(uint64_t t) const
{
    return run_ == Run::Converting && !stopped(t) && t >= calEnd_ &&
           t + tclkNs(k::kDrdyPulseTclk) >= nextResultNs_ && t < nextResultNs_;
}

bool Ads1256Model::drdy(uint64_t t)
{
    update(t);
    if (drdyStuck_ || run_ != Run::Converting || t < calEnd_)
        return true;
    // Low while a result that came since the last restart waits unread; a
    // SYNC raises DRDY but the held result stays readable.
    if (!fresh_ || !unread_)
        return true;
    // An unread result: a short high pulse just before the next replaces it.
    if (!stopped(t) && t + tclkNs(k::kDrdyPulseTclk) >= nextResultNs_)
        return true;
    return false;
}

std::optional<uint64_t> Ads1256Model::nextDrdyChange(uint64_t t)
{
    update(t);
    // A stopped converter gives no sign of when it comes back: the line is
    // polled read by read, as on the bench.
    if (drdyStuck_ || run_ != Run::Converting || stopped(t))
        return std::nullopt;
    uint64_t pulse = tclkNs(k::kDrdyPulseTclk);
    if (t < calEnd_)
        return calEnd_;
    if (fresh_ && unread_ && t + pulse < nextResultNs_)
        return nextResultNs_ - pulse; // low now: goes high for the pulse
    return nextResultNs_;
}

void Ads1256Model::restart(uint64_t t)
{
    held(); // the held result was worked out from the filter as it was
    run_ = Run::Converting;
    fresh_ = false;
    clearFilter(t);
    nextResultNs_ = t + settleNs();
}

namespace {
void put24(std::array<uint8_t, 11>& regs, int addr, uint32_t v)
{
    regs[addr] = v & 0xFF;
    regs[addr + 1] = (v >> 8) & 0xFF;
    regs[addr + 2] = (v >> 16) & 0xFF;
}
} // namespace

void Ads1256Model::calibrate(uint64_t t, uint8_t command)
{
    held();
    // The filter starts again with the calibration, which ends with a
    // settled result: what the calibration measured is that result's input.
    clearFilter(t);
    run_ = Run::Converting;
    fresh_ = false;
    unread_ = false;
    calEnd_ = t + calibrationNs(command);
    nextResultNs_ = calEnd_;

    const double full = 8388607.0;
    bool offset = command == SELFCAL || command == SELFOCAL || command == SYSOCAL;
    bool gainCal = command == SELFCAL || command == SELFGCAL || command == SYSGCAL;
    if (offset) {
        // SELFOCAL: the inputs are tied together inside (to AVDD/2), so only
        // the part's own offset is measured. SYSOCAL: the selected input,
        // which the user has shorted; whatever it carries becomes zero.
        double ofcWord = k::kPartOffset;
        if (command == SYSOCAL) {
            double code = filtered((double)calEnd_) * full / (2.0 * k::kVref) * k::kPartGain;
            ofcWord += code * k::kCalAlpha / full;
        }
        double w = std::clamp(std::round(ofcWord), -8388608.0, 8388607.0);
        put24(regs_, OFC0, (uint32_t)(int32_t)w & 0xFFFFFF);
    }
    if (gainCal) {
        // SELFGCAL: AINP to VREFP and AINN to VREFN inside: the part's own
        // gain. SYSGCAL: the selected input is the user's full scale, which
        // the new FSC maps to code 2^23 - 1 (offset corrected first).
        double w = std::round(k::kIdealFullScale / k::kPartGain);
        if (command == SYSGCAL) {
            double code = filtered((double)calEnd_) * full / (2.0 * k::kVref) * k::kPartGain +
                          (k::kPartOffset - ofc()) * full / k::kCalAlpha;
            w = code > 0 ? std::round(k::kIdealFullScale * full / code) : 16777215.0;
        }
        put24(regs_, FSC0, (uint32_t)std::clamp(w, 0.0, 16777215.0));
    }
}

void Ads1256Model::latch(uint64_t t, bool reported)
{
    // The output shift register takes the held result; a new result being
    // loaded into the output register at this moment (the DRDY pulse before
    // it) collides with the read.
    ++reads_;
    if (anyReadOut_ && resultSeq_ == readOutSeq_) {
        // The same result again: nothing new was converted since.
        ++repeatReads_;
        if (strict_.drdy && !reported)
            breach("result read again", continuous_ ? "RDATAC" : "RDATA", t);
    } else if (drdySeenHigh_) {
        // A driver that reads on a high DRDY gets whatever is held: in
        // virtual time a high read moves the clock on to the next result,
        // which then happens to be there.
        ++highReads_;
        if (strict_.drdy)
            breach("read while DRDY high", continuous_ ? "RDATAC" : "RDATA", t);
    }
    drdySeenHigh_ = false;
    if (!counting_ && !countingOver_) {
        // The time line is counted from the first result read on: what came
        // before belongs to the start-up, not to the program's readings.
        counting_ = true;
        made_ = 1;
    }
    if (counting_ && (resultSeq_ != countedSeq_ || conversionsRead_ == 0)) {
        ++conversionsRead_;
        countedSeq_ = resultSeq_;
    }
    readClockHit_ = false;
    readCut_ = false;
    latchedSeq_ = resultSeq_;
    shifting_ = held();
    readCollided_ = inUpdatePulse(t);
    if (!readCollided_)
        return;
    ++collisions_;
    if (!strict_.collision)
        return;
    // Model choice: the output register is rewritten most significant byte
    // first over the pulse: the bytes already rewritten are the new result's.
    uint64_t pulse = tclkNs(k::kDrdyPulseTclk);
    double f = (double)(t + pulse - nextResultNs_) / (double)pulse;
    int fresh = std::clamp((int)std::ceil(f * 3), 1, 3);
    uint32_t next = (uint32_t)resultCode((double)nextResultNs_, false) & 0xFFFFFF;
    uint32_t old = (uint32_t)shifting_ & 0xFFFFFF;
    uint32_t mask = (0xFFFFFFu << (8 * (3 - fresh))) & 0xFFFFFF;
    uint32_t mixed = (next & mask) | (old & ~mask & 0xFFFFFF);
    shifting_ = (int32_t)(mixed << 8) >> 8;
}

uint8_t Ads1256Model::dout(uint8_t byte)
{
    // ORDER = 1: each byte of a result least significant bit first (the
    // bytes still most significant first). Model choice: conversion data
    // only; register data keeps its order.
    if (regs_[STATUS] & kStatusOrder.mask) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (byte & (1u << i))
                r |= (uint8_t)(0x80u >> i);
        byte = r;
    }
    return byte;
}

void Ads1256Model::chipSelect(bool high, uint64_t t)
{
    selected_ = !high;
    t6Pending_ = false;
    dataIdx_ = 0;
    garbage_ = false;
    if (selected_ && continuous_) {
        // Continuous read: the frame shifts out the latest result at once.
        update(t);
        dec_ = Dec::Data;
        latch(t);
        loadedSeq_ = resultSeq_;
        loadedNextNs_ = nextResultNs_;
    } else {
        dec_ = Dec::Idle;
    }
}

void Ads1256Model::resetPin(bool high, uint64_t t)
{
    if (!high) {
        run_ = Run::InReset;
        fresh_ = unread_ = false;
        calEnd_ = 0;
        return;
    }
    if (run_ != Run::InReset)
        return;
    // Rising edge: everything to power-up, then the part calibrates itself
    // before its first result.
    continuous_ = false;
    syncEnd_.reset();
    dec_ = Dec::Idle;
    powerUpRegisters(false);
    calibrate(t, SELFCAL);
}

void Ads1256Model::command(uint8_t cmd, uint64_t t0, uint64_t t1)
{
    if (t0 < calEnd_)
        breach("command during calibration", Hex(cmd).c_str(), t0);
    if (syncEnd_) {
        uint64_t gap = t0 - *syncEnd_;
        if (gap < tclkNs(k::kT11Tclk)) {
            // A note keeps its first text only: format it once.
            if (!t11Text_[0]) {
                BufferOut o(t11Text_, sizeof t11Text_);
                o.fixed(gap / 1000.0, 3) << " us from SYNC to the next command, under t11 (";
                o.fixed(tclkNs(k::kT11Tclk) / 1000.0, 2) << " us)";
                o.c_str();
            }
            note("t11", t11Text_, t0);
        }
        syncEnd_.reset();
    }
    if (cmd == WAKEUP || cmd == WAKEUP_FF) {
        // The conversion restarts on WAKEUP's first SCLK.
        if (run_ == Run::Stopped || run_ == Run::Standby)
            restart(t0);
    } else if (cmd == RDATA || cmd == RDATAC) {
        // The command is taken at its last clock: a result completed by then
        // is the one read.
        update(t1);
        bool without = !unread_;
        if (without)
            breach("RDATA without result", cmd == RDATA ? "RDATA" : "RDATAC", t0);
        continuous_ = cmd == RDATAC;
        latch(t1, without);
        loadedSeq_ = resultSeq_;
        loadedNextNs_ = nextResultNs_;
        dataIdx_ = 0;
        dec_ = Dec::Data;
        garbage_ = false; // a new read: t6 is measured for it afresh
        t6Pending_ = true;
        lastCmdEnd_ = t1;
    } else if (cmd == SDATAC) {
        continuous_ = false;
        countingOver_ = counting_; // the program's continuous readings end here
        counting_ = false;
    } else if ((cmd & kCmdOpcode.mask) == RREG || (cmd & kCmdOpcode.mask) == WREG) {
        int r = (int)fieldGet(kCmdReg, cmd);
        if (r >= k::kRegCount) {
            breach("unknown command", Hex(cmd, "", " (no such register)").c_str(), t0);
            return;
        }
        addr_ = r;
        dec_ = (cmd & kCmdOpcode.mask) == RREG ? Dec::RregCount : Dec::WregCount;
    } else if (cmd >= SELFCAL && cmd <= SYSGCAL) { // calibrations
        calibrate(t1, cmd);
    } else if (cmd == SYNC) {
        // The conversion stops; the held result stays readable, DRDY is
        // high until the settled result after WAKEUP.
        if (run_ == Run::Converting) {
            run_ = Run::Stopped;
            fresh_ = false;
        }
        syncEnd_ = t1;
    } else if (cmd == STANDBY) {
        run_ = Run::Standby;
        fresh_ = false;
    } else if (cmd == RESET) {
        continuous_ = false;
        syncEnd_.reset();
        powerUpRegisters(true);
        calibrate(t1, SELFCAL);
    } else {
        breach("unknown command", Hex(cmd).c_str(), t0);
    }
}

uint8_t Ads1256Model::readReg(int addr, uint64_t t)
{
    if (addr == STATUS)
        return (uint8_t)(fieldPrep(kStatusId, id_) | (regs_[STATUS] & kStatusWritable) |
                         fieldPrep(kStatusDrdy, drdy(t)));
    return regs_[addr];
}

void Ads1256Model::writeReg(int addr, uint8_t value, uint64_t t)
{
    // The held result is the conversion that finished, made with the data
    // rate, gain and calibration words it was made with: worked out now,
    // before the write changes any of them. (A new input, MUX or BUFEN,
    // reaches the filter only from the write on, which the held result's
    // window ends before.)
    if (addr == ADCON || addr == DRATE || addr >= OFC0)
        held();
    switch (addr) {
    case STATUS:
        // ID and DRDY are read-only and every driver writes them as 0: the
        // part ignores those bits, so writing them is no fault.
        regs_[STATUS] = value & kStatusWritable;
        break;
    case ADCON:
        if (value & kAdconReserved.mask)
            breach("write to read-only bit", "ADCON bit 7 written as 1", t);
        regs_[ADCON] = value & ~kAdconReserved.mask;
        break;
    case DRATE:
        if (!findRate(value))
            breach("undefined data rate", Hex(value, "DRATE ").c_str(), t);
        regs_[DRATE] = value;
        break;
    default:
        regs_[addr] = value;
        break;
    }
    // Without a restart the filter goes on: the modulator's new input mixes
    // with the old until the window has passed.
    connect(t);
}

uint8_t Ads1256Model::reg(int addr, uint64_t t)
{
    if (addr < 0 || addr >= k::kRegCount)
        return 0;
    return readReg(addr, t);
}

uint8_t Ads1256Model::transfer(uint8_t din, uint64_t t0, uint64_t t1)
{
    if (run_ == Run::InReset)
        return k::kFloatingMiso;
    update(t0);
    resultByte_ = readDone_ = false;
    uint8_t out = dataPhase(din, t0, t1);
    const uint8_t wire = corrupt(out, t0, t1);
    if (resultByte_ && wire != out)
        readClockHit_ = true;
    if (readDone_) {
        // One cause per result read that went wrong.
        if (garbage_)
            ++corrupted_.t6;
        else if (readCut_ || (readCollided_ && strict_.collision))
            ++corrupted_.collision;
        else if (readClockHit_)
            ++corrupted_.clock;
        readCut_ = false;
    }
    return wire;
}

uint8_t Ads1256Model::corrupt(uint8_t out, uint64_t t0, uint64_t t1)
{
    if (!strict_.sclk || t1 <= t0)
        return out;
    // SCLK above the rating: bits go wrong at a rate growing with the excess.
    double period = (double)(t1 - t0) / 8;
    double excess = 4 * k::kTclkNs / period - 1;
    if (excess <= 0)
        return out;
    if (!sclkBreached_) {
        sclkBreached_ = true;
        char buf[64];
        BufferOut o(buf, sizeof buf);
        o.fixed(8e3 / (double)(t1 - t0), 3) << " MHz, rated ";
        o.fixed(1e3 / (4 * k::kTclkNs), 2) << " MHz";
        o.c_str();
        breach("SCLK above the rating", buf, t0);
    }
    double p = std::min(0.5, k::kSclkBitErrorPerExcess * excess);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < 8; ++i)
        if (u(strictRng_) < p)
            out ^= (uint8_t)(1u << i);
    return out;
}

uint8_t Ads1256Model::dataPhase(uint8_t din, uint64_t t0, uint64_t t1)
{
    auto checkT6 = [&] {
        if (!t6Pending_)
            return;
        t6Pending_ = false;
        if (t0 - lastCmdEnd_ < tclkNs(k::kT6Tclk)) {
            char buf[80];
            BufferOut o(buf, sizeof buf);
            o.fixed((t0 - lastCmdEnd_) / 1000.0, 3) << " us after the command, t6 is ";
            o.fixed(tclkNs(k::kT6Tclk) / 1000.0, 2) << " us";
            o.c_str();
            breach("data before t6", buf, t0);
            garbage_ = strict_.t6;
        }
    };
    auto junk = [&](uint8_t v) { return garbage_ ? (uint8_t)strictRng_() : v; };

    // RDATAC with chip select held low: each new result is loaded when DRDY
    // falls and shifted out by the next 24 clocks.
    if (continuous_ && (dec_ == Dec::Data || dec_ == Dec::DataDone) && resultSeq_ != loadedSeq_ &&
        !(din == SDATAC || din == RESET)) {
        const bool cut = dec_ == Dec::Data && dataIdx_ != 0;
        // The result being shifted is cut off: one result read wrong. Unless
        // its own shift began at a cut: then its bytes belong to the read the
        // first cut spoiled already (a host held up within one transfer, over
        // several updates), which was counted there.
        if (cut && !readCut_)
            ++corrupted_.collision;
        latch(t0);
        readCut_ = cut; // and the new one starts mid-read
        loadedSeq_ = resultSeq_;
        loadedNextNs_ = nextResultNs_;
        dataIdx_ = 0;
        dec_ = Dec::Data;
        // A data clock too early corrupts the read it broke, not the next:
        // this result is shifted out from the output register afresh.
        garbage_ = false;
    }

    switch (dec_) {
    case Dec::Idle:
        command(din, t0, t1);
        return k::kIdleDout;
    case Dec::RregCount:
    case Dec::WregCount:
        left_ = fieldGet(kCmdCount, din) + 1u;
        if (dec_ == Dec::RregCount) {
            dec_ = Dec::RregData;
            garbage_ = false;
            t6Pending_ = true;
            lastCmdEnd_ = t1;
        } else {
            dec_ = Dec::WregData;
            wregBefore_[0] = (uint8_t)fieldGet(kAdconPga, regs_[ADCON]);
            wregBefore_[1] = regs_[DRATE];
            wregBefore_[2] = (uint8_t)fieldGet(kStatusBufen, regs_[STATUS]);
        }
        return k::kIdleDout;
    case Dec::RregData: {
        checkT6();
        uint8_t v = readReg(addr_, t0);
        if (addr_ == STATUS)
            drdySeen(v & 0x01); // a driver may poll the DRDY bit
        v = junk(v);
        addr_ = (addr_ + 1) % k::kRegCount;
        if (--left_ == 0)
            dec_ = Dec::Idle;
        return v;
    }
    case Dec::WregData:
        writeReg(addr_, din, t1);
        addr_ = (addr_ + 1) % k::kRegCount;
        if (--left_ == 0) {
            dec_ = Dec::Idle;
            bool changed = wregBefore_[0] != fieldGet(kAdconPga, regs_[ADCON]) ||
                           wregBefore_[1] != regs_[DRATE] ||
                           wregBefore_[2] != fieldGet(kStatusBufen, regs_[STATUS]);
            if ((regs_[STATUS] & kStatusAcal.mask) && changed)
                calibrate(t1, SELFCAL); // ACAL
        }
        return k::kIdleDout;
    case Dec::Data:
    case Dec::DataDone:
        if (continuous_ && (din == SDATAC || din == RESET)) {
            dec_ = Dec::Idle;
            command(din, t0, t1);
            return k::kIdleDout;
        }
        if (dec_ == Dec::DataDone)
            return k::kIdleDout;
        checkT6();
        {
            // RDATAC: a shift still going when the next result is loaded
            // collides with it.
            if (continuous_ && !readCollided_ && t1 + tclkNs(k::kDrdyPulseTclk) >= loadedNextNs_ &&
                run_ == Run::Converting && !stopped(t1)) {
                readCollided_ = true;
                ++collisions_;
            }
            uint32_t raw = (uint32_t)shifting_ & 0xFFFFFF;
            uint8_t out = junk(dout((uint8_t)(raw >> (8 * (2 - dataIdx_)))));
            resultByte_ = true;
            if (++dataIdx_ == 3) {
                readDone_ = true;
                anyReadOut_ = true;
                readOutSeq_ = latchedSeq_;
                if (++resultsRead_ == stopAfter_)
                    stoppedAtNs_ = t1;
                unread_ = false; // DRDY high until the next result
                dec_ = continuous_ ? Dec::DataDone : Dec::Idle;
            }
            return out;
        }
    }
    return k::kIdleDout;
}

} // namespace sim
