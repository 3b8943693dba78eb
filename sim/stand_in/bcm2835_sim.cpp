// SPDX-License-Identifier: GPL-3.0-or-later
// The bcm2835 library's functions that the system calls, on the simulated
// board: exactly those, with the installed header's signatures, so that a
// call of any other library function fails to link.
#include <bcm2835.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "sim_clock.h"
#include "pi_constants.h"

namespace sim {
namespace {

// Pin and SPI calls need the peripheral mapping; the real library does not
// guard against its absence, so here it is a breach and the call does nothing.
bool mappedFor(const char* call)
{
    Board& b = board();
    if (b.initialised)
        return true;
    b.checks.breach(b.closed ? "call after close" : "call before init", call, clk::now());
    return false;
}

bool spiFor(const char* call)
{
    if (!mappedFor(call))
        return false;
    Board& b = board();
    if (b.spi.begun)
        return true;
    b.checks.breach("SPI call before spi_begin", call, clk::now());
    return false;
}

void traceCall(const char* name, unsigned a = 0, unsigned c = 0, int nargs = 0)
{
    Board& b = board();
    if (!b.trace.active())
        return;
    // No stdio: the program's signal handler may be the caller.
    char buf[96];
    BufferOut o(buf, sizeof buf);
    o << name << "(";
    if (nargs >= 1)
        o.dec(a);
    if (nargs >= 2)
        o << ",", o.dec(c);
    o << ")";
    b.trace.call(o.c_str(), clk::now());
}

uint8_t reverseBits(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i))
            r |= (uint8_t)(0x80u >> i);
    return r;
}

// A program run: the settings come from the environment, before main.
struct ProgramRun {
    ProgramRun() { startProgramRun(); }
};
ProgramRun programRun;

} // namespace
} // namespace sim

using namespace sim;

// Where the library found the peripherals (0 before bcm2835_init): it tells
// the Pi's family, as the device tree's soc/ranges does on a Pi. The
// stand-in's is the family of its core clock: 250 MHz the BCM2835's (Pi 1,
// Zero), 400 MHz the BCM2837's (Pi 3), 500 MHz the BCM2711's (Pi 4).
off_t bcm2835_peripherals_base = 0;

int bcm2835_init(void)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    traceCall("bcm2835_init");
    if (b.config.fault == sim::Fault::NoMem) {
        std::fprintf(stderr, "bcm2835_init: Unable to open /dev/mem: %s\n", std::strerror(ENOENT));
        return 0;
    }
    b.initialised = true;
    b.closed = false;
    bcm2835_peripherals_base = b.coreClockHz <= 250e6   ? 0x20000000
                               : b.coreClockHz <= 400e6 ? 0x3F000000
                                                        : 0xFE000000;
    b.spiMapped = b.config.fault != sim::Fault::NoRoot;
    return 1;
}

int bcm2835_close(void)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    traceCall("bcm2835_close");
    if (mappedFor("bcm2835_close")) {
        b.initialised = false;
        b.closed = true;
        b.spi.begun = false;
    }
    sim::finishRun();
    return 1;
}

void bcm2835_gpio_fsel(uint8_t pin, uint8_t mode)
{
    SignalHold hold(tracingToFile());
    traceCall("bcm2835_gpio_fsel", pin, mode, 2);
    if (!mappedFor("bcm2835_gpio_fsel") || pin >= sim::kGpioCount)
        return;
    board().fsel[pin] = mode & 7;
    driveConverterPins();
}

void bcm2835_gpio_write(uint8_t pin, uint8_t on)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    uint8_t level = on ? 1 : 0;
    if (b.trace.active())
        b.trace.pinWrite(pin, level, clk::now());
    if (!mappedFor("bcm2835_gpio_write") || pin >= sim::kGpioCount)
        return;
    if (b.fsel[pin] != BCM2835_GPIO_FSEL_OUTP) {
        char buf[16];
        BufferOut o(buf, sizeof buf);
        o << "pin ";
        o.dec(pin);
        b.checks.breach("write to non-output pin", o.c_str(), clk::now());
    }
    pinAccess();
    b.latch[pin] = level;
    driveConverterPins();
}

uint8_t bcm2835_gpio_lev(uint8_t pin)
{
    Board& b = board();
    // On a board without a converter (a dead one's pull-up holds DRDY high)
    // a DRDY read that continues the trace's run of high reads writes
    // nothing and reaches no model: no signal needs holding off for it. A
    // start-up that waits out its 4,000,000 reads then makes no two system
    // calls for each, which under qemu took most of a quarter of a minute.
    const bool quiet = pin == sim::kPinDrdy && !b.adc && b.initialised && b.trace.drdyReadWritesNothing();
    SignalHold hold(tracingToFile() && !quiet);
    if (pin != sim::kPinDrdy)
        traceCall("bcm2835_gpio_lev", pin, 0, 1);
    if (!mappedFor("bcm2835_gpio_lev"))
        return 0;
    return sim::readPin(pin);
}

