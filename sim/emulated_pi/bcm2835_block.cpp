// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated BCM2835 peripheral block behind the real bcm2835 library.
#include "bcm2835_block.h"

#include <bcm2835.h>

#include <cinttypes>
#include <cstdio>

#include "board.h"
#include "sim_clock.h"
#include "pi_constants.h"

namespace sim {
namespace pi {

const Model* model(int number)
{
    // Peripheral base and size as /proc/device-tree/soc/ranges gives them
    // (the Pi 1 has no such file: the library falls back to its base), and
    // the core clock each model runs SPI0 from by default.
    static const Model models[] = {
        {1, 0x20000000u, 0x01000000u, 250e6, 0},
        {2, 0x3F000000u, 0x01000000u, 250e6, 12},
        {3, 0x3F000000u, 0x01000000u, 400e6, 12},
        {4, 0xFE000000u, 0x01800000u, 500e6, 16},
    };
    for (const Model& m : models)
        if (m.number == number)
            return &m;
    return nullptr;
}

namespace {

constexpr int kFifoDepth = 16;
// GPIO 0 to 8 come out of reset pulled up, 9 and above pulled down.
constexpr int kLastPulledUp = 8;
constexpr uint8_t kAlt0 = BCM2835_GPIO_FSEL_ALT0;
constexpr uint8_t kOutput = BCM2835_GPIO_FSEL_OUTP;
constexpr uint8_t kInput = BCM2835_GPIO_FSEL_INPT;
// The control bits of SPI0 CS that a write sets (the rest are status, or
// the one-shot CLEAR bits).
constexpr uint32_t kCsWritable = kCsSelect | kCsCpha | kCsCpol | kCsCspol | kCsTa | 0x0000FF00u | 0x03E00000u;

struct Received {
    uint8_t value;
    uint64_t at; // when the last bit has been clocked in
};

// One check of the register state, evaluated at a given moment.
enum CheckState { NotReached, Passed, Failed };
struct Check {
    const char* what;
    CheckState state = NotReached;
    char detail[96] = "";
};

struct Block {
    Settings settings;
    uint32_t cs = kCsReset, clk = 0, dlen = 0;
    Received rx[kFifoDepth];
    int rxHead = 0, rxCount = 0;
    uint64_t busyUntil = 0; // the shifter is busy until then
    bool wholeBlock = false, isMapped = false, wasReleased = false, spiPinsSeen = false;
    uint64_t taClearWrites = 0, outsideAccesses = 0;
    // Virtual time: how far the timer runs ahead of the board's clock, and
    // whether the last register access was a timer reading (a busy wait).
    uint64_t timerLeadNs = 0;
    bool polling = false, firstStep = false;
    Counts counts;
    Check pins{"after start-up, GPIO 7 to 11 in ALT0, 18 and 22 outputs, 17 an input"};
    Check mode{"after start-up, SPI0 with CPOL 0, CPHA 1, chip select 0 active low"};
    Check divider{"after start-up, SPI0 clock divider as built"};
    Check released{"after release, GPIO 7 to 11 inputs"};
};

// The block's state, made on first use: the emulation starts from the
// preload library's constructor, which may run before this file's.
Block& blk()
{
    static Block b;
    return b;
}

// The system timer's microseconds at the board's time now.
uint64_t timerUs()
{
    if (!clk::isVirtual())
        return kTimerStartUs + clk::realMonotonicNs() / 1000;
    return kTimerStartUs + (clk::now() + blk().timerLeadNs) / 1000;
}

void fail(Check& c, const char* kind, const char* detail)
{
    c.state = Failed;
    std::snprintf(c.detail, sizeof c.detail, "%s", detail);
    board().checks.breach(kind, detail, clk::now());
}

void pass(Check& c)
{
    if (c.state == NotReached)
        c.state = Passed;
}

// The pins and SPI0 as DEV_ModuleInit must leave them, at the first byte.
void checkStartUp()
{
    Board& b = board();
    char buf[96];
    for (int pin : {7, 8, 9, 10, 11, 17, 18, 22}) {
        uint8_t want = pin == 17 ? kInput : pin >= 18 ? kOutput : kAlt0;
        if (b.fsel[pin] != want) {
            std::snprintf(buf, sizeof buf, "GPIO %d has function %u, not %u", pin, b.fsel[pin], want);
            fail(blk().pins, "pin set-up", buf);
            break;
        }
    }
    pass(blk().pins);
    uint32_t cspol0 = blk().cs & kCsCspol0, cspol = blk().cs & kCsCspol;
    if ((blk().cs & kCsCpol) || !(blk().cs & kCsCpha) || (blk().cs & kCsSelect) || cspol0 || cspol) {
        std::snprintf(buf, sizeof buf, "SPI0 CS 0x%08" PRIX32, blk().cs);
        fail(blk().mode, "SPI0 set-up", buf);
    }
    pass(blk().mode);
    if (blk().clk != blk().settings.expectedDivider) {
        std::snprintf(buf, sizeof buf, "SPI0 CLK %" PRIu32 ", not %u", blk().clk,
                      blk().settings.expectedDivider);
        fail(blk().divider, "SPI0 set-up", buf);
    }
    pass(blk().divider);
}

bool spiPinsInAlt0()
{
    Board& b = board();
    for (int pin = 7; pin <= 11; ++pin)
        if (b.fsel[pin] != kAlt0)
            return false;
    return true;
}

void traceAccess(const char* name, uint32_t offset, bool store, uint32_t value)
{
    Board& b = board();
    if (!blk().settings.traceRegisters || !b.trace.active())
        return;
    char buf[64];
    if (name)
        std::snprintf(buf, sizeof buf, "%s %c 0x%08" PRIX32, name, store ? 'w' : 'r', value);
    else
        std::snprintf(buf, sizeof buf, "0x%06" PRIX32 " %c 0x%08" PRIX32, offset, store ? 'w' : 'r', value);
    b.trace.registerAccess(buf, clk::now());
}

void unemulated(uint32_t offset, bool store)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s at offset 0x%06" PRIX32, store ? "write" : "read", offset);
    board().checks.breach("access to an unemulated register", buf, clk::now());
    ++blk().counts.other;
}

// Virtual time: a GPIO access takes as long as on the library stand-in.
void pinAccess()
{
    if (clk::isVirtual())
        clk::advance(k::kPinAccessNs + (uint64_t)jitterNs(Jitter::Pin));
}

// ---- GPIO ----------------------------------------------------------------------

uint8_t inputLevel(int pin, uint64_t t)
{
    Board& b = board();
    if (pin == kPinDrdy) {
        if (b.adc)
            return b.adc->drdy(t) ? 1 : 0;
        // An empty header: GPIO 17's pull-down. A dead board pulls it up.
        return b.config.fault == Fault::Absent ? 0 : 1;
    }
    if (b.fsel[pin] == kAlt0 && (pin == 7 || pin == 8))
        return 1; // chip enables idle high
    return pin <= kLastPulledUp ? 1 : 0;
}

// GPLEV0/1: the shared board's pin read, with the Pi's pulls on the inputs
// nothing drives.
uint32_t readLevels(int bank)
{
    return readPins(bank, ~0u, [](uint8_t pin) { return inputLevel(pin, 0); });
}

void writeLatches(int bank, uint32_t bits, uint8_t level)
{
    Board& b = board();
    uint64_t t = clk::now();
    for (int i = 0; i < 32; ++i) {
        int pin = bank * 32 + i;
        if (!(bits & (1u << i)) || pin >= kGpioCount)
            continue;
        b.trace.pinWrite((uint8_t)pin, level, t);
        if (b.fsel[pin] != kOutput) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "pin %d", pin);
            b.checks.breach("write to non-output pin", buf, t);
        }
        b.latch[pin] = level;
    }
    pinAccess();
    driveConverterPins();
}

