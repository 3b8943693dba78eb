// SPDX-License-Identifier: GPL-3.0-or-later
// TI ADS1256 24-bit delta-sigma converter: command, register and
// conversion access over SPI0 with a GPIO chip select.
//
// One source, two forms, chosen when a program is built:
//   logger form  (default):               gain 1 or 64 at 100 SPS, input
//                                         buffer on, self-calibrated,
//                                         signed results;
//   scanner form (ADS1256_SCANNER_FORM): gain 1 at 30,000 SPS, buffer off,
//                                         negative results read as 0.
#ifndef ADS1256_H
#define ADS1256_H

#include <stdint.h>
#include "DEV_Config.h"

// Command bytes.
enum {
    CMD_WAKEUP = 0x00,  // completes a SYNC: the conversion restarts
    CMD_RDATA = 0x01,   // read one result; t6 before the data clocks
    CMD_RDATAC = 0x03,  // read data continuously (unused)
    CMD_SDATAC = 0x0F,  // stop continuous read (unused)
    CMD_RREG = 0x10,    // read registers: 0x1r, count - 1
    CMD_WREG = 0x50,    // write registers: 0x5r, count - 1, data
    CMD_SELFCAL = 0xF0, // offset and gain self-calibration
    CMD_SELFOCAL = 0xF1,
    CMD_SELFGCAL = 0xF2,
    CMD_SYSOCAL = 0xF3,
    CMD_SYSGCAL = 0xF4,
    CMD_SYNC = 0xFC, // stop the conversion; WAKEUP restarts it
    CMD_STANDBY = 0xFD,
    CMD_RESET = 0xFE,
};

// Register map.
//   STATUS  [7:4] ID (3 on the ADS1256)  [3] ORDER  [2] ACAL  [1] BUFEN
//           [0] DRDY (read-only copy of the pin)
//   MUX     [7:4] PSEL  [3:0] NSEL   0-7 = AIN0-AIN7, 8 = AINCOM
//   ADCON   [6:5] CLK  [4:3] SDCS  [2:0] PGA
//   DRATE   [7:0] data-rate code
enum {
    REG_STATUS = 0,
    REG_MUX = 1,
    REG_ADCON = 2,
    REG_DRATE = 3,
    REG_IO = 4,
    REG_OFC0 = 5,
    REG_OFC1 = 6,
    REG_OFC2 = 7,
    REG_FSC0 = 8,
    REG_FSC1 = 9,
    REG_FSC2 = 10,
};

// The register fields the driver writes or reads, as masks over their bits.
enum {
    STATUS_ID = 0xF0,    // factory identity, read-only: 3 on the ADS1256
    STATUS_ORDER = 0x08, // 1: least significant bit first (always written 0: MSB first)
    STATUS_ACAL = 0x04,  // self-calibration after every PGA, DRATE or BUFEN change
    STATUS_BUFEN = 0x02, // analogue input buffer on
    MUX_PSEL = 0xF0,     // positive input: 0-7 = AIN0-AIN7, 8 = AINCOM
    MUX_NSEL = 0x0F,     // negative input, the same coding
    ADCON_CLK = 0x60,    // clock-out rate on D0/CLKOUT (always written 0: off)
    ADCON_SDCS = 0x18,   // sensor-detect current sources (always written 0: off)
    ADCON_PGA = 0x07,    // programmable-gain code (ADS1256_GAIN)
};

// Input code of AINCOM, the common input, in MUX_PSEL or MUX_NSEL.
#define MUX_AINCOM 8

// Where a field starts: the lowest set bit of its mask (never 0).
static constexpr unsigned ADS1256_FieldShift(uint8_t mask)
{
    return (unsigned)__builtin_ctz(mask);
}

