// SPDX-License-Identifier: GPL-3.0-or-later
// The ADS1256's register map and command set as the data sheet gives them:
// register addresses, the named fields inside each register, and the
// command bytes. A field is its mask in place; fieldPrep() puts a value into
// it and fieldGet() takes it out, so that no shift count is written by hand.
#ifndef ADS1256_REGS_H
#define ADS1256_REGS_H

#include <cstdint>

namespace sim {
namespace ads {

// Register addresses (RREG/WREG take them in the command's low nibble).
enum Reg : uint8_t {
    STATUS = 0x00,
    MUX = 0x01,
    ADCON = 0x02,
    DRATE = 0x03,
    IO = 0x04,
    OFC0 = 0x05,
    OFC1 = 0x06,
    OFC2 = 0x07,
    FSC0 = 0x08,
    FSC1 = 0x09,
    FSC2 = 0x0A,
};

// A field of an 8-bit register, as its mask in place.
struct Field {
    uint8_t mask;
};

constexpr unsigned fieldShift(Field f)
{
    unsigned s = 0;
    while (s < 8 && !((f.mask >> s) & 1u))
        ++s;
    return s;
}

// `value` placed in the field (bits beyond the field's width are dropped).
constexpr uint8_t fieldPrep(Field f, unsigned value)
{
    return (uint8_t)((value << fieldShift(f)) & f.mask);
}

// The field's value in the register value `reg`.
constexpr unsigned fieldGet(Field f, uint8_t reg)
{
    return (unsigned)(reg & f.mask) >> fieldShift(f);
}

// `reg` with the field replaced by `value`, the other bits kept.
constexpr uint8_t fieldSet(Field f, uint8_t reg, unsigned value)
{
    return (uint8_t)((reg & ~f.mask) | fieldPrep(f, value));
}

// STATUS: ID[3:0] (read only), ORDER, ACAL, BUFEN, DRDY (read only).
constexpr Field kStatusId{0xF0};
constexpr Field kStatusOrder{0x08}; // 1: least significant bit first
constexpr Field kStatusAcal{0x04};  // 1: self-calibrate after a change of PGA, DRATE or BUFEN
constexpr Field kStatusBufen{0x02}; // 1: analogue input buffer on
constexpr Field kStatusDrdy{0x01};  // mirrors the DRDY pin
// The bits of STATUS a WREG can change.
constexpr uint8_t kStatusWritable = kStatusOrder.mask | kStatusAcal.mask | kStatusBufen.mask;

// MUX: positive and negative input (0..7 = AIN0..AIN7, 8 and above AINCOM).
constexpr Field kMuxPsel{0xF0};
constexpr Field kMuxNsel{0x0F};

// ADCON: bit 7 reserved (reads 0), CLKOUT rate, sensor detect current, PGA.
constexpr Field kAdconReserved{0x80};
constexpr Field kAdconClk{0x60};
constexpr Field kAdconSdcs{0x18};
constexpr Field kAdconPga{0x07}; // gain 2^PGA, 6 and 7 both 64

// IO: direction (1 = input) and level of D3..D0.
constexpr Field kIoDir{0xF0};
constexpr Field kIoDio{0x0F};

// Commands. RREG and WREG carry the first register in their low nibble and
// are followed by a byte with the register count less one.
enum Cmd : uint8_t {
    WAKEUP = 0x00,
    RDATA = 0x01,
    RDATAC = 0x03,
    SDATAC = 0x0F,
    RREG = 0x10,
    WREG = 0x50,
    SELFCAL = 0xF0,
    SELFOCAL = 0xF1,
    SELFGCAL = 0xF2,
    SYSOCAL = 0xF3,
    SYSGCAL = 0xF4,
    SYNC = 0xFC,
    STANDBY = 0xFD,
    RESET = 0xFE,
    WAKEUP_FF = 0xFF, // WAKEUP's second code
};
constexpr Field kCmdOpcode{0xF0}; // RREG/WREG: the opcode nibble
constexpr Field kCmdReg{0x0F};    // RREG/WREG: the first register
constexpr Field kCmdCount{0x0F};  // second byte: registers less one

} // namespace ads
} // namespace sim

#endif