uint32_t readFsel(int reg)
{
    Board& b = board();
    uint32_t v = 0;
    for (int i = 0; i < 10; ++i) {
        int pin = reg * 10 + i;
        if (pin < kGpioCount)
            v |= (uint32_t)(b.fsel[pin] & 7) << (3 * i);
    }
    return v;
}

void writeFsel(int reg, uint32_t v)
{
    Board& b = board();
    for (int i = 0; i < 10; ++i) {
        int pin = reg * 10 + i;
        if (pin < kGpioCount)
            b.fsel[pin] = (uint8_t)((v >> (3 * i)) & 7);
    }
    if (spiPinsInAlt0()) {
        blk().spiPinsSeen = true;
        b.spi.begun = true;
    } else {
        b.spi.begun = false;
    }
    // A pin that has just become an output drives its latch from now on.
    driveConverterPins();
}

const char* gpioName(uint32_t r)
{
    static const char* const names[] = {"GPFSEL0", "GPFSEL1", "GPFSEL2", "GPFSEL3", "GPFSEL4",
                                        "GPFSEL5", nullptr,   "GPSET0",  "GPSET1",  nullptr,
                                        "GPCLR0",  "GPCLR1",  nullptr,   "GPLEV0",  "GPLEV1"};
    return r / 4 < sizeof names / sizeof names[0] ? names[r / 4] : nullptr;
}

