// SPDX-License-Identifier: GPL-3.0-or-later
// Behavioural model of the TI ADS1256 converter.
//
// Driven by what the converter sees on its pins: chip select and RESET
// levels, the bytes clocked in on DIN (each with the times it began and
// ended), and the time at which DRDY is sampled. Times are nanoseconds on
// one monotonic time line chosen by the caller. The model knows nothing of
// the Raspberry Pi or its library.
#ifndef ADS1256_MODEL_H
#define ADS1256_MODEL_H

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ads1256_filter.h"
#include "ads1256_types.h"

namespace sim {

class Ads1256Model {
public:
    // (context, kind, detail, time): a rule of the converter's interface was
    // broken, or (for notes) a timing came from a fixed setting worth
    // telling. A plain function: it may be called from a signal handler.
    using Reporter = void (*)(void* context, const char* kind, const char* detail, uint64_t t);

    // A part powered up long before `t`: converting at the power-up data
    // rate, one result ready.
    explicit Ads1256Model(uint64_t t = 0);

    void setReporters(Reporter breach, Reporter note, void* context = nullptr);
    void setInput(int index, Signal signal); // 0..7 AIN0..7, 8 AINCOM
    void setNoise(double rmsMicrovolts);
    void setIdentity(unsigned id); // STATUS[7:4] as read back
    void setStatus(uint8_t value); // raw STATUS incl. identity
    void setDrdyStuck(bool stuck); // DRDY never goes low
    // Stops once n results were read; with forNs, starts again that long
    // after the nth was read.
    void setStopAfterResults(std::optional<uint64_t> n, std::optional<uint64_t> forNs = std::nullopt);
    void forceResult(std::optional<int32_t> code);
    // Breaches of the part's ratings that corrupt data as the part would
    // (off by default: the breach is only reported).
    void setStrict(const Strict& strict);

    // Pins.
    void chipSelect(bool high, uint64_t t);
    void resetPin(bool high, uint64_t t);
    // One byte clocked in during [tStart, tEnd]; returns the byte shifted
    // out on DOUT meanwhile. Only called while the part is selected.
    uint8_t transfer(uint8_t din, uint64_t tStart, uint64_t tEnd);
    bool drdy(uint64_t t);
    // The program learned DRDY's level (a read of the pin, or a line event):
    // a read of a result that follows a high, with no low seen since, is a
    // read made while DRDY was high.
    void drdySeen(bool high) { drdySeenHigh_ = high; }
    // When DRDY will next change level after `t`, if anything is pending.
    std::optional<uint64_t> nextDrdyChange(uint64_t t);
    // When the latest result completed, and a number that changes with each
    // update of the output register (results replaced unread in one go
    // change it once): as far as the part has been worked out.
    uint64_t resultAt() const { return resultAt_; }
    uint64_t resultSeq() const { return resultSeq_; }

    // Inspection.
    uint8_t reg(int addr, uint64_t t);
    bool calibrating(uint64_t t) const { return t < calEnd_; }
    uint64_t resultsRead() const { return resultsRead_; }
    // Reads of a result (RDATA, or a result shifted out in RDATAC), and those
    // that met the output register while a new result replaced it.
    uint64_t reads() const { return reads_; }
    uint64_t collisions() const { return collisions_; }
    // Of the reads: those of a result already read out in full, and the
    // others made while DRDY was high as the program last saw it.
    uint64_t repeatReads() const { return repeatReads_; }
    uint64_t highReads() const { return highReads_; }
    // The conversion time line from the first result read on (until a
    // continuous read ends with SDATAC): results
    // completed, those of them read (the output register loaded for shifting
    // at least once), and those replaced in the output register before any
    // read began.
    uint64_t conversionsMade() const { return made_; }
    uint64_t conversionsRead() const { return conversionsRead_; }
    uint64_t overwrittenUnread() const { return overwrittenUnread_; }
    // Result reads that reached the program wrong, by cause: SCLK above the
    // rating (strict sclk), data clocked before t6 (strict t6), and a read
    // meeting a data update (a strict collision, or a continuous read whose
    // shift the next result cut off).
    struct Corrupted {
        uint64_t clock = 0, t6 = 0, collision = 0;
    };
    const Corrupted& corrupted() const { return corrupted_; }
    uint64_t periodNs() const; // one conversion at the current data rate
    uint64_t settleNs() const; // t18 at the current data rate
    uint64_t calibrationNs(uint8_t command = 0xF0) const;
    unsigned averaged() const; // N of the current data rate
    static int gain(uint8_t pgaCode) { return pgaCode >= 6 ? 64 : 1 << pgaCode; }
    static int32_t code(double volts, int pga);
    double inputVolts(int index, uint64_t t) const;

private:
    enum class Run { Converting, Stopped, Standby, InReset };
    enum class Dec { Idle, RregCount, RregData, WregCount, WregData, Data, DataDone };

    // What the modulator is connected to from a time on.
    struct Connection {
        double fromNs;
        uint8_t mux, pga;
        bool buffer;
    };

