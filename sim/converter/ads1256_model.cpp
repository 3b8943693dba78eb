// SPDX-License-Identifier: GPL-3.0-or-later
#include "ads1256_model.h"

#include <cmath>
#include <cstdio>

#include "sim_constants.h"

namespace sim {

namespace {

enum : uint8_t {
    STATUS = 0, MUX = 1, ADCON = 2, DRATE = 3, IO = 4,
    OFC0 = 5, OFC1 = 6, OFC2 = 7, FSC0 = 8, FSC1 = 9, FSC2 = 10,
};

const k::DataRate* findRate(uint8_t code)
{
    for (const auto& r : k::kDataRates)
        if (r.code == code)
            return &r;
    return nullptr;
}

std::string hex(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
    return buf;
}

uint64_t tclkNs(double clocks) { return (uint64_t)std::llround(clocks * k::kTclkNs); }

} // namespace

Ads1256Model::Ads1256Model(uint64_t t) : id_(k::kChipId), rng_(k::kNoiseSeed)
{
    powerUpRegisters(false);
    // Powered up long ago: a result is waiting and the next follows one
    // period after this moment.
    result_ = 0;
    ready_ = true;
    nextResultNs_ = t + periodNs();
}

void Ads1256Model::setReporters(Reporter breach, Reporter note)
{
    breach_ = std::move(breach);
    note_ = std::move(note);
}

void Ads1256Model::setInput(int index, Signal signal)
{
    if (index >= 0 && index < (int)inputs_.size())
        inputs_[index] = signal;
}

void Ads1256Model::setNoise(double rmsMicrovolts) { noiseV_ = rmsMicrovolts * 1e-6; }
void Ads1256Model::setIdentity(unsigned id) { id_ = id & 0x0F; }
void Ads1256Model::setStatus(uint8_t value)
{
    id_ = value >> 4;
    regs_[STATUS] = (uint8_t)((regs_[STATUS] & 0xF1) | (value & 0x0E));
}
void Ads1256Model::setDrdyStuck(bool stuck) { drdyStuck_ = stuck; }
void Ads1256Model::setStopAfterResults(std::optional<uint64_t> n) { stopAfter_ = n; }
void Ads1256Model::forceResult(std::optional<int32_t> code) { forced_ = code; }

void Ads1256Model::breach(const char* kind, const char* detail, uint64_t t)
{
    if (breach_)
        breach_(kind, detail, t);
}

void Ads1256Model::note(const char* kind, const char* detail, uint64_t t)
{
    if (note_)
        note_(kind, detail, t);
}

void Ads1256Model::powerUpRegisters(bool keepClockOut)
{
    uint8_t clk = regs_[ADCON] & 0x60;
    regs_[STATUS] = k::kPowerUpStatus & 0x0E; // ID and DRDY are not stored
    regs_[MUX] = k::kPowerUpMux;
    regs_[ADCON] = k::kPowerUpAdcon;
    if (keepClockOut)
        regs_[ADCON] = (uint8_t)((regs_[ADCON] & ~0x60) | clk);
    regs_[DRATE] = k::kPowerUpDrate;
    regs_[IO] = k::kPowerUpIo;
    regs_[OFC0] = k::kCalOffset & 0xFF;
    regs_[OFC1] = (k::kCalOffset >> 8) & 0xFF;
    regs_[OFC2] = (k::kCalOffset >> 16) & 0xFF;
    regs_[FSC0] = k::kCalFullScale & 0xFF;
    regs_[FSC1] = (k::kCalFullScale >> 8) & 0xFF;
    regs_[FSC2] = (k::kCalFullScale >> 16) & 0xFF;
}

uint64_t Ads1256Model::periodNs() const
{
    const k::DataRate* r = findRate(regs_[DRATE]);
    unsigned n = r ? r->n : 1;
    return tclkNs(256.0 * n);
}

uint64_t Ads1256Model::settleNs() const
{
    const k::DataRate* r = findRate(regs_[DRATE]);
    return r ? (uint64_t)std::llround(r->t18Us * 1000.0) : periodNs() + 178000;
}

uint64_t Ads1256Model::calibrationNs() const
{
    uint64_t cal = k::kCalPeriods * periodNs();
    return cal < settleNs() ? settleNs() : cal;
}

bool Ads1256Model::stopped() const
{
    return stopAfter_ && resultsRead_ >= *stopAfter_;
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

int32_t Ads1256Model::sample(uint64_t t)
{
    if (forced_)
        return *forced_;
    int p = regs_[MUX] >> 4, n = regs_[MUX] & 0x0F;
    double v = inputVolts(p, t) - inputVolts(n, t);
    if (noiseV_ > 0)
        v += noiseV_ * normal_(rng_);
    return code(v, gain(regs_[ADCON] & 0x07));
}

void Ads1256Model::update(uint64_t t)
{
    if (run_ != Run::Converting || stopped())
        return;
    if (nextResultNs_ > t)
        return;
    uint64_t period = periodNs();
    // Results nobody reads are simply replaced: jump over all but the last.
    if (t - nextResultNs_ >= period)
        nextResultNs_ += ((t - nextResultNs_) / period) * period;
    while (nextResultNs_ <= t) {
        result_ = sample(nextResultNs_);
        ready_ = true;
        nextResultNs_ += period;
    }
}

bool Ads1256Model::drdy(uint64_t t)
{
    update(t);
    if (drdyStuck_ || run_ != Run::Converting || t < calEnd_)
        return true;
    if (!ready_)
        return true;
    // An unread result: a short high pulse just before the next replaces it.
    if (!stopped() && t + tclkNs(k::kDrdyPulseTclk) >= nextResultNs_)
        return true;
    return false;
}

std::optional<uint64_t> Ads1256Model::nextDrdyChange(uint64_t t)
{
    update(t);
    if (drdyStuck_ || run_ != Run::Converting || stopped())
        return std::nullopt;
    uint64_t pulse = tclkNs(k::kDrdyPulseTclk);
    if (ready_ && t < calEnd_)
        return calEnd_;
    if (ready_ && t + pulse < nextResultNs_)
        return nextResultNs_ - pulse; // low now: goes high for the pulse
    return nextResultNs_;
}

void Ads1256Model::restart(uint64_t t)
{
    run_ = Run::Converting;
    ready_ = false;
    nextResultNs_ = t + settleNs();
}

void Ads1256Model::calibrate(uint64_t t, uint8_t command)
{
    // Offset and/or gain words as a self-calibration of this part leaves them.
    if (command == 0xF0 || command == 0xF1 || command == 0xF3) {
        regs_[OFC0] = k::kCalOffset & 0xFF;
        regs_[OFC1] = (k::kCalOffset >> 8) & 0xFF;
        regs_[OFC2] = (k::kCalOffset >> 16) & 0xFF;
    }
    if (command == 0xF0 || command == 0xF2 || command == 0xF4) {
        regs_[FSC0] = k::kCalFullScale & 0xFF;
        regs_[FSC1] = (k::kCalFullScale >> 8) & 0xFF;
        regs_[FSC2] = (k::kCalFullScale >> 16) & 0xFF;
    }
    run_ = Run::Converting;
    ready_ = false;
    calEnd_ = t + calibrationNs();
    nextResultNs_ = calEnd_;
}

void Ads1256Model::chipSelect(bool high, uint64_t)
{
    selected_ = !high;
    t6Pending_ = false;
    dataIdx_ = 0;
    if (selected_ && continuous_) {
        // Continuous read: the frame shifts out the latest result at once.
        dec_ = Dec::Data;
        shifting_ = result_;
    } else {
        dec_ = Dec::Idle;
    }
}

void Ads1256Model::resetPin(bool high, uint64_t t)
{
    if (!high) {
        run_ = Run::InReset;
        ready_ = false;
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
    calibrate(t, 0xF0);
}

void Ads1256Model::command(uint8_t cmd, uint64_t t0, uint64_t t1)
{
    if (t0 < calEnd_)
        breach("command during calibration", hex(cmd).c_str(), t0);
    if (syncEnd_) {
        uint64_t gap = t0 - *syncEnd_;
        if (gap < tclkNs(k::kT11Tclk)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%.3f us from SYNC to the next command, under t11 (%.2f us)",
                          gap / 1000.0, tclkNs(k::kT11Tclk) / 1000.0);
            note("t11", buf, t0);
        }
        syncEnd_.reset();
    }
    if (cmd == 0x00 || cmd == 0xFF) { // WAKEUP
        if (run_ == Run::Stopped || run_ == Run::Standby)
            restart(t1);
    } else if (cmd == 0x01 || cmd == 0x03) { // RDATA, RDATAC
        if (!ready_ || drdy(t0))
            breach("RDATA without result", cmd == 0x01 ? "RDATA" : "RDATAC", t0);
        continuous_ = cmd == 0x03;
        shifting_ = result_;
        dataIdx_ = 0;
        dec_ = Dec::Data;
        t6Pending_ = true;
        lastCmdEnd_ = t1;
    } else if (cmd == 0x0F) { // SDATAC
        continuous_ = false;
    } else if ((cmd & 0xF0) == 0x10 || (cmd & 0xF0) == 0x50) { // RREG, WREG
        int r = cmd & 0x0F;
        if (r >= k::kRegCount) {
            breach("unknown command", (hex(cmd) + " (no such register)").c_str(), t0);
            return;
        }
        addr_ = r;
        dec_ = (cmd & 0xF0) == 0x10 ? Dec::RregCount : Dec::WregCount;
    } else if (cmd >= 0xF0 && cmd <= 0xF4) { // calibrations
        calibrate(t1, cmd);
    } else if (cmd == 0xFC) { // SYNC
        if (run_ == Run::Converting) {
            run_ = Run::Stopped;
            ready_ = false;
        }
        syncEnd_ = t1;
    } else if (cmd == 0xFD) { // STANDBY
        run_ = Run::Standby;
        ready_ = false;
    } else if (cmd == 0xFE) { // RESET
        continuous_ = false;
        syncEnd_.reset();
        powerUpRegisters(true);
        calibrate(t1, 0xF0);
    } else {
        breach("unknown command", hex(cmd).c_str(), t0);
    }
}

uint8_t Ads1256Model::readReg(int addr, uint64_t t)
{
    if (addr == STATUS)
        return (uint8_t)((id_ << 4) | (regs_[STATUS] & 0x0E) | (drdy(t) ? 1 : 0));
    return regs_[addr];
}

void Ads1256Model::writeReg(int addr, uint8_t value, uint64_t t)
{
    switch (addr) {
    case STATUS:
        // ID and DRDY are read-only and every driver writes them as 0: the
        // part ignores those bits, so writing them is no fault.
        regs_[STATUS] = value & 0x0E;
        break;
    case ADCON:
        if (value & 0x80)
            breach("write to read-only bit", "ADCON bit 7 written as 1", t);
        regs_[ADCON] = value & 0x7F;
        break;
    case DRATE:
        if (!findRate(value))
            breach("undefined data rate", ("DRATE " + hex(value)).c_str(), t);
        regs_[DRATE] = value;
        break;
    default:
        regs_[addr] = value;
        break;
    }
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

    auto checkT6 = [&] {
        if (!t6Pending_)
            return;
        t6Pending_ = false;
        if (t0 - lastCmdEnd_ < tclkNs(k::kT6Tclk)) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "%.3f us after the command, t6 is %.2f us",
                          (t0 - lastCmdEnd_) / 1000.0, tclkNs(k::kT6Tclk) / 1000.0);
            breach("data before t6", buf, t0);
        }
    };