bool gpioAccess(uint32_t r, bool store, uint32_t& value)
{
    ++blk().counts.gpio;
    switch (r) {
    case 0x00:
    case 0x04:
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x14:
        if (store)
            writeFsel((int)(r / 4), value);
        else
            value = readFsel((int)(r / 4));
        return true;
    case 0x1C:
    case 0x20: // GPSET0, GPSET1 (write only: read as 0)
        if (store)
            writeLatches(r == 0x20, value, 1);
        else
            value = 0;
        return true;
    case 0x28:
    case 0x2C: // GPCLR0, GPCLR1
        if (store)
            writeLatches(r == 0x2C, value, 0);
        else
            value = 0;
        return true;
    case 0x34:
    case 0x38: // GPLEV0, GPLEV1 (read only)
        if (!store)
            value = readLevels(r == 0x38);
        return true;
    default:
        --blk().counts.gpio;
        return false;
    }
}

// ---- SPI0 ----------------------------------------------------------------------

bool shifting(uint64_t t)
{
    return blk().busyUntil > t;
}

uint32_t readCs()
{
    uint64_t t = clk::now();
    // The library polls DONE: a byte still on the wire is done when its last
    // bit is, and virtual time goes straight there.
    if ((blk().cs & kCsTa) && shifting(t) && clk::isVirtual()) {
        clk::jumpTo(blk().busyUntil);
        t = clk::now();
    }
    uint32_t v = blk().cs & kCsWritable;
    int ready = 0, inFlight = 0;
    for (int i = 0; i < blk().rxCount; ++i) {
        if (blk().rx[(blk().rxHead + i) % kFifoDepth].at <= t)
            ++ready;
        else
            ++inFlight;
    }
    if ((blk().cs & kCsTa) && !shifting(t))
        v |= kCsDone;
    if (ready > 0)
        v |= kCsRxd;
    if (inFlight < kFifoDepth)
        v |= kCsTxd;
    if ((blk().cs & kCsTa) && ready >= kFifoDepth * 3 / 4)
        v |= kCsRxr;
    if (ready == kFifoDepth)
        v |= kCsRxf;
    return v;
}

void writeCs(uint32_t v)
{
    if (v & kCsClearRx)
        blk().rxCount = 0;
    // Clearing the transmit FIFO cannot recall a byte already on the wire;
    // nothing else waits in it (every byte is shifted as it is written).
    blk().cs = (blk().cs & ~kCsWritable) | (v & kCsWritable);
    board().spi.mode = (uint8_t)(((blk().cs & kCsCpol) ? 2 : 0) | ((blk().cs & kCsCpha) ? 1 : 0));
}

double sclkHz()
{
    return spiClockHz((uint16_t)blk().clk);
}

