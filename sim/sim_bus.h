// The board model behind the bcm2835 stand-in: GPIO functions and levels,
// the SPI0 controller's state, the process's rights, and the converter on
// the bus. Shared by the library stand-in and the test back door.
#ifndef SIM_BUS_H
#define SIM_BUS_H

#include <array>
#include <cstdint>
#include <memory>

#include <signal.h>

#include "ads1256_model.h"
#include "sim_board.h"
#include "sim_trace.h"

namespace sim {

constexpr int kGpioCount = 54;
constexpr uint8_t kPinReset = 18, kPinCs = 22, kPinDrdy = 17;

struct Board {
    Config config;
    std::unique_ptr<Ads1256Model> adc; // null: no converter on the bus

    std::array<uint8_t, kGpioCount> fsel{};  // function select of every pin
    std::array<uint8_t, kGpioCount> latch{}; // output latch of every pin
    bool csHigh = true;    // chip select as the converter sees it
    bool resetHigh = true; // RESET as the converter sees it

    bool initialised = false; // bcm2835_init succeeded
    bool closed = false;      // bcm2835_close called since
    bool spiMapped = false;   // the process may reach SPI0
    SpiState spi{};
    double spiHz = 0; // a front end that sets the SPI clock in hertz (spidev); 0: from spi.divider

    uint64_t drdyReads = 0;
    uint64_t frames = 0;
    uint64_t forceLowOnRead = 0; // reads to go until a forced low (0: none)
    bool spiClockNoted = false;

    Trace trace;
    Checks checks;

    // A program run that writes a trace or report file (set before main).
    bool writesFiles = false;
};

// A program's SIGINT handler ends it with bcm2835_close, which writes the
// trace and the report. Every library call of such a run holds off signals
// while it updates the board's records (strings, vectors, stdio), so that the
// handler never finds them half changed, nor the heap or a stream locked by
// the call it interrupted. The real library's calls are plain register
// accesses and need nothing of the kind.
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
void finishRun();                      // write the trace file and the report
// A program run: the board from the ADS1256_SIM_* settings (a malformed one
// ends the process with status 2), the trace and report written at its end.
void startProgramRun();
// True while a program run writes its trace to a file: then every call that
// changes the records holds off signals (SignalHold).
bool tracingToFile();
double spiClockHz(uint16_t divider);
double currentSpiHz(); // the clock of the SPI bytes, whichever front end set it

// What a front end does to the converter's side of the board. Each front end
// first checks what its own interface demands (mapping, descriptors), then:
void driveConverterPins(); // after a change of fsel or latch of RESET or CS
void pinAccess();          // one GPIO access: a little virtual time
// One read of a pin, as a GPIO level register shows it: an output reads its
// latch, DRDY the converter, any other input 0. A high DRDY in virtual time
// moves the clock on to the converter's next change of it.
uint8_t readPin(uint8_t pin);
// One byte clocked at `hz` while the converter is selected (a breach when
// not: `via` names the call in the trace). Returns the byte clocked in.
uint8_t transferByte(uint8_t value, double hz, const char* via);

} // namespace sim

#endif
