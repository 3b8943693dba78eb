// SPDX-License-Identifier: GPL-3.0-or-later
// The board behind every front end (the link-time library stand-in, the
// emulated peripheral block, the emulated kernel devices): its one instance,
// the converter's pins, and the start and end of a program run.
#include "sim_bus.h"

#include <bcm2835.h>

#include <cstdio>
#include <cstdlib>

#include "sim_clock.h"
#include "sim_constants.h"

namespace sim {

Board& board()
{
    static Board b;
    return b;
}

SignalHold::SignalHold(bool on) : held_(on)
{
    if (held_) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
}

SignalHold::~SignalHold()
{
    if (held_)
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

bool tracingToFile()
{
    Board& b = board();
    return b.writesFiles && b.trace.active();
}

double spiClockHz(uint16_t divider)
{
    // The controller treats a divider of 0 as 65536.
    return board().coreClockHz / (divider ? (double)divider : 65536.0);
}

// The levels the converter sees on RESET and chip select: the output latch
// when the pin is an output, otherwise the line floats to its idle level.
void driveConverterPins()
{
    Board& b = board();
    bool cs = b.fsel[kPinCs] == BCM2835_GPIO_FSEL_OUTP ? b.latch[kPinCs] != 0 : true;
    bool rst = b.fsel[kPinReset] == BCM2835_GPIO_FSEL_OUTP ? b.latch[kPinReset] != 0 : true;
    uint64_t t = clk::now();
    if (rst != b.resetHigh) {
        b.resetHigh = rst;
        if (b.adc)
            b.adc->resetPin(rst, t);
    }
    if (cs != b.csHigh) {
        b.csHigh = cs;
        if (b.adc)
            b.adc->chipSelect(cs, t);
        if (!cs) {
            ++b.frames;
            b.trace.frameBegin(t);
        } else {
            b.trace.frameEnd();
        }
    }
}

void pinAccess()
{
    if (clk::isVirtual())
        clk::advance(k::kPinAccessNs);
}

uint8_t readPin(uint8_t pin)
{
    Board& b = board();
    if (pin >= kGpioCount)
        return 0;
    if (b.fsel[pin] == BCM2835_GPIO_FSEL_OUTP) {
        pinAccess();
        return b.latch[pin];
    }
    if (pin != kPinDrdy) {
        pinAccess();
        return 0;
    }

    uint64_t t = clk::now();
    ++b.drdyReads;
    uint8_t level;
    bool forced = false;
    if (b.forceLowOnRead) {
        forced = true;
        level = --b.forceLowOnRead == 0 ? 0 : 1;
    } else {
        // No converter: the line idles high.
        level = b.adc ? (b.adc->drdy(t) ? 1 : 0) : 1;
    }
    b.trace.drdyRead(level, t);
    pinAccess();
    // Nothing to see on a high line until the converter next changes it:
    // virtual time moves straight on to that moment.
    if (level && !forced && b.adc && clk::isVirtual()) {
        if (auto change = b.adc->nextDrdyChange(t))
            clk::jumpTo(*change);
    }
    return level;
}

void noteSpiSettings(double hz)
{
    Board& b = board();
    if (b.spiClockNoted)
        return;
    b.spiClockNoted = true;
    char buf[120];
    if (hz > k::kMaxSclkHz)
        std::snprintf(buf, sizeof buf, "SPI clock %.3f MHz, above the converter's %.2f MHz rating", hz / 1e6,
                      k::kMaxSclkHz / 1e6);
    else
        std::snprintf(buf, sizeof buf, "SPI clock %.3f MHz", hz / 1e6);
    b.checks.note("spi clock", buf, clk::now());
    if (b.spi.mode != BCM2835_SPI_MODE1 || b.spi.bitOrder != BCM2835_SPI_BIT_ORDER_MSBFIRST)
        b.checks.note("spi mode", ("SPI mode " + std::to_string(b.spi.mode) + ", bit order " +
                                   std::to_string(b.spi.bitOrder) + ": the converter needs mode 1, MSB first")
                                      .c_str(),
                      clk::now());
}

uint8_t converterByte(uint8_t value, uint64_t t0, uint64_t t1, uint8_t idleMiso)
{
    Board& b = board();
    if (b.csHigh) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "0x%02X", value);
        b.checks.breach("byte outside a frame", buf, t0);
        if (b.trace.active()) {
            std::snprintf(buf, sizeof buf, "bcm2835_spi_transfer(0x%02X) outside a frame", value);
            b.trace.call(buf, t0);
        }
        return idleMiso;
    }
    uint8_t rx = b.adc ? b.adc->transfer(value, t0, t1) : idleMiso;
    b.trace.frameByte(value, rx);
    return rx;
}

void startBoard(const Config& config)
{
    Board& b = board();
    int64_t wall = config.wallStartSec ? config.wallStartSec * 1000000000ll : clk::realWallNs();
    clk::startTimeline(config.time == TimeMode::Virtual, wall);

    b.config = config;
    b.writesFiles = false;
    b.coreClockHz = k::kCoreClockHz;
    b.spiHz = 0;
    b.fsel.fill(BCM2835_GPIO_FSEL_INPT);
    b.latch.fill(0);
    // Output latches as an earlier run may have left them.
    b.latch[kPinReset] = 1;
    b.latch[kPinCs] = 1;
    b.csHigh = true;
    b.resetHigh = true;
    b.initialised = b.closed = b.spiMapped = false;
    b.spi = SpiState{};
    b.drdyReads = b.frames = b.forceLowOnRead = 0;
    b.spiClockNoted = false;
    b.checks.reset();
    b.beforeReport = nullptr;
    b.reportExtra.clear();
    b.trace.reset(config.recordTrace, config.tracePath);

    b.adc.reset();
    if (config.fault != Fault::Absent) {
        b.adc = std::make_unique<Ads1256Model>(clk::now());
        for (int i = 0; i < 9; ++i)
            b.adc->setInput(i, config.inputs[i]);
        b.adc->setNoise(config.noiseUv);
        if (config.fault == Fault::Id)
            b.adc->setIdentity(config.faultArg);
        if (config.fault == Fault::DrdyStuck)
            b.adc->setDrdyStuck(true);
        if (config.fault == Fault::DrdyStuckAfter)
            b.adc->setStopAfterResults(config.faultArg);
        b.adc->setReporters(
            [](const char* kind, const char* detail, uint64_t t) { board().checks.breach(kind, detail, t); },
            [](const char* kind, const char* detail, uint64_t t) { board().checks.note(kind, detail, t); });
    }
}

void finishRun()
{
    Board& b = board();
    if (b.beforeReport)
        b.beforeReport();
    b.trace.flush();
    if (b.config.reportPath.empty())
        return;
    if (FILE* f = std::fopen(b.config.reportPath.c_str(), "w")) {
        std::string text = reportText();
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

void startProgramRun()
{
    Config config;
    std::string error;
    if (!parseSettings([](const char* name) { return std::getenv(name); }, config, error))
        settingError(error);
    startBoard(config);
    if (!config.tracePath.empty() || !config.reportPath.empty()) {
        board().writesFiles = true;
        std::atexit(finishRun);
    }
}

void settingError(const std::string& error)
{
    std::fprintf(stderr, "ads1256-sim: %s\n", error.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

} // namespace sim
