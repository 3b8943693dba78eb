// SPDX-License-Identifier: GPL-3.0-or-later
// The test back door: start a fresh board, look at the trace, the breaches
// and the converter's state, and force what a test needs to force.
#include "backdoor.h"
#include "board.h"
#include "sim_clock.h"

namespace sim {

void start(const Config& config)
{
    startBoard(config);
}

// The change goes into the configuration as well as the model, so it is recorded even when the
// board has no converter. An index outside the inputs throws from at() before the model is
// touched.
void setInput(int index, Signal signal)
{
    board().config.inputs.at((size_t)index) = signal;
    if (board().adc)
        board().adc->setInput(index, signal);
}

const std::vector<Event>& events()
{
    return board().trace.events();
}

std::vector<Frame> frames()
{
    // These are copies, so a test can keep them across clearTrace().
    std::vector<Frame> out;
    for (const Event& e : events())
        if (e.kind == Event::Kind::Frame)
            out.push_back(e.frame);
    return out;
}

std::vector<std::string> calls()
{
    std::vector<std::string> out;
    for (const Event& e : events())
        if (e.kind == Event::Kind::Call || e.kind == Event::Kind::PinWrite || e.kind == Event::Kind::Wait)
            out.push_back(e.call);
    return out;
}

// Counted in readPins, when a read covers DRDY while that pin is not an output; pinLevel() leaves
// the count alone.
uint64_t drdyReads()
{
    return board().drdyReads;
}

std::string traceText()
{
    std::string s;
    for (const Event& e : events())
        s += Trace::eventText(e) + "\n";
    return s;
}

void clearTrace()
{
    board().trace.clear();
}

const std::vector<Breach>& breaches()
{
    return board().checks.breaches();
}
size_t breachCount(const std::string& kind)
{
    return board().checks.count(kind);
}
const std::vector<std::string>& notes()
{
    return board().checks.notes();
}

std::string reportText()
{
    StringOut s;
    writeReport(s);
    return s.text;
}

uint64_t nowNs()
{
    return clk::now();
}
uint8_t reg(int addr)
{
    // With no converter on the board (absent or dead) this reads 0, the same as a register that
    // holds 0.
    return board().adc ? board().adc->reg(addr, clk::now()) : 0;
}
uint8_t pinFunction(int pin)
{
    return pin >= 0 && pin < kGpioCount ? board().fsel[pin] : 0;
}

uint8_t pinLevel(int pin)
{
    Board& b = board();
    if (pin < 0 || pin >= kGpioCount)
        return 0;
    // An undriven DRDY shows the converter's line now; without a converter it is low on an empty
    // header and high on a dead board. Unlike readPins, this takes no virtual time and uses up no
    // forced level.
    if (pin == kPinDrdy && b.fsel[pin] != 1)
        return b.adc ? (b.adc->drdy(clk::now()) ? 1 : 0) : (b.config.fault == Fault::Absent ? 0 : 1);
    return b.latch[pin];
}

SpiState spi()
{
    return board().spi;
}
bool mapped()
{
    return board().initialised;
}
uint64_t resultsRead()
{
    return board().adc ? board().adc->resultsRead() : 0;
}
bool calibrating()
{
    return board().adc && board().adc->calibrating(clk::now());
}
uint64_t reads()
{
    return board().adc ? board().adc->reads() : 0;
}
uint64_t collisions()
{
    return board().adc ? board().adc->collisions() : 0;
}

// readPins counts this down: with n = 3 the next two DRDY reads are high, the third is low, and
// later ones follow the board again. 0 turns it off.
void drdyLowOnRead(uint64_t n)
{
    board().forceLowOnRead = n;
}
void forceResult(std::optional<int32_t> code)
{
    if (board().adc)
        board().adc->forceResult(code);
}
void setStatus(uint8_t value)
{
    if (board().adc)
        board().adc->setStatus(value);
}

// The converter's own transfer function, so that the tests expect what the
// model gives.
int32_t expectedCode(double volts, int pga)
{
    return Ads1256Model::code(volts, pga);
}

} // namespace sim
