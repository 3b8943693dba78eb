// SPDX-License-Identifier: GPL-3.0-or-later
// The board behind every front end (the link-time library stand-in, the
// emulated peripheral block, the emulated kernel devices): its one instance,
// the converter's pins, and the start and end of a program run.
#include "board.h"

#include <bcm2835.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_clock.h"
#include "ads1256_constants.h"
#include "pi_constants.h"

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

unsigned effectiveDivider(uint16_t divider)
{
    // SPI0 takes only even dividers: an odd one is rounded down, and 0 (so 1
    // too) divides by 65536, as the library's header documents.
    unsigned even = divider & ~1u;
    return even ? even : 65536u;
}

double spiClockHz(uint16_t divider)
{
    return board().coreClockHz / effectiveDivider(divider);
}

double jitterNs(Jitter kind)
{
    Board& b = board();
    if (!b.jitter || !clk::isVirtual())
        return 0;
    // Uniform in [0, 1) from the top 53 bits: the same on every platform.
    auto uniform = [&] { return (double)((*b.jitter)() >> 11) * 0x1.0p-53; };
    switch (kind) {
    case Jitter::Sleep:
        return k::kJitterSleepFixedNs - k::kJitterSleepMeanNs * std::log1p(-uniform());
    case Jitter::Spin:
        return k::kJitterSpinMaxNs * uniform();
    case Jitter::Pin:
        return k::kJitterPinMaxNs * uniform();
    case Jitter::Byte:
        return k::kJitterByteMaxNs * uniform();
    }
    return 0;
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
        clk::advance(k::kPinAccessNs + (uint64_t)jitterNs(Jitter::Pin));
}

uint32_t readPins(int bank, uint32_t mask, uint8_t (*undriven)(uint8_t pin))
{
    Board& b = board();
    uint32_t v = 0;
    int drdyBit = -1;
    for (int i = 0; i < 32; ++i) {
        int pin = bank * 32 + i;
        if (pin >= kGpioCount)
            break;
        if (!(mask & (1u << i)))
            continue;
        if (b.fsel[pin] == BCM2835_GPIO_FSEL_OUTP)
            v |= (uint32_t)b.latch[pin] << i;
        else if (pin == kPinDrdy)
            drdyBit = i;
        else if (undriven)
            v |= (uint32_t)(undriven((uint8_t)pin) & 1u) << i;
    }
    if (drdyBit < 0) {
        pinAccess();
        return v;
    }

    uint64_t t = clk::now();
    ++b.drdyReads;
    uint8_t level;
    bool forced = false;
    if (b.forceLowOnRead) {
        forced = true;
        level = --b.forceLowOnRead == 0 ? 0 : 1;
    } else if (b.adc) {
        level = b.adc->drdy(t) ? 1 : 0;
    } else if (b.config.fault == Fault::Dead) {
        level = 1; // a dead converter's line is pulled up on its board
    } else {
        // An empty header: the line floats to the Pi's pull (GPIO 17's is
        // down at reset).
        level = undriven ? (uint8_t)(undriven((uint8_t)kPinDrdy) & 1u) : 0;
    }
    if (b.adc)
        b.adc->drdySeen(level != 0);
    b.trace.drdyRead(level, t);
    pinAccess();
    // Nothing to see on a high line until the converter next changes it:
    // virtual time moves straight on to that moment.
    if (level && !forced && b.adc && clk::isVirtual()) {
        if (auto change = b.adc->nextDrdyChange(t))
            clk::jumpTo(*change);
    }
    return v | (uint32_t)level << drdyBit;
}

uint8_t readPin(uint8_t pin, uint8_t (*undriven)(uint8_t pin))
{
    if (pin >= kGpioCount)
        return 0;
    return (uint8_t)((readPins(pin / 32, 1u << (pin % 32), undriven) >> (pin % 32)) & 1u);
}

void noteSpiSettings(double hz)
{
    Board& b = board();
    if (b.spiClockNoted)
        return;
    b.spiClockNoted = true;
    // Without stdio, as everything a signal handler may reach.
    char buf[160];
    {
        BufferOut o(buf, sizeof buf);
        o << "SPI clock ";
        o.fixed(hz / 1e6, 3) << " MHz";
        if (b.spiHz > 0) { // spidev: the clock is set in hertz
            o << " (set in Hz)";
        } else {
            o << " (core ";
            o.fixed(b.coreClockHz / 1e6, 0) << " MHz / ";
            o.dec(effectiveDivider(b.spi.divider)) << ")";
        }
        if (hz > k::kMaxSclkHz) {
            o << ", above the converter's ";
            o.fixed(k::kMaxSclkHz / 1e6, 2) << " MHz rating";
        }
        o.c_str();
    }
    b.checks.note("spi clock", buf, clk::now());
    if (b.spi.mode != BCM2835_SPI_MODE1 || b.spi.bitOrder != BCM2835_SPI_BIT_ORDER_MSBFIRST) {
        BufferOut o(buf, sizeof buf);
        o << "SPI mode ";
        o.dec(b.spi.mode) << ", bit order ";
        o.dec(b.spi.bitOrder) << ": the converter needs mode 1, MSB first";
        b.checks.note("spi mode", o.c_str(), clk::now());
    }
}

