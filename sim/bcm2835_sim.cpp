// The bcm2835 library's functions that the system calls, on the simulated
// board: exactly those, with the installed header's signatures, so that a
// call of any other library function fails to link.
#include <bcm2835.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_bus.h"
#include "sim_clock.h"
#include "sim_constants.h"

namespace sim {

// The static is built on the first call, which startBoard makes while the globals are still being
// set up. It is therefore complete before ProgramRun registers finishRun with atexit, and so is
// destroyed only after finishRun has used it.
Board& board()
{
    static Board b;
    return b;
}

// Blocks signals for the calling thread as long as the object lives, so a handler runs after the
// library call that it would have interrupted, not halfway through a trace update. With `on` false
// the mask is left alone.
SignalHold::SignalHold(bool on) : held_(on)
{
    if (held_) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
}

// Puts back the saved mask rather than an empty one, so signals the caller had blocked stay
// blocked. A signal that arrived meanwhile can be delivered here.
SignalHold::~SignalHold()
{
    if (held_)
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

// Every call of a run that writes its trace to a file changes the trace.
static bool tracingToFile()
{
    Board& b = board();
    return b.writesFiles && b.trace.active();
}

double spiClockHz(uint16_t divider)
{
    // The controller treats a divider of 0 as 65536.
    return k::kCoreClockHz / (divider ? (double)divider : 65536.0);
}

namespace {

// The levels the converter sees on RESET and chip select: the output latch
// when the pin is an output, otherwise the line floats to its idle level.
void driveConverterPins()
{
    // Compares the levels with those last seen and passes on only changes, so a call that moves
    // neither line has no effect on the converter. Call it after every change to fsel or latch
    // that may move RESET or chip select.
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
        // Chip select going low opens a frame and going high ends it. This happens outside the
        // converter test, so frames are counted and traced on a board with no converter too.
        if (!cs) {
            ++b.frames;
            b.trace.frameBegin(t);
        } else {
            b.trace.frameEnd();
        }
    }
}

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

// The mapping is checked first, so a call that lacks both the mapping and spi_begin is reported as
// one breach, not two.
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

// nargs says how many of a and c are printed: 7, 1 and 2 give "name(7,1)", while 7, 0 and 1 give
// "name(7)".
void traceCall(const char* name, unsigned a = 0, unsigned c = 0, int nargs = 0)
{
    Board& b = board();
    if (!b.trace.active())
        return;
    char buf[96];
    if (nargs == 0)
        std::snprintf(buf, sizeof buf, "%s()", name);
    else if (nargs == 1)
        std::snprintf(buf, sizeof buf, "%s(%u)", name, a);
    else
        std::snprintf(buf, sizeof buf, "%s(%u,%u)", name, a, c);
    b.trace.call(buf, clk::now());
}

// Virtual time: GPIO register accesses take a little time. In real time they
// take whatever they take.
void pinAccess()
{
    if (clk::isVirtual())
        clk::advance(k::kPinAccessNs);
}

} // namespace

// Puts the whole board back to its starting state. The timeline must start first, because the
// converter model is created at clk::now(). The NoMem and NoRoot faults are not handled here:
// bcm2835_init acts on them.
void startBoard(const Config& config)
{
    Board& b = board();
    int64_t wall = config.wallStartSec ? config.wallStartSec * 1000000000ll : clk::realWallNs();
    clk::startTimeline(config.time == TimeMode::Virtual, wall);

    b.config = config;
    b.writesFiles = false;
    b.fsel.fill(BCM2835_GPIO_FSEL_INPT);
    b.latch.fill(0);
    // Output latches as an earlier run may have left them.
    b.latch[kPinReset] = 1;
    b.latch[kPinCs] = 1;
    // These match what driveConverterPins works out with every pin an input, so the first pin call
    // does not report a false edge.
    b.csHigh = true;
    b.resetHigh = true;
    b.initialised = b.closed = b.spiMapped = false;
    b.spi = SpiState{};
    b.drdyReads = b.frames = b.forceLowOnRead = 0;
    b.spiClockNoted = false;
    b.checks.reset();
    b.trace.reset(config.recordTrace, config.tracePath);

    // The old model goes first, so with Fault::Absent the pointer stays empty; the pin and
    // transfer code tests it before each use.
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
        // A faultForMs of 0 passes no duration; otherwise milliseconds become nanoseconds, 250
        // giving 250,000,000.
        if (config.fault == Fault::DrdyStuckAfter)
            b.adc->setStopAfterResults(config.faultArg, config.faultForMs
                                                            ? std::optional<uint64_t>(config.faultForMs * 1000000)
                                                            : std::nullopt);
        b.adc->setReporters(
            [](const char* kind, const char* detail, uint64_t t) { board().checks.breach(kind, detail, t); },
            [](const char* kind, const char* detail, uint64_t t) { board().checks.note(kind, detail, t); });
    }
}

