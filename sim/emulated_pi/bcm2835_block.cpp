// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated BCM2835 peripheral block behind the real bcm2835 library.
#include "bcm2835_block.h"

#include <bcm2835.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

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

// SPI0's FIFOs: 64 bytes each way, as Linux's spi-bcm2835 driver relies on (it
// fills 64 bytes blind and drains 48 when RXR says three quarters full).
constexpr int kFifoDepth = 64;
// GPIO 0 to 8 come out of reset pulled up, 9 and above pulled down.
constexpr int kLastPulledUp = 8;
constexpr uint8_t kAlt0 = BCM2835_GPIO_FSEL_ALT0;
constexpr uint8_t kOutput = BCM2835_GPIO_FSEL_OUTP;
constexpr uint8_t kInput = BCM2835_GPIO_FSEL_INPT;
// Pulls as GPPUD encodes them.
constexpr uint8_t kPullNone = 0, kPullDown = 1, kPullUp = 2;
// What the BCM2835 (Pi 1 to 3) reads at the offsets where the BCM2711 has
// its pull registers: "gpio". The library tells the two apart by it.
constexpr uint32_t kNoRegister = 0x6770696F;
// The control bits of SPI0 CS that a write sets (the rest are status, or
// the one-shot CLEAR bits).
constexpr uint32_t kCsWritable = kCsSelect | kCsCpha | kCsCpol | kCsCspol | kCsTa | 0x0000FF00u | 0x03E00000u;
constexpr uint32_t kCsDmaen = BCM2835_SPI0_CS_DMAEN, kCsLossi = BCM2835_SPI0_CS_LEN;

// The modelled registers, each by its offset in its block, with the names
// of the BCM2835 ARM Peripherals manual (the BCM2711's for its pull
// registers). Written here from the chip's documentation, not taken from the
// library's header: the library is what the emulation checks.
enum GpioRegister : uint32_t {
    GPFSEL0 = 0x00,
    GPFSEL1 = 0x04,
    GPFSEL2 = 0x08,
    GPFSEL3 = 0x0C,
    GPFSEL4 = 0x10,
    GPFSEL5 = 0x14,
    GPSET0 = 0x1C,
    GPSET1 = 0x20,
    GPCLR0 = 0x28,
    GPCLR1 = 0x2C,
    GPLEV0 = 0x34,
    GPLEV1 = 0x38,
    GPEDS0 = 0x40,
    GPEDS1 = 0x44,
    GPREN0 = 0x4C,
    GPREN1 = 0x50,
    GPFEN0 = 0x58,
    GPFEN1 = 0x5C,
    GPHEN0 = 0x64,
    GPHEN1 = 0x68,
    GPLEN0 = 0x70,
    GPLEN1 = 0x74,
    GPAREN0 = 0x7C,
    GPAREN1 = 0x80,
    GPAFEN0 = 0x88,
    GPAFEN1 = 0x8C,
    GPPUD = 0x94,
    GPPUDCLK0 = 0x98,
    GPPUDCLK1 = 0x9C,
    GPIO_PUP_PDN_CNTRL_REG0 = 0xE4,
    GPIO_PUP_PDN_CNTRL_REG1 = 0xE8,
    GPIO_PUP_PDN_CNTRL_REG2 = 0xEC,
    GPIO_PUP_PDN_CNTRL_REG3 = 0xF0,
};
enum Spi0Register : uint32_t { SPI0_CS = 0x00, SPI0_FIFO = 0x04, SPI0_CLK = 0x08, SPI0_DLEN = 0x0C };
enum TimerRegister : uint32_t { ST_CLO = 0x04, ST_CHI = 0x08 };

struct Byte {
    uint8_t value;
    uint64_t at; // RX: when its last bit has been clocked in
};

// A FIFO of bytes, kFifoDepth deep.
struct Fifo {
    Byte b[kFifoDepth];
    int head = 0, count = 0;
    Byte& front() { return b[head]; }
    Byte& at(int i) { return b[(head + i) % kFifoDepth]; }
    bool full() const { return count == kFifoDepth; }
    void push(Byte x)
    {
        b[(head + count) % kFifoDepth] = x;
        ++count;
    }
    void pop()
    {
        head = (head + 1) % kFifoDepth;
        --count;
    }
};

// One check of the register state, evaluated at a given moment.
enum CheckState { NotReached, Passed, Failed };
struct Check {
    const char* what;
    bool isBreach = true; // a failure is a breach (otherwise only reported)
    CheckState state = NotReached;
    char detail[96] = "";
};

// Edge and level detection: one bit per pin in each mask.
struct Detect {
    uint64_t rising = 0, falling = 0, high = 0, low = 0; // GPREN/GPAREN, GPFEN/GPAFEN, GPHEN, GPLEN
    uint64_t ren = 0, aren = 0, fen = 0, afen = 0;       // as written, for reading back
    uint64_t status = 0;                                 // GPEDS
    uint8_t last[kGpioCount] = {};                       // each pin's level when last looked at
    // DRDY between two looks: its next change as the converter gave it then.
    bool drdyChangeKnown = false;
    uint64_t drdyChangeAt = 0;
    // What DRDY's event, once GPEDS shows it, tells the program: the line
    // went (or is) low.
    bool drdyEventLow = false;
    uint64_t any() const { return rising | falling | high | low; }
};