    void update(uint64_t t);
    void powerUpRegisters(bool keepClockOut);
    void clearFilter(uint64_t t);                // the filter starts again from zeros at t
    void restart(uint64_t t);                    // conversion restart: settled result t18 later
    void calibrate(uint64_t t, uint8_t command); // DRDY high, then a settled result
    void command(uint8_t cmd, uint64_t t0, uint64_t t1);
    void writeReg(int addr, uint8_t value, uint64_t t);
    uint8_t readReg(int addr, uint64_t t);
    void connect(uint64_t t);         // MUX, PGA or BUFEN may have changed
    double filtered(double resultNs); // gain x volts through the filter
    int32_t resultCode(double resultNs, bool noise);
    int32_t held(); // the result in the output register
    // Load the output shift register: one read. `reported`: a breach was
    // raised for it already.
    void latch(uint64_t t, bool reported = false);
    uint8_t dout(uint8_t byte); // a result byte as DOUT shifts it out
    uint8_t dataPhase(uint8_t din, uint64_t t0, uint64_t t1);
    uint8_t corrupt(uint8_t out, uint64_t t0, uint64_t t1); // strict SCLK
    bool inUpdatePulse(uint64_t t) const;
    double resultLatencyNs() const; // last modulator sample to DRDY
    int32_t ofc() const;
    uint32_t fsc() const;
    bool stopped(uint64_t t) const;
    void breach(const char* kind, const char* detail, uint64_t t);
    void note(const char* kind, const char* detail, uint64_t t);

    std::array<uint8_t, 11> regs_{};
    unsigned id_;
    Run run_ = Run::Converting;
    bool drdyStuck_ = false;
    std::optional<uint64_t> stopAfter_;
    std::optional<uint64_t> stopForNs_;
    uint64_t stoppedAtNs_ = 0; // when the last result before the stop was read
    std::optional<int32_t> forced_;

    // Conversion time line.
    uint64_t nextResultNs_ = 0; // when the next result completes
    uint64_t calEnd_ = 0;       // calibrating while t < calEnd_
    bool fresh_ = false;        // a result came since the last SYNC or restart (DRDY may fall)
    bool unread_ = false;       // the output register holds a result not yet read
    int32_t result_ = 0;        // the output register, once worked out
    bool pending_ = false;      // result_ is still to be worked out for resultAt_
    uint64_t resultAt_ = 0;     // when the held result completed
    uint64_t resultSeq_ = 0;    // results completed so far
    uint64_t resultsRead_ = 0;
    uint64_t reads_ = 0, collisions_ = 0;
    uint64_t repeatReads_ = 0, highReads_ = 0;
    uint64_t made_ = 0, conversionsRead_ = 0, overwrittenUnread_ = 0;
    bool counting_ = false;     // a result was read: the time line is counted
    bool countingOver_ = false; // ... until SDATAC ended the continuous read
    uint64_t countedSeq_ = 0;   // the last result counted as read
    Corrupted corrupted_;
    bool readClockHit_ = false; // strict sclk flipped a bit of the result being shifted
    bool readCut_ = false;      // RDATAC: the next result cut into the shift
    bool sclkBreached_ = false;
    bool resultByte_ = false, readDone_ = false; // this byte: a result's, its last
    bool drdySeenHigh_ = false;                  // the program's last look at DRDY found it high
    uint64_t latchedSeq_ = 0;                    // the result being shifted out
    bool anyReadOut_ = false;                    // a result was read out in full ...
    uint64_t readOutSeq_ = 0;                    // ... and this was the last one

    // The filter: cleared at restartNs_ (never, at power-up), fed through
    // these connections since.
    std::optional<uint64_t> restartNs_;
    std::vector<Connection> connections_;
    std::array<FilterSegment, 66> segs_; // filtered()'s work space

    // Command decoder (restarts with every frame).
    bool selected_ = false;
    Dec dec_ = Dec::Idle;
    bool continuous_ = false;
    int addr_ = 0;
    unsigned left_ = 0;
    int32_t shifting_ = 0; // result being shifted out
    unsigned dataIdx_ = 0;
    uint64_t loadedSeq_ = 0;            // RDATAC: the result last loaded for shifting
    uint64_t loadedNextNs_ = 0;         // RDATAC: when the loaded result is replaced
    bool readCollided_ = false;         // this read met an update already
    bool garbage_ = false;              // strict t6: the data phase began too early
    uint8_t wregBefore_[3] = {0, 0, 0}; // ADCON PGA, DRATE, BUFEN before a WREG
    bool t6Pending_ = false;
    uint64_t lastCmdEnd_ = 0;
    std::optional<uint64_t> syncEnd_;
    char t11Text_[96] = "";

    std::array<Signal, 9> inputs_{};
    double noiseV_ = 0;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_{0.0, 1.0};
    Strict strict_{};
    std::mt19937_64 strictRng_;

    Reporter breach_ = nullptr, note_ = nullptr;
    void* reportTo_ = nullptr;
};

} // namespace sim

#endif