// A value placed in the field `mask` of a register byte, as the Linux
// kernel's FIELD_PREP does it: shifted up to the field and cut to its width.
// The result is ORed with the register's other fields.
static constexpr uint8_t ADS1256_FIELD_PREP(uint8_t mask, unsigned value)
{
    return (uint8_t)((value << ADS1256_FieldShift(mask)) & mask);
}

// The value of the field `mask` in a register byte (the kernel's FIELD_GET).
static constexpr unsigned ADS1256_FIELD_GET(uint8_t mask, uint8_t reg)
{
    return (unsigned)(reg & mask) >> ADS1256_FieldShift(mask);
}

// Identity of the ADS1256 in STATUS_ID.
#define ADS1256_ID 3

// A result is 24-bit two's complement, most significant byte first: bit 23
// is its sign.
#define ADS1256_RESULT_BITS 0xFFFFFFu
#define ADS1256_RESULT_SIGN 0x800000u

// Programmable gain, written unchanged into ADCON_PGA.
enum ADS1256_GAIN : uint32_t {
    ADS1256_GAIN_1 = 0,
    ADS1256_GAIN_2 = 1,
    ADS1256_GAIN_4 = 2,
    ADS1256_GAIN_8 = 3,
    ADS1256_GAIN_16 = 4,
    ADS1256_GAIN_32 = 5,
    ADS1256_GAIN_64 = 6,
};

// Data rates, fastest first; the value indexes ADS1256_DRATE_E.
enum ADS1256_DRATE : uint32_t {
    ADS1256_30000SPS = 0,
    ADS1256_15000SPS,
    ADS1256_7500SPS,
    ADS1256_3750SPS,
    ADS1256_2000SPS,
    ADS1256_1000SPS,
    ADS1256_500SPS,
    ADS1256_100SPS,
    ADS1256_60SPS,
    ADS1256_50SPS,
    ADS1256_30SPS,
    ADS1256_25SPS,
    ADS1256_15SPS,
    ADS1256_10SPS,
    ADS1256_5SPS,
    ADS1256_2d5SPS,
    ADS1256_DRATE_MAX, // count of rates, not a rate
};

// DRATE register codes from the data sheet, indexed by ADS1256_DRATE.
static const uint8_t ADS1256_DRATE_E[ADS1256_DRATE_MAX] = {
    0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA1, 0x92, 0x82, 0x72, 0x63, 0x53, 0x43, 0x33, 0x23, 0x13, 0x03,
};

// How many pin reads the bounded data-ready wait makes before it gives up.
#define ADS1256_DRDY_READ_LIMIT 4000000u

// Input mode: 0 single-ended (AINn against AINCOM), 1 differential pairs.
extern uint8_t ScanMode;

#ifdef ADS1256_SCANNER_FORM
typedef uint32_t ADS1256_SAMPLE; // negative results come back as 0
#else
typedef int32_t ADS1256_SAMPLE; // sign-extended 24-bit result
#endif

void ADS1256_reset(void);
void ADS1256_WriteCmd(uint8_t Cmd);
void ADS1256_WriteReg(uint8_t Reg, uint8_t data);
uint8_t ADS1256_Read_data(uint8_t Reg);
void ADS1256_WaitDRDY(void);
uint8_t ADS1256_ReadChipID(void);

void ADS1256_ConfigADC(ADS1256_GAIN gain, ADS1256_DRATE drate);
#ifdef ADS1256_SCANNER_FORM
uint8_t ADS1256_init(void);
#else
void ADS1256_ActivateBuffer(void);
// balanced 0: gain 1, any other value: gain 64; always 100 SPS.
uint8_t ADS1256_init(int balanced);
#endif

void ADS1256_SetMode(uint8_t Mode);
void ADS1256_SetChannal(uint8_t Channal);
void ADS1256_SetDiffChannal(uint8_t Channal);
uint32_t ADS1256_GetChannalValue(uint8_t Channel);
uint32_t ADS1256_Read_ADC_Data(void);
void ADS1256_GetAll(ADS1256_SAMPLE* ADC_Value);

#endif