    switch (dec_) {
    case Dec::Idle:
        command(din, t0, t1);
        return k::kIdleDout;
    case Dec::RregCount:
    case Dec::WregCount:
        left_ = (din & 0x0F) + 1u;
        if (dec_ == Dec::RregCount) {
            dec_ = Dec::RregData;
            t6Pending_ = true;
            lastCmdEnd_ = t1;
        } else {
            dec_ = Dec::WregData;
            wregBefore_[0] = regs_[ADCON] & 0x07;
            wregBefore_[1] = regs_[DRATE];
            wregBefore_[2] = regs_[STATUS] & 0x02;
        }
        return k::kIdleDout;
    case Dec::RregData: {
        checkT6();
        uint8_t v = readReg(addr_, t0);
        addr_ = (addr_ + 1) % k::kRegCount;
        if (--left_ == 0)
            dec_ = Dec::Idle;
        return v;
    }
    case Dec::WregData:
        writeReg(addr_, din, t0);
        addr_ = (addr_ + 1) % k::kRegCount;
        if (--left_ == 0) {
            dec_ = Dec::Idle;
            bool changed = wregBefore_[0] != (regs_[ADCON] & 0x07) || wregBefore_[1] != regs_[DRATE] ||
                           wregBefore_[2] != (regs_[STATUS] & 0x02);
            if ((regs_[STATUS] & 0x04) && changed)
                calibrate(t1, 0xF0); // ACAL
        }
        return k::kIdleDout;
    case Dec::Data:
    case Dec::DataDone:
        if (continuous_ && (din == 0x0F || din == 0xFE)) {
            dec_ = Dec::Idle;
            command(din, t0, t1);
            return k::kIdleDout;
        }
        if (dec_ == Dec::DataDone)
            return k::kIdleDout;
        checkT6();
        {
            uint32_t raw = (uint32_t)shifting_ & 0xFFFFFF;
            uint8_t out = (uint8_t)(raw >> (8 * (2 - dataIdx_)));
            if (++dataIdx_ == 3) {
                ++resultsRead_;
                ready_ = false; // DRDY high until the next result
                dec_ = continuous_ ? Dec::DataDone : Dec::Idle;
            }
            return out;
        }
    }
    return k::kIdleDout;
}

} // namespace sim
