// SPDX-License-Identifier: GPL-3.0-or-later
#include "record_converter.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ADS1256.h"

namespace rec {

namespace {

// Waits of the converter's interface (fCLKIN = 7.68 MHz, tCLK = 130.2 ns),
// rounded up to the microseconds the board's wait takes.
constexpr uint64_t kT6Us = 7;  // t6: read command to first data clock, 50 tCLK = 6.51 us
constexpr uint64_t kT11Us = 4; // t11: end of SYNC to WAKEUP, 24 tCLK = 3.13 us
// RESET held low for much longer than t16 (4 tCLK): a wait the board can
// time on any Pi.
constexpr uint64_t kResetPulseUs = 100;
// How long a result may take before "Time Out" is said: a few settling
// times of the slowest rate is still a converter that works.
constexpr double kReadyLimitS = 1.0;
// The converter's SPI rating: SCLK at most fCLKIN / 4.
constexpr double kMaxSclkHz = 7.68e6 / 4;

// A sleep ends this long before a result is due, so that a late wake-up
// still finds DRDY before it falls (timer slack is set to 1 us, below); a
// wait shorter than this is made looking at DRDY.
constexpr int64_t kWakeEarlyNs = 100000;
// Waiting on DRDY's edge events: at periods of this or longer a wake-up
// after the fall leaves the read ample room, and the wait sleeps until the
// fall; at shorter ones it sleeps until shortly before the result is due,
// then looks at DRDY until it is low and reads the fall from the queue.
constexpr int64_t kSleepToFallNs = 1000000;
// A sleep on the fall lasts this long at most, so that a stop is seen even
// if its signal came just before the sleep began.
constexpr int64_t kFallSleepLimitNs = 100000000;

constexpr uint8_t kDummy = 0x00; // DIN while result bytes come out (no command in RDATAC)

uint8_t pgaCode(int gain)
{
    uint8_t code = 0;
    while ((1 << code) < gain)
        ++code;
    return code;
}

// t18, SYNC/WAKEUP to the settled result: close to one period and 0.178 ms.
// 1 % less, so that a deadline built on it is never late.
int64_t settleNsAt(double sps)
{
    return (int64_t)((1e9 / sps + 178000.0) * 0.99);
}

} // namespace

int64_t nowNs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

uint16_t ratedDivider(double coreHz)
{
    const double least = std::ceil(coreHz / kMaxSclkHz);
    unsigned d = (unsigned)least;
    d += d & 1u;
    return (uint16_t)std::min(d, 65534u);
}

double coreClockHz(const char* modelName, uint64_t peripheralBase)
{
    // Default core clocks: 250 MHz (Pi 1, 2, Zero), 400 MHz (Pi 3, Zero 2),
    // 500 MHz (Pi 4, 400, CM4). Where the model cannot be told, the highest
    // clock it may be, so that SCLK stays within the rating.
    if (modelName && *modelName) {
        if (std::strstr(modelName, "Pi 4") || std::strstr(modelName, "Pi 400") ||
            std::strstr(modelName, "Compute Module 4"))
            return 500e6;
        if (std::strstr(modelName, "Pi 3") || std::strstr(modelName, "Zero 2") ||
            std::strstr(modelName, "Compute Module 3"))
            return 400e6;
        if (std::strstr(modelName, "Pi 2") || std::strstr(modelName, "Pi Zero") ||
            std::strstr(modelName, "Pi Model") || std::strstr(modelName, "Compute Module Rev"))
            return 250e6;
    }
    switch (peripheralBase) {
    case 0x20000000: // BCM2835: Pi 1, Zero
        return 250e6;
    case 0x3F000000: // BCM2836, BCM2837: Pi 2 or 3
        return 400e6;
    default: // BCM2711 and anything newer
        return 500e6;
    }
}

Converter::Converter(const Settings& settings, const volatile std::sig_atomic_t& stop)
    : s_(settings), stop_(stop), inputs_(settings.inputs.size()), rate_(settings.rate.sps),
      settleNs_(settleNsAt(settings.rate.sps)), timeline_(1e9 / settings.rate.sps)
{
    // Sleeps end when asked, not up to 50 us later.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
}

void Converter::select(bool low)
{
    bcm2835_gpio_write(PIN_CS, low ? LOW : HIGH);
}

void Converter::exchange(uint8_t* bytes, uint32_t len)
{
    bcm2835_spi_transfern(reinterpret_cast<char*>(bytes), len);
}

int32_t Converter::code(const uint8_t* b)
{
    // 24-bit two's complement, most significant byte first.
    const uint32_t raw = (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8 | b[2];
    return (int32_t)(raw << 8) >> 8;
}

void Converter::sleepUntil(int64_t t)
{
    struct timespec at;
    at.tv_sec = (time_t)(t / 1000000000);
    at.tv_nsec = (long)(t % 1000000000);
    // A signal ends the sleep (its handler asks for the stop).
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR && !stop_) {
    }
}

bool Converter::goesOn(int64_t now, double limitS, Wait how, int64_t& deadline)
{
    if (now <= deadline)
        return true;
    ++counts_.timeOuts;
    if (how != Wait::OnceQuiet)
        std::printf("Time Out ...\r\n");
    if (how != Wait::UntilStop)
        return false;
    deadline = now + (int64_t)(limitS * 1e9);
    return true;
}

bool Converter::waitFall(double limitS, Wait how, Sighting* seen, int64_t dueNs)
{
    // Until shortly before the result is due, a plain sleep: a fall that
    // comes earlier waits in the kernel's queue with its time stamp.
    if (dueNs - kWakeEarlyNs > nowNs() && !stop_)
        sleepUntil(dueNs - kWakeEarlyNs);
    const int64_t start = nowNs();
    int64_t deadline = start + (int64_t)(limitS * 1e9);
    const bool sleepToFall = periodNs() >= (double)kSleepToFallNs;
    // Past two periods the result is late (a calibration, a stopped
    // converter): no reason left not to sleep until it falls.
    const int64_t relaxAfter = std::max(start, dueNs) + (int64_t)(2e9 / rate_) + 1000000;
    DEV_DrdyFall fall{};
    for (;;) {
        if (how == Wait::UntilStop && stop_)
            return false;
        const int64_t now = nowNs();
        if (!goesOn(now, limitS, how, deadline))
            return false;
        // At a fast rate, with the result due: DRDY's level is looked at, as
        // on the other boards, and only once it is low the queue (a read of
        // the queue costs as much as a look, and an emulation's look can
        // move on to the fall where a read of the queue cannot). Otherwise
        // the wait sleeps until DRDY falls.
        const bool looking = !sleepToFall && now < relaxAfter;
        if (looking && bcm2835_gpio_lev(PIN_DRDY) != LOW)
            continue;
        DEV_DrdyFall got{};
        const int result = DEV_DrdyWaitFall(
            looking ? 0 : std::max<int64_t>(0, std::min(deadline - now, kFallSleepLimitNs)), &got);
        if (result == DEV_DRDY_NONE) {
            // The events failed (the board has said why): DRDY's level, as
            // on the other boards.
            edges_ = false;
            return waitReady(std::max(0.0, (double)(deadline - nowNs()) / 1e9), how, seen, dueNs);
        }
        if (result == DEV_DRDY_FELL) {
            if (!got.exact) {
                // The kernel dropped falls, the latest among them: how many
                // came is unknown, and the next fall is the first known again.
                fallsKnown_ = false;
                falls_ = got.falls;
                continue;
            }
            // DRDY high again since: that result was put aside (SYNC, a
            // calibration begun) and the next fall is the one to wait for.
            // In continuous read only a read raises it, and a result about
            // to be replaced (the pulse before the next) the time line
            // tells from the fall's instant.
            if (!continuous_ && bcm2835_gpio_lev(PIN_DRDY) != LOW)
                continue;
            fall = got;
            break;
        }
        // Before any fall was seen, a result already waiting is known by
        // DRDY's level alone (a converter that never raises it).
        if (!reported_ && bcm2835_gpio_lev(PIN_DRDY) == LOW) {
            if (seen) {
                *seen = Sighting{};
                seen->at = seen->lowFrom = nowNs();
            }
            return true;
        }
    }
    // The newest fall of those queued: the result the converter holds.
    Sighting s;
    s.at = s.lowFrom = fall.atNs;
    s.highAt = fall.atNs - 1;
    if (fallsKnown_)
        s.falls = fall.falls - falls_;
    falls_ = fall.falls;
    fallsKnown_ = true;
    reported_ = true;
    if (seen)
        *seen = s;
    return true;
}

bool Converter::waitReady(double limitS, Wait how, Sighting* seen, int64_t dueNs, int64_t notBeforeNs)
{
    // A fall that no sighting reported yet is a result that came: the edge
    // events need no "not before" of their own.
    if (edges_)
        return waitFall(limitS, how, seen, dueNs);
    if (dueNs - kWakeEarlyNs > nowNs() && !stop_)
        sleepUntil(dueNs - kWakeEarlyNs);
    while (notBeforeNs > nowNs()) {
    }
    // A converter that stops delivering must never turn into a value: while
    // recording, the wait goes on, saying "Time Out" after each round, until
    // DRDY falls or a stop is asked for.
    const int64_t start = nowNs();
    int64_t deadline = start + (int64_t)(limitS * 1e9);
    // DRDY is looked at as fast as the board allows while a result is due;
    // a wait well past two periods is a calibration or a converter that has
    // stopped, and looks every 100 us instead of spinning a core.
    const int64_t relaxAfter = std::max(start, dueNs) + (int64_t)(2e9 / rate_) + 1000000;
    const int64_t dense = (int64_t)(periodNs() / 4);
    // Continuous read: after an update DRDY stays low until the result is
    // read, but for the pulse before each later one. Two looks closer than
    // a period less that pulse therefore cannot both find it high with an
    // update between them, and a run of such looks that all found it high
    // shows no update from its first look to its last: longer than a
    // period, a converter that made none.
    const int64_t close = (int64_t)timeline_.shortest() - Timeline::kPulseNs;
    const int64_t quietSpan = (int64_t)(timeline_.longest() * 1.01) + Timeline::kPulseNs;
    int64_t runFrom = 0, prevFrom = -1;
    Sighting s;
    // The look just after the last read is the first of this wait.
    if (afterRead_ && continuous_) {
        runFrom = afterRead_->to;
        prevFrom = afterRead_->from;
        s.highAt = prevFrom;
    }
    afterRead_.reset();
    for (;;) {
        // The level is taken somewhere within the call.
        const int64_t from = nowNs();
        const bool low = bcm2835_gpio_lev(PIN_DRDY) == LOW;
        const int64_t to = nowNs();
        if (low) {
            s.at = to;
            s.lowFrom = from;
            // Looked at closely up to the fall, from longer than a pulse
            // before: the last look that found DRDY high was no pulse before
            // a later update, so the update seen is the first since the
            // last read that ended.
            s.first = prevFrom >= 0 && to - prevFrom < close && prevFrom - runFrom > Timeline::kPulseNs;
            break;
        }
        if (prevFrom < 0 || to - prevFrom >= close)
            runFrom = to;
        prevFrom = from;
        s.highAt = from;
        if (continuous_ && from - runFrom > quietSpan)
            s.quiet = true;
        if (how == Wait::UntilStop && stop_)
            return false;
        const int64_t now = nowNs();
        if (!goesOn(now, limitS, how, deadline))
            return false;
        // Continuous read looks several times a period still: when the
        // converter comes back, its first result must be bracketed closely,
        // to start the count afresh.
        if (now > relaxAfter)
            sleepUntil(now + (continuous_ ? std::min<int64_t>(100000, dense / 2) : 100000));
    }
    if (seen)
        *seen = s;
    return true;
}

void Converter::chooseClock()
{
    // The bcm2835 board divides the Pi's core clock: the divider the
    // program is built with (64) gives 3.9 to 7.8 MHz, two to four times the
    // converter's rating, and readings with flipped bits. ad_record takes
    // the smallest divider within it for the Pi it runs on.
    char model[128] = "";
    if (std::FILE* f = std::fopen("/proc/device-tree/model", "r")) {
        const size_t n = std::fread(model, 1, sizeof model - 1, f);
        model[n] = '\0';
        std::fclose(f);
    }
    const double core = coreClockHz(model, (uint64_t)bcm2835_peripherals_base);
    if (s_.fastSpi) {
        // The divider DEV_ModuleInit set stays: the user accepts the risk.
        sclkHz_ = core / ADS1256_SPI_CLOCK_DIVIDER;
        if (sclkHz_ > kMaxSclkHz)
            std::fprintf(stderr,
                         "ad_record: --fast-spi: SCLK up to %.2f MHz, above the converter's rated %.2f MHz: "
                         "readings may have flipped bits\n",
                         sclkHz_ / 1e6, kMaxSclkHz / 1e6);
        return;
    }
    const uint16_t divider = ratedDivider(core);
    bcm2835_spi_setClockDivider(divider);
    sclkHz_ = core / divider;
}

Converter::Start Converter::start()
{
    // Whether the board gives DRDY's falls (what is queued so far belongs to
    // no result of this recording).
    DEV_DrdyFall fall{};
    edges_ = DEV_DrdyWaitFall(0, &fall) != DEV_DRDY_NONE;
    chooseClock();
    select(false);
    bcm2835_gpio_write(PIN_RESET, LOW);
    bcm2835_delayMicroseconds(kResetPulseUs);
    bcm2835_gpio_write(PIN_RESET, HIGH);
    // After a reset the part calibrates itself at 30,000 SPS: short. One
    // bounded wait, as the other programs make it: a converter that never
    // gets ready then fails its identity check.
    waitReady(kReadyLimitS, Wait::Once);

    uint8_t id[3] = {CMD_RREG | REG_STATUS, 0x00, 0xFF};
    select(true);
    exchange(id, 2);
    bcm2835_delayMicroseconds(kT6Us);
    exchange(id + 2, 1);
    select(false);
    if (ADS1256_FIELD_GET(STATUS_ID, id[2]) != ADS1256_ID) {
        std::printf("ID Read failed \r\n");
        return Start::NotFound;
    }
    std::printf("ID Read success \r\n");

    // STATUS, MUX, ADCON and DRATE in one write. ACAL with calibration on:
    // the part calibrates itself again whenever gain, rate or buffer change.
    uint8_t status = 0; // ORDER 0: most significant bit first
    if (s_.calibration)
        status |= STATUS_ACAL;
    if (s_.buffer)
        status |= STATUS_BUFEN;
    uint8_t config[6] = {CMD_WREG | REG_STATUS,
                         0x03,
                         status,
                         s_.inputs[0].mux(),
                         ADS1256_FIELD_PREP(ADCON_PGA, pgaCode(s_.gain)),
                         s_.rate.code};
    if (!waitReady(kReadyLimitS))
        return Start::Stopped;
    select(true);
    exchange(config, sizeof config);
    select(false);

    // A calibration takes a settling time and a few periods: up to about
    // 1.6 s at 2.5 SPS. DRDY is high meanwhile.
    const double calibrationLimitS = kReadyLimitS + 8.0 / rate_;
    if (s_.calibration) {
        if (!waitReady(calibrationLimitS))
            return Start::Stopped;
        uint8_t cal[1] = {CMD_SELFCAL};
        select(true);
        exchange(cal, 1);
        select(false);
    }
    if (!waitReady(calibrationLimitS))
        return Start::Stopped;

    // The first input's conversion starts afresh: without a calibration the
    // filter would still hold what it converted before the configuration
    // (the power-up input, at the power-up gain), mixed into the first
    // results. It is settled at its first result, t18 on.
    auto restart = [&] {
        uint8_t bytes[2] = {CMD_SYNC, CMD_WAKEUP};
        select(true);
        exchange(bytes, 1);
        bcm2835_delayMicroseconds(kT11Us);
        const int64_t woken = nowNs();
        exchange(bytes + 1, 1);
        select(false);
        return woken;
    };
    int64_t woken = restart();
    if (inputs_ > 1) {
        next_ = 0;
        dueNs_ = woken + settleNs_;
        return Start::Ready;
    }

    // One input: at its first result RDATAC and t6; its 24 bits follow in
    // sweep(). Chip select stays low for the whole continuous read. The
    // conversions are counted from the result RDATAC holds, so its update
    // must be bracketed closely: the looks begin a quarter period before it
    // is due, and a host held up meanwhile starts the conversion again.
    Sighting seen;
    for (int attempt = 0;; ++attempt) {
        const int64_t lookFrom = woken + settleNs_ - (int64_t)(periodNs() / 4);
        if (!waitReady(calibrationLimitS, Wait::UntilStop, &seen, lookFrom, lookFrom))
            return Start::Stopped;
        // ... and RDATAC sent soon enough after it (a host slow at first:
        // qemu-user translating the code as it first runs).
        if ((seen.highAt && nowNs() - *seen.highAt <= (int64_t)(periodNs() / 4)) || attempt == 7)
            break;
        woken = restart();
    }
    uint8_t cmd[1] = {CMD_RDATAC};
    select(true);
    exchange(cmd, 1);
    // RDATAC holds the latest result at its last clock: conversion 0.
    const int64_t held = nowNs();
    timeline_.restart({seen.highAt.value_or(seen.lowFrom - (int64_t)timeline_.longest()), held});
    firstSeen_ = seen;
    bcm2835_delayMicroseconds(kT6Us);
    continuous_ = true;
    first_ = true;
    inStep_ = true;
    drops_ = 0;
    wholeAt_ = held;
    // Falls are counted from conversion 0 on, where RDATAC took the one seen.
    fallsSince_.reset();
    if (edges_ && seen.highAt && held < *seen.highAt + (int64_t)timeline_.shortest())
        fallsSince_ = 0;
    return Start::Ready;
}

bool Converter::sweep(int32_t* codes, uint64_t& lost, int64_t& atNs)
{
    lost = 0;
    return continuous_ ? readContinuous(codes, lost, atNs) : readCycled(codes, lost, atNs);
}

void Converter::unproven(uint64_t spread)
{
    // Before sweep 0 (or at the end) only the count of the conversions
    // outside the recording is in doubt: by how many is said.
    if (!started_ || ending_) {
        counts_.outsideSpread += spread;
        return;
    }
    ++counts_.unproven;
}

bool Converter::place(const Sighting& seen, int64_t by, uint64_t& between)
{
    between = 0;
    // Edge events: the kernel counts every fall of DRDY, one per update
    // unless a read met an update (DRDY rising as it falls).
    std::optional<uint64_t> falls;
    if (seen.falls && fallsSince_)
        falls = *fallsSince_ + *seen.falls;
    fallsSince_ = falls; // while none is counted
    if (!seen.highAt)
        return false; // DRDY already low: its update may lie anywhere in the last period
    const Timeline::Bracket b{*seen.highAt, by};
    const bool placed = placeAt(seen, b, falls, between);
    if (placed)
        fallsSince_ = edges_ ? std::optional<uint64_t>(0) : std::nullopt;
    return placed;
}

bool Converter::placeAt(const Sighting& seen, Timeline::Bracket b, std::optional<uint64_t> falls,
                        uint64_t& between)
{
    if (falls && b.by < b.after + (int64_t)timeline_.shortest()) {
        // The read took the result that fell (no later one can have come
        // before it began), and the kernel counted the updates since the
        // one counted last. Fewer than the periods between them: the
        // converter made none for a while (held in reset, restarted), and
        // the time line starts afresh.
        const uint64_t n = std::max<uint64_t>(*falls, 1);
        between = n - 1;
        if (n < timeline_.periods(b).least)
            timeline_.restart(b);
        else
            timeline_.count(b, n, true);
        return true;
    }
    if (seen.quiet) {
        // No update for longer than a period since the last read that
        // ended: a converter that made none. The count starts afresh at the
        // update seen. Nothing was lost if that read was the one counted
        // last, in step (it held that conversion, and DRDY rose as it ended),
        // and the update seen is the first since; otherwise at least the
        // reads since.
        between = drops_;
        if (drops_ > 0 || !inStep_ || !seen.first)
            unproven(1);
        timeline_.restart(b);
        return true;
    }
    const Timeline::Periods p = timeline_.periods(b);
    if (p.exact()) {
        between = p.least - 1;
        timeline_.count(b, p.least, true);
        return true;
    }
    // A wide bracket (the host held up between the two looks): the next
    // one, closer, may prove the count.
    if (b.width() > (int64_t)(periodNs() / 4))
        return false;
    unproven(p.least > p.most ? 0 : p.most - p.least);
    if (p.least > p.most) {
        // No number of periods fits: a converter restarted by something
        // else. The count starts afresh; the reads since are lost at least.
        between = drops_;
        timeline_.restart(b);
        return true;
    }
    // Several fit (a gap too long for what the period is known to, or
    // counted from a wide bracket). Before sweep 0 the count starts afresh
    // here, so that the recording's is proven; after it, the nearest, said
    // to be unproven.
    if (!started_) {
        between = std::max(drops_, p.least - 1);
        timeline_.restart(b);
        return true;
    }
    between = p.nearest - 1;
    timeline_.count(b, p.nearest, false);
    return true;
}

bool Converter::readContinuous(int32_t* codes, uint64_t& lost, int64_t& atNs)
{
    // Conversions are counted from the one RDATAC held, the converter's
    // count of its own: each one is counted when a later bracketed update
    // places it (kept, dropped or replaced unread), or at the end. Before
    // sweep 0 they lie outside the recording; so do those counted in a call
    // that a stop ends without a sweep.
    uint64_t replaced = 0, dropped = 0;
    auto lose = [&](uint64_t unread, uint64_t reads) {
        if (started_) {
            replaced += unread;
            dropped += reads;
        } else {
            counts_.outside += unread + reads;
        }
    };
    auto stopped = [&] {
        counts_.outside += replaced + dropped;
        return false;
    };
    const int64_t shortest = (int64_t)timeline_.shortest();
    for (;;) {
        if (stop_)
            return stopped();
        Sighting seen;
        const bool first = first_;
        if (first_) {
            first_ = false;
            seen = firstSeen_; // conversion 0 is held since RDATAC
        } else if (!waitReady(kReadyLimitS, Wait::UntilStop, &seen, timeline_.nextFrom())) {
            // Sleeps until shortly before the next update may come.
            return stopped();
        }
        // Every result seen is read, kept or not: a result left unread keeps
        // DRDY low, and only a read lets DRDY show the next update. A read
        // after one that was not in step starts the shift afresh: chip
        // select high resets the converter's serial interface, low again
        // shifts out the latest result from its first bit.
        const int64_t from = nowNs();
        if (!inStep_) {
            select(false);
            select(true);
        }
        uint8_t b[3] = {kDummy, kDummy, kDummy};
        exchange(b, 3);
        const int64_t end = nowNs();
        // A read that ended a pulse before the earliest next update after
        // the bracketed one met no update: the read took the latest result
        // whole, and the next one shifts out from its first bit.
        const bool timely = seen.highAt && end + Timeline::kPulseNs < *seen.highAt + shortest;
        // Otherwise DRDY's level tells. It rises as the 24 bits are out and
        // falls at the next update; after an update it is low but for a
        // pulse a period after it. High at a look that ends less than a
        // period less that pulse after the read began, it shows no update
        // from the read's start to the look: the look may come late (the
        // host held up in the call, as the kernel board's can be), so its
        // end counts, not the read's. High just after the read cannot tell
        // an update a moment later, within the pulse before it, from none:
        // the look begins a pulse after the read ended. Any other read may
        // have straddled an update, or ended in the pulse before one: bytes
        // part old, part new, the next read out of step.
        // (The boards without edge events still take the look as the read's
        // end: the simulated board's look at a high DRDY moves virtual time
        // on to its next change, so that its end says nothing there.)
        if (!timely && edges_) {
            while (nowNs() < end + Timeline::kPulseNs) {
            }
        }
        const int64_t lookFrom = nowNs();
        const bool high = bcm2835_gpio_lev(PIN_DRDY) != LOW;
        const int64_t after = nowNs();
        if (high)
            afterRead_ = Look{lookFrom, after};
        const bool seenHigh = edges_ ? high && lookFrom >= end + Timeline::kPulseNs &&
                                           after + Timeline::kPulseNs < from + shortest
                                     : high && end + Timeline::kPulseNs < from + shortest;
        const bool whole = timely || seenHigh;
        // The result read is the latest at its first data clock, somewhere
        // in the transfer (a board's own time may come before the clocks),
        // but no later than its 24 clocks before the end: bracketed by the
        // last look that found DRDY high and that moment. (At the clock
        // ad_record set, or at most the rating where the board sets it.)
        const int64_t clocked = end - (int64_t)(24e9 / (sclkHz_ > 0 ? sclkHz_ : kMaxSclkHz));
        uint64_t between = 0;
        bool placed;
        if (first)
            placed = seen.highAt && clocked < *seen.highAt + shortest; // still conversion 0
        else
            placed = place(seen, std::max(clocked, from), between);
        inStep_ = whole;
        if (!whole)
            fallsSince_.reset();
        // A host that cannot make a whole read (each takes longer than a
        // period, or it is held up again and again) keeps nothing: said
        // once a second, as a converter that delivers nothing is, and
        // counted as a time-out.
        if (whole) {
            wholeAt_ = end;
        } else if (end - wholeAt_ > (int64_t)(kReadyLimitS * 1e9)) {
            wholeAt_ = end;
            ++counts_.timeOuts;
            std::fprintf(stderr,
                         "ad_record: no reading proven whole for %.0f s: a read took %.1f us of a %.1f us "
                         "conversion period (the host is too slow for this rate)\n",
                         kReadyLimitS, (double)(end - from) / 1e3, periodNs() / 1e3);
        }
        if (!placed) {
            // Conversion 0, which RDATAC held, is counted here when the
            // first read cannot be shown to be of it: this read was of it or
            // of a later one, counted as one of the reads since.
            if (first)
                lose(0, 1);
            ++drops_;
            continue;
        }
        // The conversions between the one counted last and this one: the
        // reads since were of some of them, the others replaced unread.
        const uint64_t reads = std::min(drops_, between);
        lose(between - reads, reads);
        drops_ = 0;
        if (!whole) {
            lose(0, 1);
            continue;
        }
        codes[0] = code(b);
        atNs = seen.at;
        started_ = true;
        counts_.replaced += replaced;
        counts_.dropped += dropped;
        lost = replaced + dropped;
        return true;
    }
}

bool Converter::readCycled(int32_t* codes, uint64_t& lost, int64_t& atNs)
{
    // The DRDY pulse before a result replaces the held one (16 tCLK) with
    // room; DRDY earlier than this before the settled result is no result
    // of the input just started.
    const int64_t pulse = Timeline::kPulseNs;
    const int64_t early = settleNs_ / 20 + 2000;
    // Sweeps dropped before a stop belong to no sweep written: their
    // conversions lie after the last.
    uint64_t dropped = 0;
    for (;;) {
        bool good = true;
        for (size_t i = 0; i < inputs_; ++i) {
            Sighting seen;
            if (!waitReady(kReadyLimitS + 1.0 / rate_, Wait::UntilStop, &seen, dueNs_)) {
                counts_.outside += dropped * inputs_;
                return false;
            }
            if (seen.at < dueNs_ - early)
                good = false;
            atNs = seen.at;
            // SYNC first: the converter stops and holds the result that
            // finished, a whole conversion of this input however late the
            // host is; the MUX write for the next input then lands while
            // nothing converts, never in a conversion that could replace the
            // held result with a mix of both inputs. WAKEUP starts the next
            // input's conversion, and the held result is read while it
            // settles: out before the new one can replace it, t18 after
            // WAKEUP, or the sweep is dropped.
            const size_t following = (next_ + 1) % inputs_;
            uint8_t sync[1] = {CMD_SYNC};
            uint8_t frame[5] = {CMD_WREG | REG_MUX, 0x00, s_.inputs[following].mux(), CMD_WAKEUP, CMD_RDATA};
            uint8_t b[3] = {kDummy, kDummy, kDummy};
            select(true);
            exchange(sync, sizeof sync);
            bcm2835_delayMicroseconds(kT11Us);
            const int64_t woken = nowNs();
            exchange(frame, sizeof frame);
            bcm2835_delayMicroseconds(kT6Us);
            exchange(b, sizeof b);
            const int64_t end = nowNs();
            select(false);
            if (end + pulse >= woken + settleNs_)
                good = false;
            dueNs_ = woken + settleNs_;
            codes[next_] = code(b);
            next_ = following;
        }
        if (good) {
            counts_.dropped += dropped;
            lost = dropped;
            return true;
        }
        ++dropped;
    }
}

void Converter::finish()
{
    ending_ = true;
    if (continuous_) {
        // SDATAC as soon as DRDY falls, so that it does not meet a result's
        // bits on their way out: within a period of a converter that still
        // converts (a stopped one must not hold up the end of the run). The
        // result then held, and those since the one counted last, belong to
        // no sweep; they are counted at a bracketed update, so a fall not
        // bracketed (the host late) is read away first and the next one
        // taken.
        const int64_t until = nowNs() + (int64_t)(1e9 / rate_) + 10000000;
        for (int round = 0; round < 3; ++round) {
            Sighting seen;
            const double left = (double)(until - nowNs()) / 1e9;
            if (left <= 0 || !waitReady(left, Wait::OnceQuiet, &seen, timeline_.nextFrom()))
                break;
            uint64_t between = 0;
            const int64_t from = nowNs();
            const bool placed = place(seen, from, between);
            if (placed || round == 2) {
                uint8_t cmd[1] = {CMD_SDATAC};
                exchange(cmd, 1);
                if (!placed) {
                    // Counted from the time alone: the latest update lies
                    // within a period before the look that found DRDY low.
                    const int64_t after = std::max(seen.highAt.value_or(INT64_MIN),
                                                   seen.lowFrom - (int64_t)timeline_.longest());
                    const Timeline::Periods p = timeline_.periods({after, from});
                    between = p.nearest - 1;
                    if (!p.exact())
                        unproven(p.least > p.most ? 0 : p.most - p.least);
                }
                // Conversion 0 too, if no sweep read it.
                counts_.outside += between + 1 + (first_ ? 1 : 0);
                break;
            }
            if (!inStep_) {
                select(false);
                select(true);
            }
            uint8_t b[3] = {kDummy, kDummy, kDummy};
            exchange(b, 3);
            inStep_ = false;
            ++drops_;
            afterRead_.reset();
        }
        select(false);
        continuous_ = false;
    }
    // What the lost sweeps were: the converter's results replaced before
    // they could be read, or readings that may have met the next result;
    // and the conversions replaced unread before sweep 0 and after the last.
    if (counts_.replaced + counts_.dropped + counts_.outside > 0)
        std::fprintf(stderr,
                     "ad_record: %" PRIu64 " conversions replaced unread, %" PRIu64
                     " readings dropped, %" PRIu64 " conversions before sweep 0 or after the last\n",
                     counts_.replaced, counts_.dropped, counts_.outside);
    // Where the looks at DRDY could not prove how many conversions a gap
    // held (the host held up while DRDY fell, for longer than the
    // converter's period is known to), the count is the nearest: said, not
    // kept quiet.
    if (counts_.unproven > 0)
        std::fprintf(stderr,
                     "ad_record: %" PRIu64
                     " counts of lost conversions not proven (the host was held up as DRDY fell): the sweep "
                     "numbers after them may be off\n",
                     counts_.unproven);
    if (inputs_ == 1 && !started_ && counts_.outside > 0)
        std::fprintf(stderr,
                     "ad_record: no reading was proven whole: all %" PRIu64
                     " conversions were dropped or replaced unread\n",
                     counts_.outside);
    if (counts_.outsideSpread > 0)
        std::fprintf(
            stderr,
            "ad_record: the conversions before sweep 0 or after the last are counted to within %" PRIu64
            " (the host was slow as DRDY fell)\n",
            counts_.outsideSpread);
}

} // namespace rec
