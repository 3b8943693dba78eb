// SPDX-License-Identifier: GPL-3.0-or-later
// Every number the simulated board takes from the ADS1256 data sheet or the
// Raspberry Pi, and every stand-in chosen where the data sheet is silent
// (marked "model choice"), in one place so that they are easy to correct.
#ifndef SIM_CONSTANTS_H
#define SIM_CONSTANTS_H

#include <cstddef>
#include <cstdint>

namespace sim {
namespace k {

// Converter master clock on the add-on board.
constexpr double kFclkinHz = 7.68e6;
constexpr double kTclkNs = 1e9 / kFclkinHz; // 130.2 ns
constexpr double kVref = 2.5;

// Power-up register values.
constexpr uint8_t kPowerUpStatus = 0x31; // ID 3, DRDY 1
constexpr uint8_t kPowerUpMux = 0x01;
constexpr uint8_t kPowerUpAdcon = 0x20;
constexpr uint8_t kPowerUpDrate = 0xF0;
constexpr uint8_t kPowerUpIo = 0xE0;
// Model choice: calibration results of a typical part (small offset, gain
// word near its nominal 0x400000 region). Written by reset and calibration.
constexpr uint32_t kCalOffset = 0x000012;    // OFC2..0
constexpr uint32_t kCalFullScale = 0x44AC08; // FSC2..0
constexpr int kRegCount = 11;
constexpr int kChipId = 3;

// Data rates: DRATE code, N averaged results, settling time t18 in us.
struct DataRate {
    uint8_t code;
    unsigned n;
    double sps;
    double t18Us;
};
constexpr DataRate kDataRates[] = {
    {0xF0, 1, 30000, 210},      {0xE0, 2, 15000, 250},     {0xD0, 4, 7500, 310},
    {0xC0, 8, 3750, 440},       {0xB0, 15, 2000, 680},     {0xA1, 30, 1000, 1180},
    {0x92, 60, 500, 2180},      {0x82, 300, 100, 10180},   {0x72, 500, 60, 16840},
    {0x63, 600, 50, 20180},     {0x53, 1000, 30, 33510},   {0x43, 1200, 25, 40180},
    {0x33, 2000, 15, 66840},    {0x23, 3000, 10, 100180},  {0x13, 6000, 5, 200180},
    {0x03, 12000, 2.5, 400180},
};

// Model choice: a calibration lasts this many conversion periods at the
// current data rate, and never less than the settling time t18 (it ends with
// a settled result).
constexpr unsigned kCalPeriods = 3;
// Model choice: an unread result is replaced after a high pulse on DRDY of
// this many master clocks.
constexpr unsigned kDrdyPulseTclk = 16;

// Bus timing rules.
constexpr double kT6Tclk = 50;  // last command byte of RDATA/RDATAC/RREG to data
constexpr double kT11Tclk = 24; // end of SYNC to the next command
constexpr double kMaxSclkHz = 1.92e6;

// Model choice: what DOUT shows while the converter is selected but has no
// data to shift out.
constexpr uint8_t kIdleDout = 0x00;
// MISO floats high when nothing drives it.
constexpr uint8_t kFloatingMiso = 0xFF;

// Raspberry Pi side.
constexpr double kCoreClockHz = 250e6; // feeds SPI0: SCLK = core / divider
// Model choice: time one GPIO register access takes (a read of a pin that
// finds it as it was, or a write).
constexpr uint64_t kPinAccessNs = 100;
// Model choice: one read of the program's CLOCK_MONOTONIC in virtual time
// (emulated devices only), so that a busy-wait on it moves on: at most a
// microsecond more than the wait asked for.
constexpr uint64_t kClockReadNs = 1000;

// Model choice: fixed seed of the input noise generator.
constexpr uint64_t kNoiseSeed = 0x5eed1256ULL;

// Beyond this many events the in-memory trace stops growing.
constexpr size_t kTraceCap = 2000000;

} // namespace k
} // namespace sim

#endif
