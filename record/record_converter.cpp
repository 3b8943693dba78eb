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
        if (now > deadline) {
            ++counts_.timeOuts;
            if (how != Wait::OnceQuiet)
                std::printf("Time Out ...\r\n");
            if (how != Wait::UntilStop)
                return false;
            deadline = now + (int64_t)(limitS * 1e9);
        }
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
            if (seen)
                *seen = Sighting{nowNs(), std::nullopt, false, std::nullopt};
            return true;
        }
    }
    // The newest fall of those queued: the result the converter holds.
    Sighting s;
    s.at = fall.atNs;
    s.highAt = fall.atNs;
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
    int64_t runStart = -1, lastLook = 0;
    Sighting s;
    for (;;) {
        // DRDY was high when the level was taken, somewhere in the call: no
        // later than the call's start can be said of the next result.
        const int64_t look = nowNs();
        if (bcm2835_gpio_lev(PIN_DRDY) == LOW)
            break;
        if (runStart < 0 || look - lastLook > dense)
            runStart = look;
        lastLook = look;
        s.highAt = look;
        if (seen && !s.quiet && continuous_ && timeline_.quiet(std::max(runStart, quietFrom_), look))
            s.quiet = true;
        if (how == Wait::UntilStop && stop_)
            return false;
        const int64_t now = nowNs();
        if (now > deadline) {
            ++counts_.timeOuts;
            if (how != Wait::OnceQuiet)
                std::printf("Time Out ...\r\n");
            if (how != Wait::UntilStop)
                return false;
            deadline = now + (int64_t)(limitS * 1e9);
        }
        // Continuous read looks several times a period still: when the
        // converter comes back, its first result must be seen closely enough
        // to tell its time, and how many came before it.
        const int64_t step = continuous_ ? std::min<int64_t>(100000, dense / 2) : 100000;
        if (now > relaxAfter) {
            sleepUntil(now + step);
            runStart = -1;
        }
    }
    s.at = nowNs();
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
    const int64_t configFrom = nowNs();
    exchange(config, sizeof config);
    // Three bytes take about half of these six on this board at its clock.
    readNs_ = (nowNs() - configFrom) / 2;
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
    uint8_t restart[2] = {CMD_SYNC, CMD_WAKEUP};
    select(true);
    exchange(restart, 1);
    bcm2835_delayMicroseconds(kT11Us);
    const int64_t woken = nowNs();
    exchange(restart + 1, 1);
    select(false);
    if (inputs_ > 1) {
        next_ = 0;
        dueNs_ = woken + settleNs_;
        return Start::Ready;
    }

    // One input: at its first result RDATAC and t6; its 24 bits follow in
    // sweep(). Chip select stays low for the whole continuous read. The
    // looks begin when the result is due, so that its time is known closely
    // from the first.
    Sighting seen;
    const int64_t lookFrom = woken + settleNs_ - (int64_t)(periodNs() / 4);
    if (!waitReady(calibrationLimitS, Wait::UntilStop, &seen, lookFrom, lookFrom))
        return Start::Stopped;
    // The latest result then completed within a period before, and after
    // the last look that found DRDY high.
    timeline_.anchor(std::max(seen.at - (int64_t)periodNs(), seen.highAt.value_or(INT64_MIN)), seen.at);
    firstAt_ = seen.at;
    uint8_t cmd[1] = {CMD_RDATAC};
    select(true);
    const int64_t commandFrom = nowNs();
    exchange(cmd, 1);
    // A host held up during the configuration's write would have every read
    // taken for late: of two measures, the shorter.
    readNs_ = std::min(readNs_, 3 * (nowNs() - commandFrom));
    bcm2835_delayMicroseconds(kT6Us);
    continuous_ = true;
    first_ = true;
    resync_ = false;
    return Start::Ready;
}

uint64_t Converter::periodsTo(const Sighting& seen)
{
    const uint64_t periods = timeline_.advance(seen.at, seen.highAt, seen.quiet);
    // DRDY's falls count the results that came, unless a read since the
    // last sighting met a data update: the read raising DRDY as the update
    // lets it fall may leave no fall to see. Fewer falls than
    // periods with no such read: the converter made none for a while (held
    // in reset, restarted), and the time line starts afresh at this one.
    if (!seen.falls || resync_ || *seen.falls >= periods)
        return periods;
    timeline_.anchor(seen.at, seen.at);
    return *seen.falls;
}

bool Converter::sweep(int32_t* codes, uint64_t& lost, int64_t& atNs)
{
    lost = 0;
    return continuous_ ? readContinuous(codes, lost, atNs) : readCycled(codes, lost, atNs);
}

