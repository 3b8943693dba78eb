// SPDX-License-Identifier: GPL-3.0-or-later
#include "ADS1256.h"

#include <stdio.h>

uint8_t ScanMode = 0;

// Reset, identity check and configuration at the form's gain and data rate.
static uint8_t ADS1256_Start(ADS1256_GAIN gain, ADS1256_DRATE drate);

// ---- Where the two forms differ --------------------------------------------
// Everything that tells the logger form from the scanner form is here, side
// by side; each function further down is one protocol sequence for both.
//
//   point                                 logger form            scanner form
//   gain, data rate                       1 or 64, 100 SPS       1, 30,000 SPS
//   after the configuration burst         100 ms, input buffer   1 ms
//                                         on, 200 ms, SELFCAL,
//                                         100 ms
//   after the configuration, in init      100 ms                 none
//   register read, count byte to data     10 us                  1 ms
//   result read, DRDY low to RDATA        6 us                   1 ms
//   result read, RDATA to the data        30 us                  1 ms
//   result read, after the frame          6 us                   none
//   result with bit 23 set                sign-extended          0
//
// The converter itself needs t6 = 50 tCLK (6.5 us) between a read command
// and its data clocks; both forms wait at least that.
#ifdef ADS1256_SCANNER_FORM

uint8_t ADS1256_init(void)
{
    return ADS1256_Start(ADS1256_GAIN_1, ADS1256_30000SPS);
}

static inline void ADS1256_AfterConfigBurst(void)
{
    bcm2835_delay(1);
}

static inline void ADS1256_AfterConfig(void) {}

static inline void ADS1256_WaitRegisterData(void)
{
    bcm2835_delay(1);
}

static inline void ADS1256_WaitBeforeResult(void)
{
    bcm2835_delay(1);
}

static inline void ADS1256_WaitResultData(void)
{
    bcm2835_delay(1);
}

static inline void ADS1256_WaitAfterResult(void) {}

// The scanner shows 0 to 5 V: a negative result reads as 0.
static inline uint32_t ADS1256_Result(uint32_t code)
{
    return (code & 0x800000) ? code & 0xFF000000 : code;
}

#else

uint8_t ADS1256_init(int balanced)
{
    return ADS1256_Start(balanced ? ADS1256_GAIN_64 : ADS1256_GAIN_1, ADS1256_100SPS);
}

void ADS1256_ActivateBuffer(void)
{
    // STATUS: MSB first, ACAL off, input buffer on. The buffer raises the
    // input impedance so that the source is not loaded at gain 64.
    ADS1256_WaitDRDY();
    ADS1256_WriteReg(REG_STATUS, STATUS_BUFEN);
}

static inline void ADS1256_AfterConfigBurst(void)
{
    bcm2835_delay(100);
    ADS1256_ActivateBuffer();
    bcm2835_delay(100);
    bcm2835_delayMicroseconds(100000);
    // Fixed wait rather than watching DRDY: a self-calibration at 100 SPS
    // takes a few tens of milliseconds, well inside 100 ms.
    ADS1256_WriteCmd(CMD_SELFCAL);
    bcm2835_delayMicroseconds(100000);
}

static inline void ADS1256_AfterConfig(void)
{
    bcm2835_delayMicroseconds(100000);
}

static inline void ADS1256_WaitRegisterData(void)
{
    bcm2835_delayMicroseconds(10);
}

static inline void ADS1256_WaitBeforeResult(void)
{
    bcm2835_delayMicroseconds(6);
}

static inline void ADS1256_WaitResultData(void)
{
    bcm2835_delayMicroseconds(30);
}

static inline void ADS1256_WaitAfterResult(void)
{
    bcm2835_delayMicroseconds(6);
}

// Sign-extend the 24-bit two's complement.
static inline uint32_t ADS1256_Result(uint32_t code)
{
    return (code & 0x800000) ? code | 0xFF000000 : code;
}

#endif

// ---- The protocol ----------------------------------------------------------

// Every exchange is one chip-select period of single-byte transfers. The
// controller toggles CE0 per byte, so PIN_CS alone frames the converter.
static inline void cs_low(void)
{
    bcm2835_gpio_write(PIN_CS, 0);
}
static inline void cs_high(void)
{
    bcm2835_gpio_write(PIN_CS, 1);
}

void ADS1256_reset(void)
{
    // A long RESET pulse (the part needs only 4 tCLK); 200 ms high first so
    // the edge is clean whatever level the latch held before.
    bcm2835_gpio_write(PIN_RESET, 1);
    bcm2835_delay(200);
    bcm2835_gpio_write(PIN_RESET, 0);
    bcm2835_delay(200);
    bcm2835_gpio_write(PIN_RESET, 1);
}

void ADS1256_WriteCmd(uint8_t Cmd)
{
    cs_low();
    bcm2835_spi_transfer(Cmd);
    cs_high();
}

void ADS1256_WriteReg(uint8_t Reg, uint8_t data)
{
    cs_low();
    bcm2835_spi_transfer(CMD_WREG | Reg);
    bcm2835_spi_transfer(0x00); // one register
    bcm2835_spi_transfer(data);
    cs_high();
}

uint8_t ADS1256_Read_data(uint8_t Reg)
{
    uint8_t value;

    cs_low();
    bcm2835_spi_transfer(CMD_RREG | Reg);
    bcm2835_spi_transfer(0x00); // one register
    ADS1256_WaitRegisterData(); // t6
    value = bcm2835_spi_transfer(0xFF);
    cs_high();
    return value;
}