int bcm2835_spi_begin(void)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    traceCall("bcm2835_spi_begin");
    if (!mappedFor("bcm2835_spi_begin") || !b.spiMapped)
        return 0;
    for (int pin = 7; pin <= 11; ++pin)
        b.fsel[pin] = BCM2835_GPIO_FSEL_ALT0;
    b.spi.begun = true;
    b.spi.bitOrder = BCM2835_SPI_BIT_ORDER_MSBFIRST;
    b.spi.mode = BCM2835_SPI_MODE0;
    b.spi.divider = 0;
    return 1;
}

void bcm2835_spi_end(void)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    traceCall("bcm2835_spi_end");
    if (!mappedFor("bcm2835_spi_end"))
        return;
    // GPIO-only: the pins go back to inputs even without SPI0.
    for (int pin = 7; pin <= 11; ++pin)
        b.fsel[pin] = BCM2835_GPIO_FSEL_INPT;
    b.spi.begun = false;
}

void bcm2835_spi_setBitOrder(uint8_t order)
{
    SignalHold hold(tracingToFile());
    traceCall("bcm2835_spi_setBitOrder", order, 0, 1);
    if (spiFor("bcm2835_spi_setBitOrder"))
        board().spi.bitOrder = order;
}

void bcm2835_spi_setDataMode(uint8_t mode)
{
    SignalHold hold(tracingToFile());
    traceCall("bcm2835_spi_setDataMode", mode, 0, 1);
    if (spiFor("bcm2835_spi_setDataMode"))
        board().spi.mode = mode;
}

void bcm2835_spi_setClockDivider(uint16_t divider)
{
    SignalHold hold(tracingToFile());
    traceCall("bcm2835_spi_setClockDivider", divider, 0, 1);
    if (spiFor("bcm2835_spi_setClockDivider"))
        board().spi.divider = divider;
}

// Eight clocks of one byte on the wire. SPI0 shifts most significant bit
// first only; for LSB first the library reverses each byte in software, both
// ways. The trace shows the bytes on the wire.
static uint8_t wireByte(const sim::Board& b, double hz, uint8_t value)
{
    uint64_t t0 = clk::now();
    clk::spin((uint64_t)(8.0 * 1e9 / hz + 0.5));
    const bool lsbFirst = b.spi.bitOrder == BCM2835_SPI_BIT_ORDER_LSBFIRST;
    uint8_t rx = converterByte(lsbFirst ? reverseBits(value) : value, t0, clk::now(), idleMiso());
    return lsbFirst ? reverseBits(rx) : rx;
}

uint8_t bcm2835_spi_transfer(uint8_t value)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    if (!spiFor("bcm2835_spi_transfer"))
        return 0;
    double hz = sim::spiClockHz(b.spi.divider);
    noteSpiSettings(hz);
    // The library's own time around each byte (FIFO set-up and polling),
    // then the eight clocks.
    clk::spin((uint64_t)jitterNs(Jitter::Byte));
    return wireByte(b, hz, value);
}

void bcm2835_spi_transfernb(char* tbuf, char* rbuf, uint32_t len)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    if (!spiFor("bcm2835_spi_transfernb"))
        return;
    double hz = sim::spiClockHz(b.spi.divider);
    noteSpiSettings(hz);
    // The library fills the FIFO and drains it as the bytes come back: its
    // own time once for the whole transfer, then the bytes back to back.
    clk::spin((uint64_t)jitterNs(Jitter::Byte));
    for (uint32_t i = 0; i < len; ++i)
        rbuf[i] = (char)wireByte(b, hz, (uint8_t)tbuf[i]);
}

void bcm2835_spi_transfern(char* buf, uint32_t len)
{
    bcm2835_spi_transfernb(buf, buf, len);
}

void bcm2835_delay(unsigned int millis)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    b.trace.wait(true, millis, clk::now());
    clk::advance((uint64_t)millis * 1000000ull + (uint64_t)jitterNs(Jitter::Sleep));
}

void bcm2835_delayMicroseconds(uint64_t micros)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    b.trace.wait(false, micros, clk::now());
    // As the library: a busy wait on the system timer for short waits, a
    // sleep for the rest.
    if (micros < k::kBusyWaitBelowUs)
        clk::spin(micros * 1000ull + (uint64_t)jitterNs(Jitter::Spin));
    else
        clk::advance(micros * 1000ull + (uint64_t)jitterNs(Jitter::Sleep));
}