bool Converter::readContinuous(int32_t* codes, uint64_t& lost, int64_t& atNs)
{
    // Conversions are counted from the first result read (kept or not), the
    // converter's count of its own: each one seen is counted when it is kept,
    // dropped or left unread, those between two seen ones when the second is
    // seen. Before sweep 0 they lie outside the recording; so do those
    // counted in a call that a stop ends without a sweep.
    uint64_t replaced = 0, dropped = 0;
    auto missed = [&](uint64_t& as, uint64_t n) {
        if (started_)
            as += n;
        else if (anyRead_)
            counts_.outside += n;
    };
    auto stopped = [&] {
        counts_.outside += replaced + dropped;
        return false;
    };
    bool skipped = false;
    for (;;) {
        if (stop_)
            return stopped();
        // After a result left unread the next look must not find that one:
        // not before the latest moment it can have been replaced. Otherwise
        // looks begin when the next result may come; where that is known only
        // roughly, a quarter period before the latest it can come, so that
        // the look that finds DRDY high tells its time closely again. The
        // first result was seen at the start, RDATAC sent for it.
        Sighting seen;
        if (first_) {
            first_ = false;
            seen.at = firstAt_;
        } else {
            const int64_t from =
                std::max(timeline_.nextFrom(), timeline_.latestNext() - (int64_t)(periodNs() / 4));
            const int64_t notBefore = skipped ? timeline_.latestNext() + Timeline::kPulseNs : from;
            if (!waitReady(kReadyLimitS, Wait::UntilStop, &seen, from, notBefore))
                return stopped();
            missed(replaced, periodsTo(seen) - 1);
        }
        skipped = false;
        // The whole read must end before the result may be replaced. One
        // that cannot is left unread; unless when the result came is known
        // only roughly: then it is read only to make DRDY show when the next
        // one comes (a result left unread keeps DRDY low).
        // A read must also begin after the result can have completed: where
        // the sighting could not tell whether it had, a little after.
        const int64_t begin = std::max(nowNs(), timeline_.hi() + 1);
        const bool late = begin + readNs_ + readNs_ / 8 > timeline_.replaceFrom();
        const bool rough = timeline_.hi() - timeline_.lo() > (int64_t)(periodNs() / 4);
        if (late && !rough) {
            missed(replaced, 1);
            skipped = true;
            // Results left unread one after another: the measure of a read
            // may be what is off (one held up), and only reads correct it.
            if (++skips_ % 16 == 0)
                readNs_ /= 2;
            continue;
        }
        skips_ = 0;
        // Any read, kept or not: one begun earlier may take the result before,
        // which the count would then see twice.
        while (nowNs() < begin) {
        }
        if (resync_ || late) {
            // Chip select high resets the converter's serial interface: low
            // again, the latest result shifts out from its first bit.
            select(false);
            select(true);
        }
        const int64_t t0 = nowNs();
        uint8_t b[3] = {kDummy, kDummy, kDummy};
        exchange(b, 3);
        const int64_t end = nowNs();
        resync_ = false;
        anyRead_ = true;
        // A read taking several times the usual was held up, not slow; one
        // shorter than the measure brings it down fast.
        const int64_t took = end - t0;
        if (took < readNs_)
            readNs_ = (readNs_ + took) / 2;
        else if (took < 2 * readNs_)
            readNs_ += (took - readNs_) / 8;
        if (late || end > timeline_.replaceFrom()) {
            // The read may have met the next result's update: its bytes may
            // be part old, part new, and the next read out of step.
            // Before sweep 0 the read only found the time line.
            missed(dropped, 1);
            resync_ = true;
            // Begun late, it may have taken a later result than the one
            // seen, and emptied the output: DRDY then stays high until the
            // one after, up to a period after the read, however the
            // converter runs.
            quietFrom_ = end + (int64_t)periodNs();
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
            // The next input's conversion starts now; the one just finished
            // is read while it settles, and must be out before the new one
            // can replace it (t18 after WAKEUP).
            const size_t following = (next_ + 1) % inputs_;
            uint8_t frame[4] = {CMD_WREG | REG_MUX, 0x00, s_.inputs[following].mux(), CMD_SYNC};
            uint8_t read[2] = {CMD_WAKEUP, CMD_RDATA};
            uint8_t b[3] = {kDummy, kDummy, kDummy};
            select(true);
            exchange(frame, sizeof frame);
            bcm2835_delayMicroseconds(kT11Us);
            const int64_t woken = nowNs();
            exchange(read, sizeof read);
            bcm2835_delayMicroseconds(kT6Us);
            exchange(b, sizeof b);
            const int64_t end = nowNs();
            select(false);
            if (end > woken + settleNs_ - pulse)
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
    if (continuous_) {
        // SDATAC as soon as DRDY falls, so that it does not meet a result's
        // bits on their way out: within a period of a converter that still
        // converts (a stopped one must not hold up the end of the run).
        Sighting seen;
        if (waitReady(1.0 / rate_ + 0.01, Wait::OnceQuiet, &seen, timeline_.nextFrom())) {
            uint8_t cmd[1] = {CMD_SDATAC};
            exchange(cmd, 1);
            // The result now held, and those it replaced since the last
            // sweep, belong to no sweep.
            const uint64_t periods = periodsTo(seen);
            if (anyRead_)
                counts_.outside += periods - 1;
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
}

} // namespace rec
