// SPDX-License-Identifier: GPL-3.0-or-later
// The scanner form of the driver: gain 1 at 30,000 SPS without buffer or
// self-calibration, millisecond waits around reads, negative results as 0.
#include "driver_fixture.h"

#include <ostream>

using DriverScanner = Driver;

TEST_F(DriverScanner, InitSequence)
{
    uint8_t result = 9;
    std::string out = printed([&] { result = ADS1256_init(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "ID Read success \r\n");
    // One configuration frame and 1 ms end the start-up: STATUS is not rewritten and no F0 is
    // sent. The identity read pauses 1000 us before its data byte.
    EXPECT_EQ(bus(), "RST1 ms200 RST0 ms200 RST1 [10 00 us1000 FF] [50 03 04 08 00 F0] ms1");
    EXPECT_EQ(sim::reg(REG_STATUS) & 0x0E, 0x04); // ACAL on, buffer off
    EXPECT_EQ(sim::reg(REG_DRATE), 0xF0);
}

TEST_F(DriverScanner, IdentityReject)
{
    sim::Config cfg = sim::benchConfig();
    cfg.fault = sim::Fault::Id;
    // The identity nibble itself; 3 is the one that would be accepted.
    cfg.faultArg = 2;
    startBoard(cfg);
    uint8_t result = 9;
    EXPECT_EQ(printed([&] { result = ADS1256_init(); }), "ID Read failed \r\n");
    EXPECT_EQ(result, 1);
    // The trace must end with the identity read: a rejected part gets no register write.
    EXPECT_EQ(bus(), "RST1 ms200 RST0 ms200 RST1 [10 00 us1000 FF]");
}

// A result read, frame by frame: a negative code reads 0.
struct ScanResultCase {
    const char* name;
    int32_t code;
    uint32_t value;
};

void PrintTo(const ScanResultCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverScannerResult : public DriverScanner, public ::testing::WithParamInterface<ScanResultCase> {};

TEST_P(DriverScannerResult, ReadFramesAndValue)
{
    const ScanResultCase& c = GetParam();
    sim::forceResult(c.code);
    sim::clearTrace();
    // No mode is set first: input 7 is read against AINCOM, which makes the MUX byte 78.
    EXPECT_EQ(ADS1256_GetChannalValue(7), c.value);
    // Millisecond waits before and inside the read, none after it.
    EXPECT_EQ(bus(), "[51 00 78] [FC] [00] ms1 [01 us1000 FF FF FF]");
}

// 0x123456 has three different bytes, so a swapped or lost byte shows. -1 and 0 both read 0, so
// the caller cannot tell them apart.
const ScanResultCase kScanResults[] = {{"negative_full_scale", -0x800000, 0},
                                       {"minus_one", -1, 0},
                                       {"mid_scale", 0x123456, 0x123456},
                                       {"positive_full_scale", 0x7FFFFF, 8388607},
                                       {"zero", 0, 0}};
INSTANTIATE_TEST_SUITE_P(Results, DriverScannerResult, ::testing::ValuesIn(kScanResults),
                         [](const ::testing::TestParamInfo<ScanResultCase>& info) {
                             return info.param.name;
                         });

TEST_F(DriverScanner, RegisterReadWaitsAMillisecond)
{
    // RREG 0x10 plus register 1 gives 0x11.
    ADS1256_Read_data(REG_MUX);
    EXPECT_EQ(bus(), "[11 00 us1000 FF]");
}

TEST_F(DriverScanner, GetAllReadsEightInputsAgainstAincom)
{
    sim::Config cfg = sim::benchConfig();
    // -0.5 V is the one negative input and must come back as 0, while its neighbours keep their
    // codes.
    const double volts[8] = {0.0, 1.0, 2.5, 5.0, 6.0, -0.5, 0.000001, 4.2};
    for (int i = 0; i < 8; i++)
        cfg.inputs[i] = sim::Signal{volts[i], 0, 0};
    // With AINCOM at 0 V, the voltage on an input is also the difference that is converted.
    cfg.inputs[sim::kAincom] = sim::Signal{0, 0, 0};
    startBoard(cfg);
    printed([] { ADS1256_init(); });
    // The frames of init must be gone before the frame count at the end.
    sim::clearTrace();
    uint32_t adc[8];
    ADS1256_GetAll(adc);
    for (int i = 0; i < 8; i++) {
        int32_t code = sim::expectedCode(volts[i], 1);
        EXPECT_EQ(adc[i], code < 0 ? 0u : (uint32_t)code) << "AIN" << i;
    }
    // Four frames a reading, MUX, SYNC, WAKEUP and RDATA, make 32 for the eight inputs, which
    // leaves no room for a repeated or extra one.
    EXPECT_EQ(sim::frames().size(), 8u * 4u);
}