// One bounded wait; 1 when it timed out (and said so).
static int ADS1256_WaitDRDYBounded(void)
{
    // A count of reads rather than a time: the loop is a busy poll, and its
    // length in time is whatever 4,000,000 pin reads take on this processor.
    uint32_t i;
    for (i = 0; i < ADS1256_DRDY_READ_LIMIT; i++) {
        if (bcm2835_gpio_lev(PIN_DRDY) == 0)
            return 0;
    }
    printf("Time Out ...\r\n");
    return 1;
}

void ADS1256_WaitDRDY(void)
{
    ADS1256_WaitDRDYBounded();
}

// The waits of a reading: a converter that has stopped delivering results
// must not turn into a value, so the bounded wait is repeated, saying
// "Time Out" after each round, until DRDY goes low. A converter that comes
// back is picked up where it left off; Ctrl-C ends the program meanwhile.
static void ADS1256_WaitDRDYForResult(void)
{
    while (ADS1256_WaitDRDYBounded()) {
    }
}

uint8_t ADS1256_ReadChipID(void)
{
    ADS1256_WaitDRDY();
    return ADS1256_Read_data(REG_STATUS) >> STATUS_ID_SHIFT;
}

void ADS1256_ConfigADC(ADS1256_GAIN gain, ADS1256_DRATE drate)
{
    // No range check upstream: a rate past the table would read beyond it,
    // and a gain code above 6 would reach ADCON's clock-out and
    // sensor-detect bits. Refuse both before anything goes on the bus.
    if (gain > ADS1256_GAIN_64 || drate >= ADS1256_DRATE_MAX)
        return;

    ADS1256_WaitDRDY();

    uint8_t buf[4];
    buf[0] = STATUS_ACAL;                        // STATUS: MSB first, ACAL on, buffer off
    buf[1] = (0 << MUX_PSEL_SHIFT) | MUX_AINCOM; // MUX: AIN0 against AINCOM
    buf[2] = (uint8_t)(gain & 0xFF);             // ADCON: clock out off, no sensor detect
    buf[3] = ADS1256_DRATE_E[drate];             // DRATE

    cs_low();
    bcm2835_spi_transfer(CMD_WREG | REG_STATUS);
    bcm2835_spi_transfer(0x03); // four registers: STATUS, MUX, ADCON, DRATE
    for (int i = 0; i < 4; i++)
        bcm2835_spi_transfer(buf[i]);
    cs_high();

    ADS1256_AfterConfigBurst();
}

static uint8_t ADS1256_Start(ADS1256_GAIN gain, ADS1256_DRATE drate)
{
    ADS1256_reset();
    if (ADS1256_ReadChipID() != ADS1256_ID) {
        printf("ID Read failed \r\n");
        return 1;
    }
    printf("ID Read success \r\n");
    ADS1256_ConfigADC(gain, drate);
    ADS1256_AfterConfig();
    return 0;
}

void ADS1256_SetMode(uint8_t Mode)
{
    ScanMode = Mode ? 1 : 0;
}

void ADS1256_SetChannal(uint8_t Channal)
{
    if (Channal > 7)
        return;
    ADS1256_WriteReg(REG_MUX, (uint8_t)((Channal << MUX_PSEL_SHIFT) | MUX_AINCOM));
}

void ADS1256_SetDiffChannal(uint8_t Channal)
{
    // AIN0-AIN1, AIN2-AIN3, AIN4-AIN5, AIN6-AIN7.
    static const uint8_t mux[4] = {0x01, 0x23, 0x45, 0x67};
    if (Channal > 3)
        return;
    ADS1256_WriteReg(REG_MUX, mux[Channal]);
}

uint32_t ADS1256_Read_ADC_Data(void)
{
    uint8_t b0, b1, b2;

    ADS1256_WaitDRDYForResult();
    ADS1256_WaitBeforeResult();
    cs_low();
    bcm2835_spi_transfer(CMD_RDATA);
    ADS1256_WaitResultData(); // t6 again, between RDATA and the first data clock
    b0 = bcm2835_spi_transfer(0xFF);
    b1 = bcm2835_spi_transfer(0xFF);
    b2 = bcm2835_spi_transfer(0xFF);
    cs_high();
    ADS1256_WaitAfterResult();

    return ADS1256_Result(((uint32_t)b0 << 16) | ((uint32_t)b1 << 8) | b2);
}

uint32_t ADS1256_GetChannalValue(uint8_t Channel)
{
    // Let the conversion in progress finish before the input changes under
    // it. A converter that stops shows "Time Out" instead of hanging in
    // silence.
    ADS1256_WaitDRDYForResult();

    if (ScanMode == 0) {
        if (Channel > 7)
            return 0;
        ADS1256_SetChannal(Channel);
    } else {
        if (Channel > 3)
            return 0;
        ADS1256_SetDiffChannal(Channel);
    }
    // Restart the conversion on the new input, so that the result read next
    // is fully settled on it (t18 after WAKEUP).
    ADS1256_WriteCmd(CMD_SYNC);
    ADS1256_WriteCmd(CMD_WAKEUP);
    return ADS1256_Read_ADC_Data();
}

void ADS1256_GetAll(ADS1256_SAMPLE *ADC_Value)
{
    for (uint8_t i = 0; i < 8; i++)
        ADC_Value[i] = (ADS1256_SAMPLE)ADS1256_GetChannalValue(i);
}