void writeFifo(uint32_t v)
{
    Board& b = board();
    uint64_t t = clk::now();
    if (!(blk().cs & kCsTa)) {
        ++blk().taClearWrites;
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%02" PRIX32, v & 0xFF);
        b.checks.breach("transfer with TA clear", buf, t);
        return;
    }
    if (blk().pins.state == NotReached)
        checkStartUp();
    double hz = sclkHz();
    noteSpiSettings(hz);
    // With jitter: the library's own time around the byte comes first.
    if (clk::isVirtual())
        clk::advance((uint64_t)jitterNs(Jitter::Byte));
    t = clk::now();
    uint64_t t0 = blk().busyUntil > t ? blk().busyUntil : t;
    uint64_t t1 = t0 + (uint64_t)(8.0 * 1e9 / hz + 0.5);
    blk().busyUntil = t1;
    uint8_t rx = idleMiso();
    if (spiPinsInAlt0()) {
        rx = converterByte((uint8_t)v, t0, t1, rx);
    } else {
        b.checks.breach("transfer with the SPI pins not in ALT0", "", t);
    }
    if (blk().rxCount == kFifoDepth) {
        b.checks.breach("SPI0 receive FIFO overrun", "", t);
        return;
    }
    blk().rx[(blk().rxHead + blk().rxCount) % kFifoDepth] = Received{rx, t1};
    ++blk().rxCount;
}

uint32_t readFifo()
{
    uint64_t t = clk::now();
    if (blk().rxCount == 0 || blk().rx[blk().rxHead].at > t) {
        board().checks.breach("read of an empty receive FIFO", "", t);
        return 0;
    }
    uint8_t v = blk().rx[blk().rxHead].value;
    blk().rxHead = (blk().rxHead + 1) % kFifoDepth;
    --blk().rxCount;
    return v;
}

const char* spiName(uint32_t r)
{
    static const char* const names[] = {"SPI0_CS", "SPI0_FIFO", "SPI0_CLK", "SPI0_DLEN"};
    return r / 4 < 4 ? names[r / 4] : nullptr;
}

bool spiAccess(uint32_t r, bool store, uint32_t& value)
{
    ++blk().counts.spi0;
    switch (r) {
    case 0x00:
        if (store)
            writeCs(value);
        else
            value = readCs();
        return true;
    case 0x04:
        if (store)
            writeFifo(value);
        else
            value = readFifo();
        return true;
    case 0x08:
        if (store) {
            blk().clk = value & 0xFFFF;
            board().spi.divider = (uint16_t)blk().clk;
        } else {
            value = blk().clk;
        }
        return true;
    case 0x0C:
        if (store)
            blk().dlen = value & 0xFFFF;
        else
            value = blk().dlen;
        return true;
    default:
        --blk().counts.spi0;
        return false;
    }
}

// ---- System timer -----------------------------------------------------------------

// The library's microsecond wait reads the timer, then reads it again until
// it shows the start plus the wait. In virtual time the first reading of a
// wait finds the timer just ticking (its lead over the board's clock grows by
// less than a microsecond, so it never runs backwards), and every further
// reading moves the clock on by one microsecond: the wait takes exactly as
// long as asked, as on the library stand-in, and costs one access per
// microsecond.
bool timerAccess(uint32_t r, bool store, uint32_t& value)
{
    if (store || (r != 0x04 && r != 0x08))
        return false;
    Block& b = blk();
    ++b.counts.timer;
    if (r == 0x04 && clk::isVirtual()) {
        if (b.polling) {
            // With jitter, a wait's first step carries the busy wait's
            // random overrun.
            clk::advance(1000 + (b.firstStep ? (uint64_t)jitterNs(Jitter::Spin) : 0));
            b.firstStep = false;
        } else {
            b.firstStep = true;
            uint64_t at = clk::now() + b.timerLeadNs;
            b.timerLeadNs += (1000 - at % 1000) % 1000;
        }
    }
    uint64_t us = timerUs();
    value = r == 0x04 ? (uint32_t)us : (uint32_t)(us >> 32);
    if (r == 0x04)
        b.polling = true;
    return true;
}

