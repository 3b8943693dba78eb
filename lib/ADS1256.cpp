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
// and its data clocks, and t11 = 24 tCLK (3.1 us) between one command and
// the next; both forms wait at least that. A self-calibration lasts about
// three data periods: 30 ms at 100 SPS, 0.1 ms at 30,000 SPS.
#ifdef ADS1256_SCANNER_FORM

uint8_t ADS1256_init(void)
{
    return ADS1256_Start(ADS1256_GAIN_1, ADS1256_30000SPS);
}

static inline void ADS1256_AfterConfigBurst(void)
{
    // The self-calibration that the burst starts (ACAL on, new PGA and
    // DRATE) at 30,000 SPS, ten times over.
    bcm2835_delay(1);
}

static inline void ADS1256_AfterConfig(void) {}

static inline void ADS1256_WaitRegisterData(void)
{
    bcm2835_delay(1); // t6, in the coarse unit this form waits in
}

static inline void ADS1256_WaitBeforeResult(void)
{
    // After DRDY falls. At 30,000 SPS some 30 further results of the same
    // input come meanwhile; RDATA shifts out the latest, as settled as the
    // first.
    bcm2835_delay(1);
}

static inline void ADS1256_WaitResultData(void)
{
    bcm2835_delay(1); // t6
}

static inline void ADS1256_WaitAfterResult(void) {}

// The scanner shows 0 to 5 V: a negative result (sign bit set) reads as 0.
static inline uint32_t ADS1256_Result(uint32_t code)
{
    return (code & ADS1256_RESULT_SIGN) ? 0 : code;
}

#else

uint8_t ADS1256_init(int balanced)
{
    return ADS1256_Start(balanced ? ADS1256_GAIN_64 : ADS1256_GAIN_1, ADS1256_100SPS);
}

void ADS1256_ActivateBuffer(void)
{
    // MSB first, ACAL off, input buffer on. The buffer raises the input
    // impedance so that the source is not loaded at gain 64.
    ADS1256_WaitDRDY();
    ADS1256_WriteReg(REG_STATUS, ADS1256_FIELD_PREP(STATUS_ORDER, 0) | ADS1256_FIELD_PREP(STATUS_ACAL, 0) |
                                     ADS1256_FIELD_PREP(STATUS_BUFEN, 1));
}

static inline void ADS1256_AfterConfigBurst(void)
{
    // The self-calibration that the burst starts (ACAL on, new PGA and
    // DRATE) ends within 30 ms; DRDY is not watched for it.
    bcm2835_delay(100);
    ADS1256_ActivateBuffer();
    // 200 ms for the input buffer to settle before the calibration measures
    // through it. It is two calls, a millisecond and a microsecond delay of
    // 100 ms each, because the board has always started with exactly these
    // calls: its recorded bus traces and start-up timing have both. The
    // bcm2835 library sleeps the same way for either.
    bcm2835_delay(100);
    bcm2835_delayMicroseconds(100000);
    // Fixed wait rather than watching DRDY: a self-calibration at 100 SPS
    // takes a few tens of milliseconds, well inside 100 ms.
    ADS1256_WriteCmd(CMD_SELFCAL);
    bcm2835_delayMicroseconds(100000);
}

static inline void ADS1256_AfterConfig(void)
{
    // Another 100 ms past the calibration's end, before the caller's first
    // reading: room for a slow calibration, since DRDY is not watched.
    bcm2835_delayMicroseconds(100000);
}

static inline void ADS1256_WaitRegisterData(void)
{
    bcm2835_delayMicroseconds(10); // t6 (6.5 us) with a margin
}

static inline void ADS1256_WaitBeforeResult(void)
{
    // After DRDY falls; the result stays readable for the whole data period
    // (10 ms at 100 SPS), so the pause costs nothing.
    bcm2835_delayMicroseconds(6);
}

static inline void ADS1256_WaitResultData(void)
{
    bcm2835_delayMicroseconds(30); // t6 (6.5 us) with a wide margin
}

static inline void ADS1256_WaitAfterResult(void)
{
    bcm2835_delayMicroseconds(6); // t11 (3.1 us) before the next command
}

// Sign-extend the 24-bit two's complement: a set sign bit fills the upper
// eight bits.
static inline uint32_t ADS1256_Result(uint32_t code)
{
    return (code & ADS1256_RESULT_SIGN) ? code | ~ADS1256_RESULT_BITS : code;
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
    return (uint8_t)ADS1256_FIELD_GET(STATUS_ID, ADS1256_Read_data(REG_STATUS));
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
    // STATUS: MSB first, ACAL on, buffer off.
    buf[0] = ADS1256_FIELD_PREP(STATUS_ORDER, 0) | ADS1256_FIELD_PREP(STATUS_ACAL, 1) |
             ADS1256_FIELD_PREP(STATUS_BUFEN, 0);
    // MUX: AIN0 against AINCOM.
    buf[1] = ADS1256_FIELD_PREP(MUX_PSEL, 0) | ADS1256_FIELD_PREP(MUX_NSEL, MUX_AINCOM);
    // ADCON: clock out off, no sensor detect, the gain.
    buf[2] = ADS1256_FIELD_PREP(ADCON_CLK, 0) | ADS1256_FIELD_PREP(ADCON_SDCS, 0) |
             ADS1256_FIELD_PREP(ADCON_PGA, gain);
    buf[3] = ADS1256_DRATE_E[drate]; // DRATE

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
    ADS1256_WriteReg(REG_MUX,
                     ADS1256_FIELD_PREP(MUX_PSEL, Channal) | ADS1256_FIELD_PREP(MUX_NSEL, MUX_AINCOM));
}

void ADS1256_SetDiffChannal(uint8_t Channal)
{
    // Pair p is AIN(2p) against AIN(2p+1): AIN0-AIN1 up to AIN6-AIN7.
    if (Channal > 3)
        return;
    ADS1256_WriteReg(REG_MUX, ADS1256_FIELD_PREP(MUX_PSEL, 2u * Channal) |
                                  ADS1256_FIELD_PREP(MUX_NSEL, 2u * Channal + 1));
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

void ADS1256_GetAll(ADS1256_SAMPLE* ADC_Value)
{
    for (uint8_t i = 0; i < 8; i++)
        ADC_Value[i] = (ADS1256_SAMPLE)ADS1256_GetChannalValue(i);
}