// Runs at bcm2835_close and again at a normal exit; the later report overwrites the earlier. The
// call at close matters for a program that ends with _exit, which skips atexit handlers. The trace
// is flushed even when no report is wanted.
void finishRun()
{
    Board& b = board();
    b.trace.flush();
    if (b.config.reportPath.empty())
        return;
    if (FILE* f = std::fopen(b.config.reportPath.c_str(), "w")) {
        std::string text = reportText();
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

namespace {

// A program run: the settings come from the environment, before main.
struct ProgramRun {
    ProgramRun()
    {
        Config config;
        std::string error;
        if (!parseSettings([](const char* name) { return std::getenv(name); }, config, error)) {
            std::fprintf(stderr, "ads1256-sim: %s\n", error.c_str());
            std::fflush(stderr);
            // _Exit runs no exit handlers or destructors; bad settings stop the program with
            // status 2 before main starts.
            std::_Exit(2);
        }
        startBoard(config);
        if (!config.tracePath.empty() || !config.reportPath.empty()) {
            // Must follow startBoard, which clears this flag.
            board().writesFiles = true;
            std::atexit(finishRun);
        }
    }
};
ProgramRun programRun;

} // namespace
} // namespace sim

using namespace sim;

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
    // Without root the call still succeeds and the GPIO calls work, but bcm2835_spi_begin will
    // return 0.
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
        // A later bcm2835_init does not bring SPI back: bcm2835_spi_begin has to be called again.
        b.spi.begun = false;
    }
    sim::finishRun();
    return 1;
}

void bcm2835_gpio_fsel(uint8_t pin, uint8_t mode)
{
    SignalHold hold(tracingToFile());
    // Traced before the checks, so a refused call still shows in the trace.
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
    // The breach is only reported: the latch is still set below, and its level reaches the
    // converter once the pin becomes an output.
    if (b.fsel[pin] != BCM2835_GPIO_FSEL_OUTP)
        b.checks.breach("write to non-output pin", ("pin " + std::to_string(pin)).c_str(), clk::now());
    pinAccess();
    b.latch[pin] = level;
    driveConverterPins();
}

uint8_t bcm2835_gpio_lev(uint8_t pin)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    // DRDY is polled in loops, so its reads go to the trace through drdyRead below instead of as
    // ordinary calls.
    if (pin != sim::kPinDrdy)
        traceCall("bcm2835_gpio_lev", pin, 0, 1);
    if (!mappedFor("bcm2835_gpio_lev") || pin >= sim::kGpioCount)
        return 0;
    if (b.fsel[pin] == BCM2835_GPIO_FSEL_OUTP) {
        pinAccess();
        return b.latch[pin];
    }
    if (pin != sim::kPinDrdy) {
        pinAccess();
        return 0;
    }

    uint64_t t = clk::now();
    ++b.drdyReads;
    uint8_t level;
    bool forced = false;
    if (b.forceLowOnRead) {
        forced = true;
        // Counts down to a single low read: starting from 3, the reads give high, high, low, and
        // then the converter's own level is seen again.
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
        // The high level just read is still returned; it is the next read that finds the line
        // changed. Forced levels are left out because they say nothing about the converter's real
        // line.
        if (auto change = b.adc->nextDrdyChange(t))
            clk::jumpTo(*change);
    }
    return level;
}