bool access(uint32_t offset, bool store, uint32_t& value, const char*& name)
{
    name = nullptr;
    if (!blk().isMapped ||
        (!blk().wholeBlock && (offset < kGpioBlock || offset >= kGpioBlock + kBlockSpan))) {
        accessOutsideMapping(offset, store);
        value = store ? value : 0;
        return true;
    }
    uint32_t r;
    if (offset < kTimerBlock || offset >= kTimerBlock + kBlockSpan)
        blk().polling = false;
    if (offset >= kGpioBlock && offset < kGpioBlock + kBlockSpan) {
        r = offset - kGpioBlock;
        name = gpioName(r);
        return gpioAccess(r, store, value);
    }
    if (offset >= kSpi0Block && offset < kSpi0Block + kBlockSpan) {
        r = offset - kSpi0Block;
        name = spiName(r);
        return spiAccess(r, store, value);
    }
    if (offset >= kTimerBlock && offset < kTimerBlock + kBlockSpan) {
        r = offset - kTimerBlock;
        name = r == 0x04 ? "ST_CLO" : r == 0x08 ? "ST_CHI" : nullptr;
        return timerAccess(r, store, value);
    }
    return false;
}

} // namespace

void start(const Settings& settings)
{
    blk() = Block();
    blk().settings = settings;
    if (!settings.coreClockGiven)
        board().coreClockHz = settings.model->coreClockHz;
    // The library reverses bytes in software for LSB first; on the wire
    // every byte goes most significant bit first.
    board().spi.bitOrder = BCM2835_SPI_BIT_ORDER_MSBFIRST;
}

uint32_t read(uint32_t offset)
{
    uint32_t value = 0;
    const char* name;
    if (!access(offset, false, value, name)) {
        unemulated(offset, false);
        value = 0;
    }
    traceAccess(name, offset, false, value);
    return value;
}

void write(uint32_t offset, uint32_t value)
{
    const char* name;
    uint32_t v = value;
    if (!access(offset, true, v, name))
        unemulated(offset, true);
    traceAccess(name, offset, true, value);
}

void mapped(bool wholeBlock)
{
    Board& b = board();
    blk().isMapped = true;
    blk().wholeBlock = wholeBlock;
    b.initialised = true;
    b.closed = false;
    b.spiMapped = wholeBlock;
}

void released()
{
    Board& b = board();
    blk().isMapped = false;
    blk().wasReleased = true;
    b.initialised = false;
    b.closed = true;
    if (blk().spiPinsSeen) {
        for (int pin = 7; pin <= 11; ++pin) {
            if (b.fsel[pin] != kInput) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "GPIO %d has function %u", pin, b.fsel[pin]);
                fail(blk().released, "pins left to SPI0", buf);
                break;
            }
        }
        pass(blk().released);
    }
}

void accessOutsideMapping(uint32_t offset, bool store)
{
    ++blk().outsideAccesses;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s at offset 0x%06" PRIX32 "%s", store ? "write" : "read", offset,
                  blk().wasReleased ? " after release" : "");
    board().checks.breach("access to a block not mapped", buf, clk::now());
}

Counts counts()
{
    return blk().counts;
}

void checkReport(TextOut& o)
{
    // Without the heap or stdio: the report may be written by a signal
    // handler.
    const Model& m = *blk().settings.model;
    o << "emulated pi: model ";
    o.dec((uint64_t)m.number) << ", peripherals at 0x";
    for (int shift = 24; shift >= 0; shift -= 8)
        o.hex2((m.base >> shift) & 0xFF);
    o << ", core clock ";
    o.fixed(m.coreClockHz / 1e6, 0) << " MHz\nregister accesses: gpio ";
    o.dec(blk().counts.gpio) << ", spi0 ";
    o.dec(blk().counts.spi0) << ", system timer ";
    o.dec(blk().counts.timer) << ", other ";
    o.dec(blk().counts.other) << "\nregister checks:\n";
    for (const Check* c : {&blk().pins, &blk().mode, &blk().divider, &blk().released}) {
        o << "  " << c->what << ": ";
        if (c->state == Passed)
            o << "ok";
        else if (c->state == Failed)
            o << "FAILED, " << c->detail;
        else
            o << "not reached";
        o << "\n";
    }
    o << "  transfers with TA clear: ";
    o.dec(blk().taClearWrites) << "\n  accesses outside a mapped block: ";
    o.dec(blk().outsideAccesses) << "\nmapping released: " << (blk().wasReleased ? "yes" : "no") << "\n";
}

} // namespace pi
} // namespace sim
