// SPDX-License-Identifier: GPL-3.0-or-later
// Every number the converter model takes from the ADS1256 data sheet, and
// every stand-in chosen where the data sheet is silent (marked "model
// choice"), in one place so that they are easy to correct. The Raspberry
// Pi's own numbers are in ../shared/pi_constants.h.
#ifndef ADS1256_CONSTANTS_H
#define ADS1256_CONSTANTS_H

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
// The calibration equation: code = (PGA x Vin / (2 VREF) - OFC / alpha) x
// FSC x beta. alpha and the ideal FSC are the data sheet's for 30,000 to
// 7,500 SPS. Model choice: the same alpha and ideal FSC at every data rate,
// and beta = (2^23 - 1) / ideal FSC (1.863933, the data sheet's 1.8639), so
// that an ideal OFC and FSC give exactly the result code below.
constexpr double kCalAlpha = 0x400000;
constexpr uint32_t kIdealFullScale = 0x44AC08;
// Model choice: the modelled part's own offset, as the OFC word a self
// offset calibration measures (output referred, the same at every gain), and
// its own gain error (none: a self gain calibration gives the ideal FSC).
// With OFC = kPartOffset and the ideal FSC the part reads exactly the code
// of its input; power-up, reset and self-calibration leave these words.
constexpr int32_t kPartOffset = 0x000012;
constexpr double kPartGain = 1.0;
constexpr uint32_t kCalOffset = (uint32_t)kPartOffset; // OFC2..0
constexpr uint32_t kCalFullScale = kIdealFullScale;    // FSC2..0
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
    {0xF0, 1, 30000, 210},   {0xE0, 2, 15000, 250},    {0xD0, 4, 7500, 310},    {0xC0, 8, 3750, 440},
    {0xB0, 15, 2000, 680},   {0xA1, 30, 1000, 1180},   {0x92, 60, 500, 2180},   {0x82, 300, 100, 10180},
    {0x72, 500, 60, 16840},  {0x63, 600, 50, 20180},   {0x53, 1000, 30, 33510}, {0x43, 1200, 25, 40180},
    {0x33, 2000, 15, 66840}, {0x23, 3000, 10, 100180}, {0x13, 6000, 5, 200180}, {0x03, 12000, 2.5, 400180},
};

// Model choice: how long each calibration holds DRDY high, as the settling
// time t18 (every calibration ends with a settled result) plus this many
// conversion periods of measuring. The full self-calibration: t18 + 2
// periods, 1.2 s at 2.5 SPS (a TI answer cites 1.23 s there, about three
// data periods). A one-step calibration measures once: t18 + 1 period.
constexpr unsigned kSelfCalPeriods = 2;
constexpr unsigned kOneStepCalPeriods = 1;

// Digital filter. The modulator samples the input every 4 master clocks
// (1.92 MHz); a sinc5 filter of decimation 64 (316 modulator samples long)
// gives 30,000 results a second, and the averager takes the mean of the last
// N of those. Model choice: the modulator's first sample after a restart is
// at the restart itself, and a result is ready t18 after the restart less
// its last sample's time, the same delay for every later result; so the
// first result after a restart has seen exactly the input since the
// restart. Before a restart the filter holds zeros (it is cleared).
constexpr unsigned kModClocks = 4;
constexpr unsigned kDecimation = 64;
constexpr unsigned kSinc5Taps = 5 * (kDecimation - 1) + 1; // 316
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
// A dead converter's lines are pulled up: MISO reads 0xFF.
constexpr uint8_t kFloatingMiso = 0xFF;
// Absolute input range (AVDD = 5 V): buffer off AGND - 0.1 V to AVDD + 0.1 V,
// buffer on AGND to AVDD - 2 V.
constexpr double kInputMinBufOff = -0.1, kInputMaxBufOff = 5.1;
constexpr double kInputMinBufOn = 0.0, kInputMaxBufOn = 3.0;

// Strict settings. Model choice: with SCLK above the rating (t1 under 4
// tCLK) each bit clocked is wrong with probability kSclkBitErrorPerExcess x
// (4 tCLK / t1 - 1): at divider 64 on a 250 MHz Pi (3.9 MHz, excess 1.03)
// about one byte in forty has a bad bit.
constexpr double kSclkBitErrorPerExcess = 0.003;

// Model choice: fixed seed of the input noise generator.
constexpr uint64_t kNoiseSeed = 0x5eed1256ULL;

} // namespace k
} // namespace sim

#endif