uint8_t idleMiso()
{
    // An empty header: the Pi's pull-down on GPIO 9. Otherwise the line is
    // pulled up when nothing drives it (a dead converter, or in reset).
    return board().config.fault == Fault::Absent ? k::kEmptyHeaderMiso : k::kFloatingMiso;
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
    b.coreClockHz = config.coreClockMhz * 1e6;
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
    b.checks.reset(true);
    b.reportSection = nullptr;
    b.trace.reset(config.recordTrace, config.tracePath);

    if (config.jitter)
        b.jitter.emplace(*config.jitter);
    else
        b.jitter.reset();

    b.adc.reset();
    // No converter on an empty header, nor (answering) on a dead board.
    if (config.fault != Fault::Absent && config.fault != Fault::Dead) {
        b.adc = std::make_unique<Ads1256Model>(clk::now());
        for (int i = 0; i < 9; ++i)
            b.adc->setInput(i, config.inputs[i]);
        b.adc->setNoise(config.noiseUv);
        b.adc->setStrict(config.strict);
        if (config.fault == Fault::Id)
            b.adc->setIdentity(config.faultArg);
        if (config.fault == Fault::DrdyStuck)
            b.adc->setDrdyStuck(true);
        if (config.fault == Fault::DrdyStuckAfter)
            b.adc->setStopAfterResults(
                config.faultArg,
                config.faultForMs ? std::optional<uint64_t>(config.faultForMs * 1000000) : std::nullopt);
        b.adc->setReporters([](void*, const char* kind, const char* detail,
                               uint64_t t) { board().checks.breach(kind, detail, t); },
                            [](void*, const char* kind, const char* detail, uint64_t t) {
                                board().checks.note(kind, detail, t);
                            });
    }
}

void writeReport(TextOut& out)
{
    Board& b = board();
    RunFigures f;
    f.frames = b.frames;
    if (b.adc) {
        f.results = b.adc->resultsRead();
        f.reads = b.adc->reads();
        f.collisions = b.adc->collisions();
        f.highReads = b.adc->highReads();
        f.repeatReads = b.adc->repeatReads();
        f.made = b.adc->conversionsMade();
        f.converted = b.adc->conversionsRead();
        f.overwritten = b.adc->overwrittenUnread();
        f.badClock = b.adc->corrupted().clock;
        f.badT6 = b.adc->corrupted().t6;
        f.badCollision = b.adc->corrupted().collision;
    }
    f.spiClockMhz = (b.spiHz > 0 ? b.spiHz : spiClockHz(b.spi.divider)) / 1e6;
    b.checks.report(out, f);
    if (b.reportSection)
        b.reportSection(out);
    // The launchers keep a program off this machine's network unless told
    // otherwise: a run that was not kept off says so.
    const char* network = getenv("ADS1256_SIM_NETWORK");
    if (network && strcmp(network, "host") == 0)
        out << "network: this machine's (ADS1256_SIM_NETWORK=host), with every daemon on its ports\n";
}

// ---- What a Pi spends -------------------------------------------------------------

namespace {

struct CostState {
    Costs charged;  // what virtual time charges
    Costs estimate; // the Pi model's, for the note on falling behind
    Cost front = Cost::Register;
    int pi = 0;
    uint64_t lastNs = 0, gapSumNs = 0, gaps = 0; // the host's pace in real time
    bool said = false;
};

CostState& costs()
{
    static CostState c;
    return c;
}

uint64_t costOf(const Costs& c, Cost kind)
{
    switch (kind) {
    case Cost::Register:
        return c.registerNs;
    case Cost::GpioCall:
        return c.gpioCallNs;
    case Cost::SpiCall:
        return c.spiCallNs;
    case Cost::SpiByte:
        return c.spiByteNs;
    }
    return 0;
}

} // namespace

Costs piCosts(int pi)
{
    // Estimates, not measurements: a peripheral register access through the
    // ARM's uncached mapping, some 100 ns, less on the faster cores; a system
    // call with gpiolib's line get or set, a few microseconds, scaled by the
    // core (ARM11 at 700 MHz, Cortex-A7 at 900 MHz, A53 at 1.2 GHz, A72 at
    // 1.5 GHz, A76 at 2.4 GHz, whose header GPIO sits behind RP1 on PCIe);
    // an SPI message through spidev, the SPI core and spi-bcm2835's polled
    // path, some tens of microseconds on the oldest, about ten on a Pi 4,
    // and the FIFO handling of each byte a fraction of a microsecond.
    switch (pi) {
    case 1:
        return {150, 10000, 60000, 500};
    case 2:
        return {120, 6000, 35000, 300};
    case 3:
        return {100, 4000, 25000, 200};
    case 4:
        return {80, 2000, 12000, 100};
    default:
        return {1000, 2500, 15000, 150};
    }
}

