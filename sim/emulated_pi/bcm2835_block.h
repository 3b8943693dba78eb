// SPDX-License-Identifier: GPL-3.0-or-later
// The BCM2835 peripheral block as the bcm2835 library drives it: GPIO
// function select, set, clear and level registers, pulls (GPPUD/GPPUDCLK on
// the Pi 1 to 3, GPIO_PUP_PDN_CNTRL on the Pi 4), edge and level detection
// with its event status; the SPI0 controller with its two 64-byte FIFOs; and
// the free-running system timer. The converter sits on SPI0, RESET on GPIO
// 18, chip select on GPIO 22, DRDY on GPIO 17, exactly as the library
// stand-in connects them, through the shared board.
//
// Every other peripheral (I2C, PWM, the clock manager, AUX, SMI, pads, ...)
// and every register of a modelled one that is not emulated (DMA, timer
// compares) is named when the program touches it: by default the run stops
// there with one line, so that a program never spins on a register that
// cannot answer. A poll of a modelled register that can no longer change
// meets the watchdog.
//
// Offsets are from the start of the peripheral block (the bus address
// 0x7E000000). Every access goes through read() and write(), one 32-bit word
// at a time; both run in the fault handler and touch only the board.
#ifndef SIM_BCM2835_BLOCK_H
#define SIM_BCM2835_BLOCK_H

#include <sysexits.h>

#include <cstdint>
#include <string>

#include "text_out.h"

namespace sim {
namespace pi {

// A Raspberry Pi model as the library sees it.
struct Model {
    int number;         // 1, 2, 3, 4
    uint32_t base;      // physical address of the peripheral block
    uint32_t size;      // its size
    double coreClockHz; // the clock that feeds SPI0
    int rangesBytes;    // /proc/device-tree/soc/ranges: 0 (missing), 12 or 16
};
const Model* model(int number); // null for an unknown model

// Offsets of the blocks and registers the library uses.
constexpr uint32_t kTimerBlock = 0x003000;
constexpr uint32_t kGpioBlock = 0x200000;
constexpr uint32_t kSpi0Block = 0x204000;
constexpr uint32_t kBlockSpan = 0x1000; // one page per block

// SPI0 CS bits.
constexpr uint32_t kCsSelect = 0x3, kCsCpha = 1u << 2, kCsCpol = 1u << 3, kCsClearTx = 1u << 4,
                   kCsClearRx = 1u << 5, kCsCspol = 1u << 6, kCsTa = 1u << 7, kCsDone = 1u << 16,
                   kCsRxd = 1u << 17, kCsTxd = 1u << 18, kCsRxr = 1u << 19, kCsRxf = 1u << 20,
                   kCsCspol0 = 1u << 21;
constexpr uint32_t kCsReset = 0x00041000; // TXD and REN

// The system timer starts this far below the wrap of its low word, so that
// a run soon crosses into the high word, and never at 0 (the library takes a
// timer reading 0 for one it cannot reach).
constexpr uint64_t kTimerStartUs = 0x100000000ull - 2000000ull;

// The status a run ends with when the emulation stops it (an unemulated
// register or instruction, the watchdog): sysexits' EX_UNAVAILABLE, which
// neither a launcher (125 to 127), a signal (128 and above) nor a wrapper
// such as timeout (124: the time ran out) gives, so that a harness can tell
// a refusal from a hang.
constexpr int kStoppedStatus = EX_UNAVAILABLE;

struct Settings {
    const Model* model = nullptr;
    bool traceRegisters = false; // a REG line in the trace for every access
    bool coreClockGiven = false; // ADS1256_SIM_CORE_CLOCK overrides the model's
    // An access to an unemulated register: stop the run (the default), or
    // only record it, read 0 and go on.
    bool stopOnUnemulated = true;
    // Board time a modelled register may keep reading the same value with
    // nothing else done, before the watchdog stops the run (0: never).
    uint64_t watchdogNs = 1000000000;
    // Ends the run: prints `line` and exits with kStoppedStatus. Called from
    // the fault handler; never returns.
    void (*stop)(const char* line) = nullptr;
};

// A fresh block (all pins inputs, SPI0 idle, timer running) for the board.
void start(const Settings& settings);

uint32_t read(uint32_t offset);
void write(uint32_t offset, uint32_t value);

// The process mapped the block (all of it, or the GPIO page only) and
// released it again. Accesses outside what is mapped are breaches.
void mapped(bool wholeBlock);
void released();
// An access to a page the process holds no mapping for.
void accessOutsideMapping(uint32_t offset, bool store);

// Counts for the report and the measurements.
struct Counts {
    uint64_t gpio = 0, spi0 = 0, timer = 0, other = 0;
};
Counts counts();

// The register-level checks as report lines.
void checkReport(TextOut& out);

} // namespace pi
} // namespace sim

#endif
