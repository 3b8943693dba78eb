// SPDX-License-Identifier: GPL-3.0-or-later
// The board model behind the bcm2835 stand-in: GPIO functions and levels,
// the SPI0 controller's state, the process's rights, and the converter on
// the bus. Shared by the front ends (the library stand-in, the emulated
// machines) and the test back door.
#ifndef BOARD_H
#define BOARD_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <signal.h>

#include "ads1256_model.h"
#include "backdoor.h"
#include "sim_trace.h"

namespace sim {

constexpr int kGpioCount = 54;
constexpr uint8_t kPinReset = 18, kPinCs = 22, kPinDrdy = 17;

struct Board {
    Config config;
    std::unique_ptr<Ads1256Model> adc; // null: no converter on the bus

    std::array<uint8_t, kGpioCount> fsel{};  // function select of every pin
    std::array<uint8_t, kGpioCount> latch{}; // output latch of every pin
    bool csHigh = true;                      // chip select as the converter sees it
    bool resetHigh = true;                   // RESET as the converter sees it

    bool initialised = false; // bcm2835_init succeeded
    bool closed = false;      // bcm2835_close called since
    bool spiMapped = false;   // the process may reach SPI0
    SpiState spi{};

    uint64_t drdyReads = 0;
    uint64_t frames = 0;
    uint64_t forceLowOnRead = 0; // reads to go until a forced low (0: none)
    bool spiClockNoted = false;
    double coreClockHz = 0; // feeds SPI0: set by the front end for its Pi model
    double spiHz = 0;       // a front end that sets the SPI clock in hertz (spidev); 0: from the divider

    // The front end's own lines at the end of the report (the emulated
    // peripheral block's register-level checks). Written without the heap
    // or stdio: it may run in a signal handler.
    void (*reportSection)(TextOut& out) = nullptr;

    std::optional<std::mt19937_64> jitter; // virtual time with timing jitter

    Trace trace;
    Checks checks;

    // A program run that writes a trace or report file (set before main).
    bool writesFiles = false;
};

// A program's SIGINT handler ends it with bcm2835_close, which writes the
// trace and the report. Every library call of such a run holds off signals
// while it updates the board's records, so that the handler never finds
// them half changed. (The records of a program run never use the heap, so a
// handler that interrupted the program's own malloc finds nothing locked.)
// The real library's calls are plain register accesses and need nothing of
// the kind.
class SignalHold {
public:
    explicit SignalHold(bool on);
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    bool held_;
    sigset_t previous_;
};

Board& board();
void startBoard(const Config& config); // fresh board from `config`
// Writes the trace file and the report (at exit, at bcm2835_close, and when
// a SIGTERM, SIGINT or SIGHUP without a handler of the program's ends the
// run). Safe in a signal handler: no heap, no stdio.
void finishRun();
void writeReport(TextOut& out); // the summary of the run so far
// The board's handler of SIGTERM, SIGINT and SIGHUP in a program run that
// writes files (installed where the program found the default): an
// emulated machine shows the program the default in its place.
void (*endSignalHandler())(int);
double spiClockHz(uint16_t divider);         // from the board's core clock
unsigned effectiveDivider(uint16_t divider); // as SPI0 divides
// True while a program run writes its trace to a file: then every call that
// changes the records holds off signals (SignalHold).
bool tracingToFile();
// One GPIO access: a little virtual time (in real time, whatever it takes).
void pinAccess();
// One read of the GPIO level register of `bank` (GPIO 32 x bank onwards),
// for the pins in `mask`, as every front end sees it: an output reads its
// latch, DRDY the converter (or a level forced by the back door; with no
// converter, a dead board's pull-up or on an empty header the pin's pull),
// any other input what `undriven` gives for it (the front end's pulls;
// null: 0). A read
// that takes in DRDY counts and traces as one read of it, and a high DRDY in
// virtual time moves the clock on to the converter's next change of it. One
// GPIO access of time, whatever the mask.
uint32_t readPins(int bank, uint32_t mask, uint8_t (*undriven)(uint8_t pin) = nullptr);
// One pin of it (the bcm2835 library's gpio_lev, one line of a chip).
uint8_t readPin(uint8_t pin, uint8_t (*undriven)(uint8_t pin) = nullptr);
// RESET and chip select as the converter sees them, after a change of a pin's
// function or output latch: tells the converter and opens or closes frames.
void driveConverterPins();
// Notes the SPI clock (and a mode the converter cannot work with) once, at
// the first byte.
void noteSpiSettings(double hz);
// One byte exchanged with the converter during [t0, t1]: a breach when the
// converter is not selected; `idleMiso` is what the Pi reads when nothing
// drives its MISO line.
uint8_t converterByte(uint8_t value, uint64_t t0, uint64_t t1, uint8_t idleMiso);
uint8_t idleMiso(); // what MISO reads when no converter drives it
// A program run, before main: the board from the ADS1256_SIM_* settings, the
// trace and report written at exit. A malformed setting ends the process.
void startProgramRun();
[[noreturn]] void settingError(const std::string& error); // message, exit 2

// ---- What a Pi spends ----------------------------------------------------------
//
// The emulations answer a register access or a system call in whatever time
// the host takes, far from a Pi's: the emulated Pi's faulting access costs
// the host microseconds where a Pi's bus takes some 100 ns, the emulated
// kernel devices' calls cost the host next to nothing where a Pi's kernel
// spends microseconds. ADS1256_SIM_COST says what virtual time charges:
//   host      (the default) nothing beyond the board's own bus times;
//   pi        the Pi model's estimates (piCosts);
//   register=NS,gpio=NS,spi-call=NS,spi-byte=NS  (any of them) explicit.
enum class Cost { Register, GpioCall, SpiCall, SpiByte };
struct Costs {
    uint64_t registerNs = 0; // one peripheral register access (emulated Pi)
    uint64_t gpioCallNs = 0; // one GPIO line get or set ioctl (kernel devices)
    uint64_t spiCallNs = 0;  // one SPI_IOC_MESSAGE, read or write of spidev
    uint64_t spiByteNs = 0;  // each byte of it, beyond its 8 clocks
};
// Estimates for Pi model 1 to 5 (see docs/emulated-pi.md, "Time").
Costs piCosts(int pi);
// Reads ADS1256_SIM_COST for Pi model `pi` (a malformed one ends the run
// with status 2); `front` is what this front end's accesses are, for the
// note on falling behind.
void startCosts(int pi, Cost front);
// Virtual time: moves the clock on by what a Pi spends on `count` of `kind`.
void charge(Cost kind, uint64_t count = 1);
// Real time: one access answered now; the host's pace is taken from the
// gaps between the accesses of a burst.
void hostAccess();
// The end of a real-time run that read the converter: one line on standard
// error when reads met a data update while the host answered each access
// well slower than a Pi, with how often and the setting to use. Once per
// process; no heap or stdio (it may run in a signal handler).
void sayIfBehind();

// What takes a random extra time with jitter, in virtual time only.
enum class Jitter { Sleep, Spin, Pin, Byte };
double jitterNs(Jitter kind);

} // namespace sim

#endif
