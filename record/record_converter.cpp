// SPDX-License-Identifier: GPL-3.0-or-later
#include "record_converter.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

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

constexpr uint8_t kDummy = 0x00; // DIN while result bytes come out (no command in RDATAC)

uint8_t pgaCode(int gain)
{
    uint8_t code = 0;
    while ((1 << code) < gain)
        ++code;
    return code;
}

} // namespace

int64_t nowNs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

Converter::Converter(const Settings& settings, const volatile std::sig_atomic_t& stop)
    : s_(settings), stop_(stop), inputs_(settings.inputs.size()), rate_(settings.rate.sps)
{}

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

bool Converter::waitReady(double limitS, Wait how)
{
    // A converter that stops delivering must never turn into a value: while
    // recording, the wait goes on, saying "Time Out" after each round, until
    // DRDY falls or a stop is asked for.
    const int64_t start = nowNs();
    int64_t deadline = start + (int64_t)(limitS * 1e9);
    // DRDY is read as fast as the board allows while a result is due; a
    // wait well past two periods is a calibration or a converter that has
    // stopped, and reads it every 100 us instead of spinning a core.
    const int64_t relaxAfter = start + (int64_t)(2e9 / rate_) + 1000000;
    while (bcm2835_gpio_lev(PIN_DRDY) != LOW) {
        if (how == Wait::UntilStop && stop_)
            return false;
        const int64_t now = nowNs();
        if (now > deadline) {
            if (how != Wait::OnceQuiet)
                std::printf("Time Out ...\r\n");
            if (how != Wait::UntilStop)
                return false;
            deadline = now + (int64_t)(limitS * 1e9);
        }
        if (now > relaxAfter)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

Converter::Start Converter::start()
{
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

    if (inputs_ == 1) {
        // The first result is there: RDATAC, t6, and its 24 bits follow in
        // sweep(). Chip select stays low for the whole continuous read.
        uint8_t cmd[1] = {CMD_RDATAC};
        select(true);
        exchange(cmd, 1);
        bcm2835_delayMicroseconds(kT6Us);
        continuous_ = true;
        lastReadyNs_ = 0;
    } else {
        // The first input's conversion starts afresh, settled at its first
        // result.
        uint8_t restart[2] = {CMD_SYNC, 0x00};
        select(true);
        exchange(restart, 1);
        bcm2835_delayMicroseconds(kT11Us);
        restart[1] = CMD_WAKEUP;
        exchange(restart + 1, 1);
        select(false);
        next_ = 0;
    }
    return Start::Ready;
}

bool Converter::sweep(int32_t* codes, uint64_t& lost, int64_t& atNs)
{
    lost = 0;
    if (continuous_) {
        // The very first result was ready before RDATAC went out; every later
        // one announces itself by DRDY falling.
        if (lastReadyNs_ != 0 && !waitReady(kReadyLimitS))
            return false;
        atNs = nowNs();
        uint8_t b[3] = {kDummy, kDummy, kDummy};
        exchange(b, 3);
        codes[0] = code(b);
        // More than one period since the last result means that results were
        // replaced unread: so many of them as whole periods fit in between.
        if (lastReadyNs_ != 0) {
            const double periods = (double)(atNs - lastReadyNs_) / periodNs();
            if (periods > 1.5)
                lost = (uint64_t)std::llround(periods) - 1;
        }
        lastReadyNs_ = atNs;
        return true;
    }

    for (size_t i = 0; i < inputs_; ++i) {
        if (!waitReady(kReadyLimitS + 1.0 / rate_))
            return false;
        atNs = nowNs();
        // The next input's conversion starts now; the one just finished is
        // read while it settles.
        const size_t following = (next_ + 1) % inputs_;
        uint8_t frame[4] = {CMD_WREG | REG_MUX, 0x00, s_.inputs[following].mux(), CMD_SYNC};
        uint8_t read[2] = {CMD_WAKEUP, CMD_RDATA};
        uint8_t b[3] = {kDummy, kDummy, kDummy};
        select(true);
        exchange(frame, sizeof frame);
        bcm2835_delayMicroseconds(kT11Us);
        exchange(read, sizeof read);
        bcm2835_delayMicroseconds(kT6Us);
        exchange(b, sizeof b);
        select(false);
        codes[next_] = code(b);
        next_ = following;
    }
    return true;
}

void Converter::finish()
{
    if (!continuous_)
        return;
    // SDATAC as soon as DRDY falls, so that it does not meet a result's
    // bits on their way out: within a period of a converter that still
    // converts (a stopped one must not hold up the end of the run).
    if (waitReady(1.0 / rate_ + 0.01, Wait::OnceQuiet)) {
        uint8_t cmd[1] = {CMD_SDATAC};
        exchange(cmd, 1);
    }
    select(false);
    continuous_ = false;
}

} // namespace rec
