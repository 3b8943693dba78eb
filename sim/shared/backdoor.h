// SPDX-License-Identifier: GPL-3.0-or-later
// Test back door of the simulated Raspberry Pi board.
//
// The simulated board stands in for the bcm2835 library at link time and has
// an ADS1256 model behind it. Tests link bcm2835_sim, call sim::start() with a
// configuration of their own, drive the driver functions directly and then
// look at the bus trace, the protocol breaches and the converter's state
// through the functions below.
#ifndef BACKDOOR_H
#define BACKDOOR_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ads1256_types.h"

namespace sim {

enum class TimeMode { Real, Virtual };

enum class Fault {
    None,
    Absent,         // an empty header: the Pi's pull-downs, DRDY low, MISO reads 0x00
    Dead,           // a board whose converter does not answer: lines pulled up, DRDY high, 0xFF
    Id,             // STATUS reports identity faultArg (0..15)
    DrdyStuck,      // DRDY never goes low
    DrdyStuckAfter, // the converter stops after faultArg results were read
                    // (for faultForMs of board time, if that is not 0)
    NoMem,          // bcm2835_init fails: no /dev/mem
    NoRoot,         // GPIO block only: bcm2835_spi_begin returns 0
};

struct Config {
    TimeMode time = TimeMode::Virtual;
    int64_t wallStartSec = 1700000000; // virtual wall clock at board start (2023-11-14)
    Fault fault = Fault::None;
    unsigned faultArg = 0;
    uint64_t faultForMs = 0;
    std::array<Signal, 9> inputs{}; // AIN0..AIN7, AINCOM
    double noiseUv = 0;             // RMS input noise, microvolts
    std::optional<uint64_t> jitter; // virtual time: seed of the timing jitter
    Strict strict{};
    double coreClockMhz = 250; // the Pi's core clock, which SPI0 divides
    bool recordTrace = true;   // keep the bus trace in memory
    std::string tracePath;     // program runs: write the trace here as text
    std::string reportPath;    // program runs: write the summary report here
};

// The default bench: AIN0=0.0125, AIN1=0, AIN2=0.5, AIN3=0.525, AIN4=1.05,
// AIN5=1.0, AIN6=sine:2.5:0.04:0.5, AIN7=2.5, AINCOM=0; strict on reads
// (Strict::drdy), as the drivers' tests want them.
Config benchConfig();

// Reads the ADS1256_SIM_* settings through `getenv` into `out` (which starts
// as the program-run defaults: real time, bench inputs, no trace in memory).
// On a malformed setting returns false with `error` like
// "ADS1256_SIM_INPUTS: bad value 'AIN9=1'".
bool parseSettings(const std::function<const char*(const char*)>& getenv, Config& out, std::string& error);

// A fresh board, converter and empty trace (call at the start of each test).
// The board starts unmapped, as at process start: bcm2835_init comes next.
void start(const Config& config);

// 0..7 = AIN0..AIN7, 8 = AINCOM.
void setInput(int index, Signal signal);
inline void setInput(int index, double volts)
{
    setInput(index, Signal{volts, 0, 0});
}

// ---- Trace -----------------------------------------------------------------
struct Frame {
    std::vector<uint8_t> tx, rx;
    // A wait inside the frame: (i, microseconds) = a wait after tx[i-1]
    // (i = 0: before the first byte).
    std::vector<std::pair<size_t, uint64_t>> waitsUs;
};

struct Event {
    enum class Kind { Call, PinWrite, Frame, Wait, DrdyReads, Register } kind = Kind::Call;
    // library call with its arguments, e.g. "bcm2835_gpio_fsel(18,1)"; Register:
    // the access on the emulated Pi, e.g. "SPI0_CS w 0x000000B0"
    std::string call;
    uint8_t pin = 0;     // PinWrite
    uint8_t level = 0;   // PinWrite: level written; DrdyReads: level of the last read
    sim::Frame frame;    // Frame
    bool millis = false; // Wait: bcm2835_delay (true) or bcm2835_delayMicroseconds
    uint64_t amount = 0; // Wait: as called (ms or us)
    uint64_t count = 0;  // DrdyReads: reads in this run
    uint64_t atNs = 0;   // board time when the event began
};

const std::vector<Event>& events();
std::vector<Frame> frames(); // just the frames, in order
// Every library call in order except byte transfers and pin reads (those are
// in frames() and the DrdyReads events): "bcm2835_init()",
// "bcm2835_gpio_write(22,0)", "bcm2835_delay(200)",
// "bcm2835_delayMicroseconds(30)", ...
std::vector<std::string> calls();
uint64_t drdyReads(); // total reads of PIN_DRDY since start()
std::string traceText();
void clearTrace(); // forget the events so far (breaches and counters stay)

// ---- Checks ------------------------------------------------------------------
// Breach kinds (the `kind` strings):
//   "byte outside a frame", "data before t6", "RDATA without result",
//   "command during calibration", "unknown command", "write to read-only bit",
//   "undefined data rate", "call before init", "call after close",
//   "SPI call before spi_begin", "write to non-output pin"
struct Breach {
    std::string kind, detail;
    uint64_t atNs = 0;
};
const std::vector<Breach>& breaches();
size_t breachCount(const std::string& kind);
const std::vector<std::string>& notes();
std::string reportText();

// ---- State ---------------------------------------------------------------------
uint64_t nowNs(); // board time since start(), ns
uint8_t reg(int addr);
uint8_t pinFunction(int pin);
uint8_t pinLevel(int pin); // level seen on the pin (DRDY: the converter's output)
struct SpiState {
    bool begun = false;
    uint8_t bitOrder = 0, mode = 0;
    uint16_t divider = 0;
};
SpiState spi();
bool mapped();          // bcm2835_init succeeded and bcm2835_close not yet called
uint64_t resultsRead(); // results shifted out in full (all 24 bits)
bool calibrating();     // the converter is calibrating now
uint64_t reads();       // reads of a result (RDATA, or shifted out in RDATAC)
uint64_t collisions();  // of those, the reads that met a data update

// ---- Forcing -------------------------------------------------------------------
// The next n-1 reads of PIN_DRDY return high, the nth returns low, then the
// pin follows the converter again (n = 0 cancels).
void drdyLowOnRead(uint64_t n);
// Every result shifted out from now on is `code` (24-bit two's complement
// range); std::nullopt goes back to results from the inputs.
void forceResult(std::optional<int32_t> code);
// Sets STATUS as read back, including the read-only identity bits; the DRDY
// bit keeps following the pin.
void setStatus(uint8_t value);

// The result code the converter gives for an input of `volts` at gain `pga`.
int32_t expectedCode(double volts, int pga);

} // namespace sim

#endif