int bcm2835_spi_begin(void)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    traceCall("bcm2835_spi_begin");
    if (!mappedFor("bcm2835_spi_begin") || !b.spiMapped)
        return 0;
    // GPIO 7 to 11 are SPI0's two chip selects, MISO, MOSI and SCLK.
    for (int pin = 7; pin <= 11; ++pin)
        b.fsel[pin] = BCM2835_GPIO_FSEL_ALT0;
    b.spi.begun = true;
    b.spi.bitOrder = BCM2835_SPI_BIT_ORDER_MSBFIRST;
    b.spi.mode = BCM2835_SPI_MODE0;
    // 0 counts as 65536, so a program that sets no divider gets the slowest clock. Settings made
    // before this call are lost.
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

uint8_t bcm2835_spi_transfer(uint8_t value)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    if (!spiFor("bcm2835_spi_transfer"))
        return 0;
    double hz = sim::spiClockHz(b.spi.divider);
    // Noted once per run, at the first transfer, with the settings in force then; a later change
    // of divider or mode adds no note.
    if (!b.spiClockNoted) {
        b.spiClockNoted = true;
        char buf[120];
        if (hz > k::kMaxSclkHz)
            std::snprintf(buf, sizeof buf, "SPI clock %.3f MHz, above the converter's %.2f MHz rating", hz / 1e6,
                          k::kMaxSclkHz / 1e6);
        else
            std::snprintf(buf, sizeof buf, "SPI clock %.3f MHz", hz / 1e6);
        b.checks.note("spi clock", buf, clk::now());
        if (b.spi.mode != BCM2835_SPI_MODE1 || b.spi.bitOrder != BCM2835_SPI_BIT_ORDER_MSBFIRST)
            b.checks.note("spi mode", ("SPI mode " + std::to_string(b.spi.mode) +
                                           ", bit order " + std::to_string(b.spi.bitOrder) +
                                           ": the converter needs mode 1, MSB first").c_str(), clk::now());
    }
    uint64_t t0 = clk::now();
    // Eight bit times in nanoseconds, rounded to nearest: 1.92 MHz gives 4166.7, so 4167. The time
    // passes even for a byte that no converter receives.
    clk::spin((uint64_t)(8.0 * 1e9 / hz + 0.5));
    uint64_t t1 = clk::now();
    uint8_t rx = k::kFloatingMiso;
    // With chip select high the converter never sees the byte, and the caller reads the pulled-up
    // line, 0xFF.
    if (b.csHigh) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "0x%02X", value);
        b.checks.breach("byte outside a frame", buf, t0);
        if (b.trace.active()) {
            std::snprintf(buf, sizeof buf, "bcm2835_spi_transfer(0x%02X) outside a frame", value);
            b.trace.call(buf, t0);
        }
        return rx;
    }
    if (b.adc)
        rx = b.adc->transfer(value, t0, t1);
    b.trace.frameByte(value, rx);
    return rx;
}

void bcm2835_delay(unsigned int millis)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    // Recorded before the clock moves, so the trace shows when the wait began.
    b.trace.wait(true, millis, clk::now());
    // The product is 64 bits wide; in 32 bits it would overflow from 4295 ms on.
    clk::advance((uint64_t)millis * 1000000ull);
}

void bcm2835_delayMicroseconds(uint64_t micros)
{
    SignalHold hold(tracingToFile());
    Board& b = board();
    b.trace.wait(false, micros, clk::now());
    // Short waits are bus timings: spin for them rather than trust a sleep.
    if (micros < 200)
        clk::spin(micros * 1000ull);
    else
        clk::advance(micros * 1000ull);
}