struct Block {
    Settings settings;
    uint32_t cs = kCsReset, clk = 0, dlen = 0;
    Fifo tx, rx;            // RX holds a byte from the moment it starts on the wire
    uint64_t busyUntil = 0; // the shifter is busy until then
    uint32_t lastCs = 0;    // the last CS reading, for polls that see no change
    bool csRead = false;
    uint8_t pull[kGpioCount] = {};
    uint32_t gppud = 0;
    Detect detect;
    bool wholeBlock = false, isMapped = false, wasReleased = false, spiPinsSeen = false;
    uint64_t taClearWrites = 0, outsideAccesses = 0, fullFifoWrites = 0;
    // Virtual time: how far the timer runs ahead of the board's clock, and
    // whether the last register access was a timer reading (a busy wait).
    uint64_t timerLeadNs = 0;
    bool polling = false, firstStep = false;
    // The watchdog: a run of reads of one register, all with one value.
    bool pollRun = false;
    uint32_t pollOffset = 0, pollValue = 0;
    uint64_t pollSince = 0;
    bool stopping = false; // the run is ending: record, never stop again
    Counts counts;
    Check pins{"after start-up, GPIO 9 to 11 in ALT0, 18 and 22 outputs, 17 an input"};
    Check mode{"after start-up, SPI0 with CPOL 0, CPHA 1"};
    Check divider{"after start-up, SPI0 clock divider even"};
    Check released{"after release, GPIO 7 to 11 inputs", false};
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
    if (c.isBreach)
        board().checks.breach(kind, detail, clk::now());
}

void pass(Check& c)
{
    if (c.state == NotReached)
        c.state = Passed;
}

// The converter's wiring and its SPI rules, at the first byte: whatever
// divider and SPI0 chip select the program chose, the converter needs its
// three SPI lines, RESET and chip select driven, DRDY read, and SPI mode 1.
// The clock's rate against the converter's rating is the board's own note.
void checkStartUp()
{
    Board& b = board();
    char buf[96];
    for (int pin : {9, 10, 11, 17, 18, 22}) {
        uint8_t want = pin == 17 ? kInput : pin >= 18 ? kOutput : kAlt0;
        if (b.fsel[pin] != want) {
            std::snprintf(buf, sizeof buf, "GPIO %d has function %u, not %u", pin, b.fsel[pin], want);
            fail(blk().pins, "pin set-up", buf);
            break;
        }
    }
    pass(blk().pins);
    if ((blk().cs & kCsCpol) || !(blk().cs & kCsCpha)) {
        std::snprintf(buf, sizeof buf, "SPI0 CS 0x%08" PRIX32 ": the converter needs SPI mode 1", blk().cs);
        fail(blk().mode, "SPI0 set-up", buf);
    }
    pass(blk().mode);
    // SPI0 divides by even numbers only: an odd CDIV is rounded down.
    if (blk().clk & 1) {
        std::snprintf(buf, sizeof buf, "SPI0 CLK %" PRIu32 " is odd: SPI0 divides by %u", blk().clk,
                      effectiveDivider((uint16_t)blk().clk));
        fail(blk().divider, "SPI0 set-up", buf);
    }
    pass(blk().divider);
}