void startCosts(int pi, Cost front)
{
    CostState& c = costs();
    c.pi = pi;
    c.front = front;
    c.estimate = piCosts(pi);
    c.charged = Costs{};
    const char* s = std::getenv("ADS1256_SIM_COST");
    if (!s || std::strcmp(s, "host") == 0)
        return;
    if (std::strcmp(s, "pi") == 0) {
        c.charged = c.estimate;
        return;
    }
    std::string all = s;
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(',', at);
        std::string item = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t eq = item.find('=');
        char* tail = nullptr;
        unsigned long long ns = eq == std::string::npos ? 0 : std::strtoull(item.c_str() + eq + 1, &tail, 10);
        std::string key = item.substr(0, eq);
        uint64_t* field = key == "register"   ? &c.charged.registerNs
                          : key == "gpio"     ? &c.charged.gpioCallNs
                          : key == "spi-call" ? &c.charged.spiCallNs
                          : key == "spi-byte" ? &c.charged.spiByteNs
                                              : nullptr;
        const char* digits = eq == std::string::npos ? "" : item.c_str() + eq + 1;
        if (!field || !tail || *tail || !(*digits >= '0' && *digits <= '9'))
            settingError(std::string("ADS1256_SIM_COST: bad value '") + s + "'");
        *field = ns;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
}

void charge(Cost kind, uint64_t count)
{
    uint64_t ns = costOf(costs().charged, kind);
    if (ns && clk::isVirtual())
        clk::advance(ns * count);
}

void hostAccess()
{
    if (clk::isVirtual())
        return;
    CostState& c = costs();
    uint64_t t = clk::realMonotonicNs();
    // Accesses within 20 us of each other belong to one burst (a transfer,
    // a poll): their gaps are the host's time per access.
    if (c.lastNs && t - c.lastNs < 20000) {
        c.gapSumNs += t - c.lastNs;
        ++c.gaps;
    }
    c.lastNs = t;
}

void sayIfBehind()
{
    CostState& c = costs();
    Board& b = board();
    if (c.said || clk::isVirtual() || !b.adc || !c.gaps || c.pi == 0)
        return;
    uint64_t reads = b.adc->reads(), collided = b.adc->collisions();
    double hostNs = (double)c.gapSumNs / (double)c.gaps;
    double piNs = (double)costOf(c.estimate, c.front);
    if (reads == 0 || collided == 0 || hostNs < 2 * piNs)
        return;
    c.said = true;
    char buf[320];
    BufferOut o(buf, sizeof buf);
    o << "ads1256 emulator: real time: the emulation fell behind the converter: ";
    o.dec(collided) << " of ";
    o.dec(reads) << " reads met a data update, with each "
                 << (c.front == Cost::Register ? "register access" : "system call") << " taking ";
    o.fixed(hostNs / 1000, 2) << " us here against about ";
    o.fixed(piNs / 1000, 2) << " us on a Pi ";
    o.dec((uint64_t)c.pi) << "; ADS1256_SIM_TIME=virtual reads what a Pi would\n";
    const char* text = o.c_str();
    ssize_t ignored = ::write(2, text, std::strlen(text));
    (void)ignored;
}

void finishRun()
{
    // One writer at a time: a signal that comes meanwhile waits for it. The
    // heap and stdio are not touched (the handler may have interrupted
    // them), nor errno.
    SignalHold hold(true);
    int saved = errno;
    Board& b = board();
    b.trace.flush();
    sayIfBehind();
    if (!b.config.reportPath.empty()) {
        static FileOut report;
        report.setPath(b.config.reportPath.c_str());
        writeReport(report);
        report.close();
    }
    errno = saved;
}

namespace {

// A program ended by one of these without a handler of its own: the trace
// and the report first, then the signal's own end.
void endBySignal(int sig)
{
    finishRun();
    raise(sig); // delivered on return: the handler was reset on entry
}

} // namespace

void (*endSignalHandler())(int)
{
    return endBySignal;
}

void startProgramRun()
{
    Config config;
    std::string error;
    if (!parseSettings([](const char* name) { return std::getenv(name); }, config, error))
        settingError(error);
    startBoard(config);
    Board& b = board();
    b.checks.reset(false); // no back door: the tables alone
    // The program's monotonic clock and its waits on it follow virtual time.
    clk::followMonotonic(true);
    // The note on a real-time run that fell behind, with or without files.
    std::atexit(sayIfBehind);
    if (config.tracePath.empty() && config.reportPath.empty())
        return;
    b.writesFiles = true;
    std::atexit(finishRun);
    // A signal the run is not set to ignore (nohup, a background job) ends
    // it with the files written; a handler the program installs takes over.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = endBySignal;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
}

void settingError(const std::string& error)
{
    std::fprintf(stderr, "ads1256-sim: %s\n", error.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

} // namespace sim
