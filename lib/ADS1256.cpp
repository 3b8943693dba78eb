// SPDX-License-Identifier: GPL-3.0-or-later
#include "ADS1256.h"

#include <stdio.h>

uint8_t ScanMode = 0;

#ifdef ADS1256_SCANNER_FORM
#define FORM_SCANNER 1
#else
#define FORM_SCANNER 0
#endif

// Every exchange is one chip-select period of single-byte transfers. The
// controller toggles CE0 per byte, so PIN_CS alone frames the converter.
static inline void cs_low(void) { bcm2835_gpio_write(PIN_CS, 0); }
static inline void cs_high(void) { bcm2835_gpio_write(PIN_CS, 1); }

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
    // t6: the converter needs 50 tCLK (6.5 us) before the data clocks.
#if FORM_SCANNER
    bcm2835_delay(1);
#else
    bcm2835_delayMicroseconds(10);
#endif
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
    return ADS1256_Read_data(REG_STATUS) >> 4;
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
    buf[0] = 0x04;                  // STATUS: MSB first, ACAL on, buffer off
    buf[1] = 0x08;                  // MUX: AIN0 against AINCOM
    buf[2] = (uint8_t)(gain & 0xFF); // ADCON: clock out off, no sensor detect
    buf[3] = ADS1256_DRATE_E[drate]; // DRATE

    cs_low();
    bcm2835_spi_transfer(CMD_WREG | REG_STATUS);
    bcm2835_spi_transfer(0x03); // four registers: STATUS, MUX, ADCON, DRATE
    for (int i = 0; i < 4; i++)
        bcm2835_spi_transfer(buf[i]);
    cs_high();

#if FORM_SCANNER
    bcm2835_delay(1);
#else
    bcm2835_delay(100);
    ADS1256_ActivateBuffer();
    bcm2835_delay(100);
    bcm2835_delayMicroseconds(100000);
    // Fixed wait rather than watching DRDY: a self-calibration at 100 SPS
    // takes a few tens of milliseconds, well inside 100 ms.
    ADS1256_WriteCmd(CMD_SELFCAL);
    bcm2835_delayMicroseconds(100000);
#endif
}

#if !FORM_SCANNER
void ADS1256_ActivateBuffer(void)
{
    // STATUS 0x02: MSB first, ACAL off, input buffer on. The buffer raises
    // the input impedance so that the source is not loaded at gain 64.
    ADS1256_WaitDRDY();
    cs_low();
    bcm2835_spi_transfer(CMD_WREG | REG_STATUS);
    bcm2835_spi_transfer(0x00);
    bcm2835_spi_transfer(0x02);
    cs_high();
}
#endif

#if FORM_SCANNER
uint8_t ADS1256_init(void)
#else
uint8_t ADS1256_init(int balanced)
#endif
{
    ADS1256_reset();
    if (ADS1256_ReadChipID() != 3) {
        printf("ID Read failed \r\n");
        return 1;
    }
    printf("ID Read success \r\n");
#if FORM_SCANNER
    ADS1256_ConfigADC(ADS1256_GAIN_1, ADS1256_30000SPS);
#else
    ADS1256_ConfigADC(balanced ? ADS1256_GAIN_64 : ADS1256_GAIN_1, ADS1256_100SPS);
    bcm2835_delayMicroseconds(100000);
#endif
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
    ADS1256_WriteReg(REG_MUX, (uint8_t)((Channal << 4) | 0x08));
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
    uint32_t read;
    uint8_t b0, b1, b2;

    ADS1256_WaitDRDYForResult();
#if FORM_SCANNER
    bcm2835_delay(1);
#else
    bcm2835_delayMicroseconds(6);
#endif
    cs_low();
    bcm2835_spi_transfer(CMD_RDATA);
    // t6 again, between RDATA and the first data clock.
#if FORM_SCANNER
    bcm2835_delay(1);
#else
    bcm2835_delayMicroseconds(30);
#endif
    b0 = bcm2835_spi_transfer(0xFF);
    b1 = bcm2835_spi_transfer(0xFF);
    b2 = bcm2835_spi_transfer(0xFF);
    cs_high();

    read = ((uint32_t)b0 << 16) | ((uint32_t)b1 << 8) | b2;
#if FORM_SCANNER
    // The scanner shows 0 to 5 V: a negative result reads as 0.
    if (read & 0x800000)
        read &= 0xFF000000;
#else
    if (read & 0x800000)
        read |= 0xFF000000; // sign-extend the 24-bit two's complement
    bcm2835_delayMicroseconds(6);
#endif
    return read;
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