// MISO, MOSI and SCLK: what carries bytes to and from the converter.
bool spiPinsInAlt0()
{
    Board& b = board();
    for (int pin = 9; pin <= 11; ++pin)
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

// Ends the run through the machine, unless it is ending already (exit
// handlers that still touch the block only get their accesses recorded).
void stopRun(const char* line)
{
    Block& k = blk();
    if (k.stopping || !k.settings.stop)
        return;
    k.stopping = true;
    k.settings.stop(line);
}

// ---- What is not emulated ------------------------------------------------------

struct RegisterName {
    uint32_t offset;
    const char* name;
    const char* what;
    const char* why = nullptr; // in place of the peripheral's
};

// A peripheral, or a part of a modelled one, that is not emulated. Offsets
// are from the peripheral block; the register offsets from `base`.
struct Unmodelled {
    uint32_t base, span;
    const char* name;
    const char* why;
    const RegisterName* regs;
    int regCount;
};

constexpr RegisterName kBscRegs[] = {
    {0x00, "C", "I2C control"},        {0x04, "S", "I2C status"},
    {0x08, "DLEN", "I2C data length"}, {0x0C, "A", "I2C slave address"},
    {0x10, "FIFO", "I2C data FIFO"},   {0x14, "DIV", "I2C clock divider"},
    {0x18, "DEL", "I2C data delay"},   {0x1C, "CLKT", "I2C clock stretch timeout"},
};
constexpr RegisterName kPwmRegs[] = {
    {0x00, "CTL", "PWM control"},  {0x04, "STA", "PWM status"},  {0x08, "DMAC", "PWM DMA configuration"},
    {0x10, "RNG1", "PWM range 1"}, {0x14, "DAT1", "PWM data 1"}, {0x18, "FIF1", "PWM FIFO"},
    {0x20, "RNG2", "PWM range 2"}, {0x24, "DAT2", "PWM data 2"},
};
constexpr RegisterName kClockRegs[] = {
    {0x70, "GP0CTL", "general purpose clock 0 control"},
    {0x74, "GP0DIV", "general purpose clock 0 divider"},
    {0x78, "GP1CTL", "general purpose clock 1 control"},
    {0x7C, "GP1DIV", "general purpose clock 1 divider"},
    {0x80, "GP2CTL", "general purpose clock 2 control"},
    {0x84, "GP2DIV", "general purpose clock 2 divider"},
    {0xA0, "PWMCTL", "PWM clock control"},
    {0xA4, "PWMDIV", "PWM clock divider"},
};
constexpr RegisterName kPadsRegs[] = {
    {0x1C, "RSTC", "reset control"},
    {0x20, "RSTS", "reset status"},
    {0x24, "WDOG", "watchdog"},
    {0x2C, "PADS_GPIO_0_27", "pad control of GPIO 0 to 27"},
    {0x30, "PADS_GPIO_28_45", "pad control of GPIO 28 to 45"},
    {0x34, "PADS_GPIO_46_53", "pad control of GPIO 46 to 53"},
};
constexpr RegisterName kAuxRegs[] = {
    {0x00, "IRQ", "auxiliary interrupt status"},
    {0x04, "ENABLES", "auxiliary enables"},
    {0x40, "MU_IO", "mini UART data"},
    {0x54, "MU_LSR", "mini UART line status"},
    {0x80, "SPI1_CNTL0", "SPI1 control 0"},
    {0x84, "SPI1_CNTL1", "SPI1 control 1"},
    {0x88, "SPI1_STAT", "SPI1 status"},
    {0x8C, "SPI1_PEEK", "SPI1 peek"},
    {0xA0, "SPI1_IO", "SPI1 data"},
    {0xB0, "SPI1_TXHOLD", "SPI1 data, chip select held"},
    {0xC0, "SPI2_CNTL0", "SPI2 control 0"},
    {0xC4, "SPI2_CNTL1", "SPI2 control 1"},
    {0xC8, "SPI2_STAT", "SPI2 status"},
    {0xE0, "SPI2_IO", "SPI2 data"},
};
constexpr RegisterName kSmiRegs[] = {
    {0x00, "CS", "SMI control and status"},
    {0x04, "L", "SMI length"},
    {0x08, "A", "SMI address"},
    {0x0C, "D", "SMI data"},
    {0x34, "DCS", "SMI direct control"},
    {0x38, "DA", "SMI direct address"},
    {0x3C, "DD", "SMI direct data"},
    {0x40, "FD", "SMI FIFO debug"},
};
// The BCM2835's pull registers, which the BCM2711 does not have.
constexpr RegisterName kGpioRegs[] = {
    {GPPUD, "GPPUD", "pull-up/down enable", "the Pi 4 has no such register"},
    {GPPUDCLK0, "GPPUDCLK0", "pull-up/down clock 0", "the Pi 4 has no such register"},
    {GPPUDCLK1, "GPPUDCLK1", "pull-up/down clock 1", "the Pi 4 has no such register"},
};

constexpr RegisterName kTimerRegs[] = {
    {0x00, "CS", "system timer compare status"}, {0x0C, "C0", "system timer compare 0"},
    {0x10, "C1", "system timer compare 1"},      {0x14, "C2", "system timer compare 2"},
    {0x18, "C3", "system timer compare 3"},
};
constexpr RegisterName kSpiRegs[] = {
    {0x10, "LTOH", "LoSSI output hold delay"},
    {0x14, "DC", "DMA request controls"},
};

#define ADS1256_REGS(table) table, (int)(sizeof table / sizeof table[0])
constexpr Unmodelled kUnmodelled[] = {
    {kGpioBlock, kBlockSpan, "GPIO", "this GPIO register is not emulated", ADS1256_REGS(kGpioRegs)},
    {kTimerBlock, kBlockSpan, "ST", "timer compares are not emulated", ADS1256_REGS(kTimerRegs)},
    {0x007000, kBlockSpan, "DMA", "DMA is not emulated", nullptr, 0},
    {0x00B000, kBlockSpan, "IRQ", "interrupts and the ARM timer are not emulated", nullptr, 0},
    {BCM2835_GPIO_PADS, kBlockSpan, "PM", "power management and pads are not emulated",
     ADS1256_REGS(kPadsRegs)},
    {BCM2835_CLOCK_BASE, kBlockSpan, "CM", "the clock manager is not emulated", ADS1256_REGS(kClockRegs)},
    {0x104000, kBlockSpan, "RNG", "the random number generator is not emulated", nullptr, 0},
    {0x201000, kBlockSpan, "UART0", "the UART is not emulated", nullptr, 0},
    {0x203000, kBlockSpan, "PCM", "PCM is not emulated", nullptr, 0},
    {kSpi0Block, kBlockSpan, "SPI0", "DMA requests and LoSSI are not emulated", ADS1256_REGS(kSpiRegs)},
    {BCM2835_BSC0_BASE, kBlockSpan, "BSC0", "I2C is not emulated", ADS1256_REGS(kBscRegs)},
    {BCM2835_GPIO_PWM, kBlockSpan, "PWM", "PWM is not emulated", ADS1256_REGS(kPwmRegs)},
    {BCM2835_AUX_BASE, kBlockSpan, "AUX", "the auxiliary UART and SPI1/SPI2 are not emulated",
     ADS1256_REGS(kAuxRegs)},
    {0x300000, kBlockSpan, "EMMC", "the SD host is not emulated", nullptr, 0},
    {BCM2835_SMI_BASE, kBlockSpan, "SMI", "SMI is not emulated", ADS1256_REGS(kSmiRegs)},
    {BCM2835_BSC1_BASE, kBlockSpan, "BSC1", "I2C is not emulated", ADS1256_REGS(kBscRegs)},
    {0x805000, kBlockSpan, "BSC2", "I2C is not emulated", ADS1256_REGS(kBscRegs)},
};
#undef ADS1256_REGS

const Unmodelled* unmodelledAt(uint32_t offset, const RegisterName** reg)
{
    *reg = nullptr;
    for (const Unmodelled& u : kUnmodelled) {
        if (offset < u.base || offset - u.base >= u.span)
            continue;
        for (int i = 0; i < u.regCount; ++i)
            if (u.regs[i].offset == offset - u.base)
                *reg = &u.regs[i];
        return &u;
    }
    return nullptr;
}

// "BSC1 S (I2C status) read: I2C is not emulated"
void describeUnemulated(char* out, size_t size, uint32_t offset, bool store)
{
    const char* dir = store ? "write" : "read";
    const RegisterName* reg;
    const Unmodelled* u = unmodelledAt(offset, &reg);
    if (u && reg)
        std::snprintf(out, size, "%s %s (%s) %s: %s", u->name, reg->name, reg->what, dir,
                      reg->why ? reg->why : u->why);
    else if (u)
        std::snprintf(out, size, "%s register 0x%03" PRIX32 " %s: %s", u->name, offset - u->base, dir,
                      u->why);
    else
        std::snprintf(out, size, "peripheral offset 0x%06" PRIX32 " %s: nothing is emulated there", offset,
                      dir);
}

// "BSC1 S", for the watchdog.
void shortName(char* out, size_t size, uint32_t offset)
{
    const RegisterName* reg;
    const Unmodelled* u = unmodelledAt(offset, &reg);
    if (u && reg)
        std::snprintf(out, size, "%s %s", u->name, reg->name);
    else if (u)
        std::snprintf(out, size, "%s register 0x%03" PRIX32, u->name, offset - u->base);
    else
        std::snprintf(out, size, "peripheral offset 0x%06" PRIX32, offset);
}

// An access the emulation cannot answer: named on standard error, the run
// ended; or, when asked, recorded and answered with 0.
void unemulated(const char* line)
{
    board().checks.breach("access to an unemulated register", line, clk::now());
    ++blk().counts.other;
    if (blk().settings.stopOnUnemulated)
        stopRun(line);
}

void unemulatedAt(uint32_t offset, bool store)
{
    char line[128];
    describeUnemulated(line, sizeof line, offset, store);
    unemulated(line);
}

void watchRead(uint32_t offset, const char* name, uint32_t value);

// An unemulated register read when the run goes on: it reads 0, takes the
// time of a bus access, and a program that polls it meets the watchdog.
void unemulatedRead(uint32_t offset)
{
    unemulatedAt(offset, false);
    pinAccess();
    char name[48];
    shortName(name, sizeof name, offset);
    watchRead(offset, name, 0);
}

// ---- The watchdog --------------------------------------------------------------

// A read of a modelled register. A run of reads of one register with one
// value, with nothing else done in between but timer readings, that lasts
// the watchdog's time, is a wait for something the board will never do.
void watchRead(uint32_t offset, const char* name, uint32_t value)
{
    Block& k = blk();
    uint64_t t = clk::now();
    if (!k.pollRun || k.pollOffset != offset || k.pollValue != value) {
        k.pollRun = true;
        k.pollOffset = offset;
        k.pollValue = value;
        k.pollSince = t;
        return;
    }
    if (!k.settings.watchdogNs || t - k.pollSince < k.settings.watchdogNs)
        return;
    char line[192];
    const char* prefix = "watchdog: ";
    std::snprintf(line, sizeof line,
                  "%s%s has read 0x%08" PRIX32 " for %.3f s of board time with nothing else done "
                  "(ADS1256_SIM_WATCHDOG)",
                  prefix, name ? name : "a register", value, (double)(t - k.pollSince) / 1e9);
    board().checks.breach("watchdog", line + std::strlen(prefix), t);
    stopRun(line);
    k.pollRun = false;
}

// ---- GPIO ----------------------------------------------------------------------

uint8_t pullLevel(int pin)
{
    return blk().pull[pin] == kPullUp ? 1 : 0; // an input with no pull reads 0 here
}

// An input nothing drives: the SPI chip enables idle high in ALT0, every
// other one floats to its pull.
uint8_t undrivenLevel(uint8_t pin)
{
    if (board().fsel[pin] == kAlt0 && (pin == 7 || pin == 8))
        return 1;
    return pullLevel(pin);
}

// The level on a pin now, as the edge detector sees it (not a read by the
// program: no count, no trace, no move of time): an output drives its
// latch, DRDY is the converter's (as the board's pin read has it), every
// other input is undriven.
uint8_t pinLevelNow(int pin, uint64_t t)
{
    Board& b = board();
    if (b.fsel[pin] == kOutput)
        return b.latch[pin];
    if (pin == kPinDrdy) {
        if (b.adc)
            return b.adc->drdy(t) ? 1 : 0;
        return b.config.fault == Fault::Absent ? 0 : 1;
    }
    return undrivenLevel((uint8_t)pin);
}

// Edge and level detection up to now. A level is looked at on every GPIO
// access: a change since the last look is an edge; DRDY back at its old
// level after the moment the converter gave for its next change was a
// pulse, both edges.
void detectEvents(uint64_t t)
{
    Block& k = blk();
    Detect& d = k.detect;
    uint64_t watched = d.any();
    if (!watched)
        return;
    for (int pin = 0; pin < kGpioCount; ++pin) {
        uint64_t bit = 1ull << pin;
        if (!(watched & bit))
            continue;
        uint8_t level = pinLevelNow(pin, t);
        uint8_t was = d.last[pin];
        bool rose = !was && level, fell = was && !level;
        if (pin == kPinDrdy && board().adc && board().fsel[pin] != kOutput) {
            if (level == was && d.drdyChangeKnown && d.drdyChangeAt <= t)
                rose = fell = true;
            auto next = board().adc->nextDrdyChange(t);
            d.drdyChangeKnown = next.has_value();
            d.drdyChangeAt = next.value_or(0);
        }
        bool sawHigh = (rose && (d.rising & bit)) || (level && (d.high & bit));
        bool sawLow = (fell && (d.falling & bit)) || (!level && (d.low & bit));
        if (sawHigh || sawLow) {
            d.status |= bit;
            // Both edges of a pulse between two looks: the later one is
            // towards the level now.
            if (pin == kPinDrdy)
                d.drdyEventLow = sawLow && (!sawHigh || !level);
        }
        d.last[pin] = level;
    }
}

// GPLEV0/1: the shared board's pin read, with the Pi's pulls on the inputs
// nothing drives.
uint32_t readLevels(int bank)
{
    return readPins(bank, ~0u, undrivenLevel);
}

// GPEDS: the events so far. A poll that finds no event on a DRDY watched
// for edges moves virtual time on to the converter's next change of it.
uint32_t readEvents(int bank)
{
    Board& b = board();
    Detect& d = blk().detect;
    uint32_t v = (uint32_t)(d.status >> (32 * bank));
    pinAccess();
    uint64_t drdyBit = 1ull << kPinDrdy;
    // A program that waits for DRDY's edge through GPEDS looks at DRDY as
    // surely as one that reads its level.
    if (bank == 0 && (v & drdyBit) && b.adc)
        b.adc->drdySeen(!d.drdyEventLow);
    if (bank == 0 && !(d.status & drdyBit) && ((d.rising | d.falling) & drdyBit) && b.adc &&
        clk::isVirtual()) {
        if (auto change = b.adc->nextDrdyChange(clk::now()))
            clk::jumpTo(*change);
    }
    return v;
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

// GPPUDCLK: the pins whose clock is asserted take the pull GPPUD holds.
void clockPulls(int bank, uint32_t bits)
{
    Block& k = blk();
    if (k.gppud > kPullUp)
        return; // reserved: no pull is latched
    for (int i = 0; i < 32; ++i) {
        int pin = bank * 32 + i;
        if ((bits & (1u << i)) && pin < kGpioCount)
            k.pull[pin] = (uint8_t)k.gppud;
    }
}

// GPIO_PUP_PDN_CNTRL_REGn (BCM2711): two bits per pin, 00 none, 01 up,
// 10 down.
uint32_t readPupPdn(int reg)
{
    uint32_t v = 0;
    for (int i = 0; i < 16; ++i) {
        int pin = reg * 16 + i;
        if (pin >= kGpioCount)
            break;
        uint8_t p = blk().pull[pin];
        v |= (uint32_t)(p == kPullUp ? 1 : p == kPullDown ? 2 : 0) << (2 * i);
    }
    return v;
}

void writePupPdn(int reg, uint32_t v)
{
    for (int i = 0; i < 16; ++i) {
        int pin = reg * 16 + i;
        if (pin >= kGpioCount)
            break;
        uint32_t f = (v >> (2 * i)) & 3;
        blk().pull[pin] = f == 1 ? kPullUp : f == 2 ? kPullDown : kPullNone;
    }
}

// A detect enable register written: pins newly watched start from their
// level now (enabling detection is no edge).
void writeDetect(uint64_t& mask, int bank, uint32_t v)
{
    Detect& d = blk().detect;
    uint64_t t = clk::now();
    uint64_t before = d.any();
    uint64_t shift = 32u * (unsigned)bank;
    mask = (mask & ~(0xFFFFFFFFull << shift)) | ((uint64_t)v << shift);
    uint64_t added = d.any() & ~before;
    for (int pin = 0; pin < kGpioCount; ++pin) {
        if (!(added & (1ull << pin)))
            continue;
        d.last[pin] = pinLevelNow(pin, t);
        if (pin == kPinDrdy && board().adc) {
            auto next = board().adc->nextDrdyChange(t);
            d.drdyChangeKnown = next.has_value();
            d.drdyChangeAt = next.value_or(0);
        }
    }
}

void recombineDetect()
{
    Detect& d = blk().detect;
    d.rising = d.ren | d.aren;
    d.falling = d.fen | d.afen;
}

uint32_t half(uint64_t mask, int bank)
{
    return (uint32_t)(mask >> (32 * bank));
}

// One access to a GPIO register; false for an offset that is none.
bool gpioAccess(uint32_t r, bool store, uint32_t& value, const char*& name)
{
    Detect& d = blk().detect;
    bool pi4 = blk().settings.model->number == 4;
    // Edges up to this access, before it changes anything.
    detectEvents(clk::now());
    switch (r) {
    case GPFSEL0:
    case GPFSEL1:
    case GPFSEL2:
    case GPFSEL3:
    case GPFSEL4:
    case GPFSEL5: {
        static const char* const names[] = {"GPFSEL0", "GPFSEL1", "GPFSEL2", "GPFSEL3", "GPFSEL4", "GPFSEL5"};
        int n = (int)((r - GPFSEL0) / 4);
        name = names[n];
        if (store)
            writeFsel(n, value);
        else
            value = readFsel(n);
        break;
    }
    case GPSET0:
    case GPSET1: // write only: read as 0
        name = r == GPSET0 ? "GPSET0" : "GPSET1";
        if (store)
            writeLatches(r == GPSET1, value, 1);
        else
            value = 0;
        break;
    case GPCLR0:
    case GPCLR1:
        name = r == GPCLR0 ? "GPCLR0" : "GPCLR1";
        if (store)
            writeLatches(r == GPCLR1, value, 0);
        else
            value = 0;
        break;
    case GPLEV0:
    case GPLEV1: // read only
        name = r == GPLEV0 ? "GPLEV0" : "GPLEV1";
        if (!store)
            value = readLevels(r == GPLEV1);
        break;
    case GPEDS0:
    case GPEDS1: { // writing 1 clears
        int bank = r == GPEDS1;
        name = bank ? "GPEDS1" : "GPEDS0";
        if (store)
            d.status &= ~((uint64_t)value << (32 * bank));
        else
            value = readEvents(bank);
        break;
    }
    case GPREN0:
    case GPREN1:
    case GPFEN0:
    case GPFEN1:
    case GPHEN0:
    case GPHEN1:
    case GPLEN0:
    case GPLEN1:
    case GPAREN0:
    case GPAREN1:
    case GPAFEN0:
    case GPAFEN1: {
        // Six pairs, 12 bytes apart: rising, falling, high, low, and the
        // asynchronous rising and falling.
        static const char* const names[] = {"GPREN0", "GPREN1", "GPFEN0",  "GPFEN1",  "GPHEN0",  "GPHEN1",
                                            "GPLEN0", "GPLEN1", "GPAREN0", "GPAREN1", "GPAFEN0", "GPAFEN1"};
        uint64_t* masks[] = {&d.ren, &d.fen, &d.high, &d.low, &d.aren, &d.afen};
        int which = (int)((r - GPREN0) / (GPFEN0 - GPREN0));
        int bank = (int)((r - GPREN0) % (GPFEN0 - GPREN0) / 4);
        name = names[2 * which + bank];
        if (store) {
            writeDetect(*masks[which], bank, value);
            recombineDetect();
        } else {
            value = half(*masks[which], bank);
        }
        break;
    }
    case GPPUD: // the BCM2835's pulls (Pi 1 to 3; the BCM2711 has none)
        if (pi4)
            return false;
        name = "GPPUD";
        if (store)
            blk().gppud = value & 3;
        else
            value = blk().gppud;
        break;
    case GPPUDCLK0:
    case GPPUDCLK1:
        if (pi4)
            return false;
        name = r == GPPUDCLK0 ? "GPPUDCLK0" : "GPPUDCLK1";
        if (store)
            clockPulls(r == GPPUDCLK1, value);
        else
            value = 0;
        break;
    case GPIO_PUP_PDN_CNTRL_REG0:
    case GPIO_PUP_PDN_CNTRL_REG1:
    case GPIO_PUP_PDN_CNTRL_REG2:
    case GPIO_PUP_PDN_CNTRL_REG3: { // the BCM2711's pulls (Pi 4)
        static const char* const names[] = {"GPIO_PUP_PDN_CNTRL_REG0", "GPIO_PUP_PDN_CNTRL_REG1",
                                            "GPIO_PUP_PDN_CNTRL_REG2", "GPIO_PUP_PDN_CNTRL_REG3"};
        int reg = (int)((r - GPIO_PUP_PDN_CNTRL_REG0) / 4);
        name = names[reg];
        if (!pi4) {
            // Nothing there on the BCM2835: reads give "gpio", writes vanish.
            if (!store)
                value = kNoRegister;
        } else if (store) {
            writePupPdn(reg, value);
        } else {
            value = readPupPdn(reg);
        }
        break;
    }
    default:
        return false;
    }
    // A write may have changed a level that is watched.
    if (store)
        detectEvents(clk::now());
    return true;
}

// ---- SPI0 ----------------------------------------------------------------------

double sclkHz()
{
    return spiClockHz((uint16_t)blk().clk);
}

// The shifter: takes the next byte from the TX FIFO whenever the RX FIFO
// has room for what it brings back (a full RX FIFO stalls the transfer,
// no byte is dropped), one byte after the other on the wire.
void shift(uint64_t t)
{
    Block& k = blk();
    Board& b = board();
    while (k.tx.count > 0 && !k.rx.full()) {
        uint8_t out = k.tx.front().value;
        k.tx.pop();
        double hz = sclkHz();
        uint64_t t0 = k.busyUntil > t ? k.busyUntil : t;
        uint64_t t1 = t0 + (uint64_t)(8.0 * 1e9 / hz + 0.5);
        k.busyUntil = t1;
        uint8_t in = idleMiso();
        if (spiPinsInAlt0())
            in = converterByte(out, t0, t1, in);
        else
            b.checks.breach("transfer with the SPI pins not in ALT0", "", t0);
        k.rx.push(Byte{in, t1});
    }
}

bool shifting(uint64_t t)
{
    return blk().busyUntil > t || blk().tx.count > 0;
}

struct RxState {
    int ready = 0, inFlight = 0;
    uint64_t nextAt = 0; // the first byte still on the wire
};

RxState rxState(uint64_t t)
{
    RxState s;
    for (int i = 0; i < blk().rx.count; ++i) {
        const Byte& x = blk().rx.at(i);
        if (x.at <= t) {
            ++s.ready;
        } else {
            if (!s.inFlight)
                s.nextAt = x.at;
            ++s.inFlight;
        }
    }
    return s;
}

uint32_t csValue(uint64_t t, const RxState& s)
{
    Block& k = blk();
    uint32_t v = k.cs & kCsWritable;
    if ((k.cs & kCsTa) && !shifting(t))
        v |= kCsDone;
    if (s.ready > 0)
        v |= kCsRxd;
    if (!k.tx.full())
        v |= kCsTxd;
    if ((k.cs & kCsTa) && s.ready >= kFifoDepth * 3 / 4)
        v |= kCsRxr;
    if (s.ready == kFifoDepth)
        v |= kCsRxf;
    return v;
}

uint32_t readCs()
{
    Block& k = blk();
    uint64_t t = clk::now();
    RxState s = rxState(t);
    // The library polls RXD and DONE: with nothing received yet, the next
    // byte is in when its last bit is, and virtual time goes straight there.
    if ((k.cs & kCsTa) && s.ready == 0 && s.inFlight > 0 && clk::isVirtual()) {
        clk::jumpTo(s.nextAt);
        t = clk::now();
        s = rxState(t);
    }
    uint32_t v = csValue(t, s);
    // A poll that finds nothing changed: the next byte in, or (nothing on
    // the wire) a little time, as a read of the bus takes.
    if (k.csRead && v == k.lastCs && clk::isVirtual()) {
        if (s.inFlight > 0)
            clk::jumpTo(s.nextAt);
        else
            pinAccess();
        t = clk::now();
        v = csValue(t, rxState(t));
    }
    k.csRead = true;
    k.lastCs = v;
    return v;
}

void writeCs(uint32_t v)
{
    Block& k = blk();
    if (v & (kCsDmaen | kCsLossi)) {
        char line[128];
        std::snprintf(line, sizeof line, "SPI0 CS (control and status) write of 0x%08" PRIX32 ": %s", v,
                      v & kCsDmaen ? "DMA requests (DMAEN) are not emulated"
                                   : "LoSSI mode (LEN) is not emulated");
        unemulated(line);
        v &= ~(kCsDmaen | kCsLossi);
    }
    if (v & kCsClearTx)
        k.tx.count = 0;
    if (v & kCsClearRx)
        k.rx.count = 0;
    k.cs = (k.cs & ~kCsWritable) | (v & kCsWritable);
    board().spi.mode = (uint8_t)(((k.cs & kCsCpol) ? 2 : 0) | ((k.cs & kCsCpha) ? 1 : 0));
}

void writeFifo(uint32_t v)
{
    Block& k = blk();
    Board& b = board();
    uint64_t t = clk::now();
    if (!(k.cs & kCsTa)) {
        ++k.taClearWrites;
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%02" PRIX32, v & 0xFF);
        b.checks.breach("transfer with TA clear", buf, t);
        return;
    }
    if (k.pins.state == NotReached)
        checkStartUp();
    noteSpiSettings(sclkHz());
    if (k.tx.full()) {
        ++k.fullFifoWrites;
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%02" PRIX32 " lost", v & 0xFF);
        b.checks.breach("SPI0 write to a full transmit FIFO", buf, t);
        return;
    }
    // With jitter: the library's own time around the byte comes first.
    if (clk::isVirtual())
        clk::advance((uint64_t)jitterNs(Jitter::Byte));
    t = clk::now();
    k.tx.push(Byte{(uint8_t)v, t});
    shift(t);
}

uint32_t readFifo()
{
    Block& k = blk();
    uint64_t t = clk::now();
    if (k.rx.count == 0 || k.rx.front().at > t) {
        board().checks.breach("read of an empty receive FIFO", "", t);
        return 0;
    }
    uint8_t v = k.rx.front().value;
    k.rx.pop();
    // Room in the RX FIFO again: a stalled transfer goes on.
    shift(t);
    return v;
}

// One access to an SPI0 register; false for an offset that is none.
bool spiAccess(uint32_t r, bool store, uint32_t& value, const char*& name)
{
    Block& k = blk();
    switch (r) {
    case SPI0_CS:
        name = "SPI0_CS";
        if (store)
            writeCs(value);
        else
            value = readCs();
        return true;
    case SPI0_FIFO:
        name = "SPI0_FIFO";
        if (store)
            writeFifo(value);
        else
            value = readFifo();
        return true;
    case SPI0_CLK:
        name = "SPI0_CLK";
        if (store) {
            k.clk = value & 0xFFFF;
            board().spi.divider = (uint16_t)k.clk;
        } else {
            value = k.clk;
        }
        return true;
    case SPI0_DLEN:
        // DLEN counts bytes for DMA transfers only, which are not emulated:
        // kept and read back, nothing more.
        name = "SPI0_DLEN";
        if (store)
            k.dlen = value & 0xFFFF;
        else
            value = k.dlen;
        return true;
    default:
        return false;
    }
}

// ---- System timer -----------------------------------------------------------------

// The library's microsecond wait reads the timer, then reads it again until
// it shows the start plus the wait. In virtual time the first reading of a
// wait finds the timer just ticking (it reads the board's time rounded up to
// the microsecond, so it never runs backwards, nor ahead of the board's
// clock by a microsecond or more), and every further reading moves the clock
// on by one microsecond: the wait takes exactly as long as asked, as on the
// library stand-in, and costs one access per microsecond.
bool timerAccess(uint32_t r, bool store, uint32_t& value, const char*& name)
{
    if (store || (r != ST_CLO && r != ST_CHI))
        return false;
    Block& b = blk();
    name = r == ST_CLO ? "ST_CLO" : "ST_CHI";
    if (r == ST_CLO && clk::isVirtual()) {
        if (b.polling) {
            // With jitter, a wait's first step carries the busy wait's
            // random overrun.
            clk::advance(1000 + (b.firstStep ? (uint64_t)jitterNs(Jitter::Spin) : 0));
            b.firstStep = false;
        } else {
            b.firstStep = true;
            b.timerLeadNs = (1000 - clk::now() % 1000) % 1000;
        }
    }
    uint64_t us = timerUs();
    value = r == ST_CLO ? (uint32_t)us : (uint32_t)(us >> 32);
    if (r == ST_CLO)
        b.polling = true;
    return true;
}

// One access to a modelled register, dispatched by its block; false for an
// offset where nothing is modelled (the caller reports it).
bool access(uint32_t offset, bool store, uint32_t& value, const char*& name)
{
    name = nullptr;
    Block& k = blk();
    // A poll of CS is a run of CS reads with nothing in between.
    if (store || offset != kSpi0Block + SPI0_CS)
        k.csRead = false;
    auto in = [offset](uint32_t block) { return offset >= block && offset < block + kBlockSpan; };
    bool timer = in(kTimerBlock);
    if (!timer)
        k.polling = false;
    uint64_t* count = nullptr;
    if (in(kGpioBlock) && gpioAccess(offset - kGpioBlock, store, value, name))
        count = &k.counts.gpio;
    else if (in(kSpi0Block) && spiAccess(offset - kSpi0Block, store, value, name))
        count = &k.counts.spi0;
    else if (timer && timerAccess(offset - kTimerBlock, store, value, name))
        count = &k.counts.timer;
    if (!count)
        return false;
    ++*count;
    // What a Pi's bus takes for it (ADS1256_SIM_COST; the timer's own
    // readings already step the clock).
    if (!timer)
        charge(Cost::Register);
    if (!timer) {
        if (store)
            k.pollRun = false;
        else
            watchRead(offset, name, value);
    }
    return true;
}

} // namespace

void start(const Settings& settings)
{
    blk() = Block();
    blk().settings = settings;
    startCosts(settings.model->number, Cost::Register);
    for (int pin = 0; pin < kGpioCount; ++pin)
        blk().pull[pin] = pin <= kLastPulledUp ? kPullUp : kPullDown;
    if (!settings.coreClockGiven)
        board().coreClockHz = settings.model->coreClockHz;
    // The library reverses bytes in software for LSB first; on the wire
    // every byte goes most significant bit first.
    board().spi.bitOrder = BCM2835_SPI_BIT_ORDER_MSBFIRST;
}

uint32_t read(uint32_t offset)
{
    hostAccess();
    uint32_t value = 0;
    const char* name;
    if (!blk().isMapped ||
        (!blk().wholeBlock && (offset < kGpioBlock || offset >= kGpioBlock + kBlockSpan))) {
        accessOutsideMapping(offset, false);
        traceAccess(nullptr, offset, false, 0);
        return 0;
    }
    if (!access(offset, false, value, name)) {
        traceAccess(name, offset, false, 0);
        unemulatedRead(offset);
        return 0;
    }
    traceAccess(name, offset, false, value);
    return value;
}

void write(uint32_t offset, uint32_t value)
{
    hostAccess();
    const char* name;
    uint32_t v = value;
    if (!blk().isMapped ||
        (!blk().wholeBlock && (offset < kGpioBlock || offset >= kGpioBlock + kBlockSpan))) {
        accessOutsideMapping(offset, true);
        traceAccess(nullptr, offset, true, value);
        return;
    }
    bool known = access(offset, true, v, name);
    traceAccess(name, offset, true, value);
    if (!known) {
        blk().pollRun = false;
        unemulatedAt(offset, true);
    }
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
    o.fixed(board().coreClockHz / 1e6, 0)
        << " MHz (" << (blk().settings.coreClockGiven ? "ADS1256_SIM_CORE_CLOCK" : "the model's")
        << ")\nregister accesses: gpio ";
    o.dec(blk().counts.gpio) << ", spi0 ";
    o.dec(blk().counts.spi0) << ", system timer ";
    o.dec(blk().counts.timer) << ", other ";
    o.dec(blk().counts.other) << "\nregister checks:\n";
    for (const Check* c : {&blk().pins, &blk().mode, &blk().divider, &blk().released}) {
        o << "  " << c->what << ": ";
        if (c->state == Passed)
            o << "ok";
        else if (c->state == Failed)
            o << (c->isBreach ? "FAILED, " : "no, ") << c->detail;
        else
            o << "not reached";
        o << "\n";
    }
    o << "  transfers with TA clear: ";
    o.dec(blk().taClearWrites) << "\n  writes to a full transmit FIFO: ";
    o.dec(blk().fullFifoWrites) << "\n  accesses outside a mapped block: ";
    o.dec(blk().outsideAccesses) << "\nmapping released: " << (blk().wasReleased ? "yes" : "no") << "\n";
}

} // namespace pi
} // namespace sim
