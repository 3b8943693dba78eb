// SPDX-License-Identifier: GPL-3.0-or-later
// Every number the simulated board takes from the Raspberry Pi, and every
// stand-in chosen where its documents are silent (marked "model choice"), in
// one place so that they are easy to correct. The converter's own numbers
// are in ../converter/ads1256_constants.h.
#ifndef PI_CONSTANTS_H
#define PI_CONSTANTS_H

#include <cstddef>
#include <cstdint>

namespace sim {
namespace k {

// SPI0's clock is the core clock divided by the divider: 250 MHz (Pi 1, 2),
// 400 MHz (Pi 3, Zero), 500 MHz (Pi 4). The default is the Pi 1/2's.
constexpr double kCoreClockHz = 250e6;
// With nothing on the header the BCM2835's reset pulls decide what a read
// finds: GPIO 9 (MISO) and 17 (DRDY) are pulled down.
constexpr uint8_t kEmptyHeaderMiso = 0x00;
// The library's bcm2835_delayMicroseconds busy-waits on the system timer
// below about 450 us and sleeps for longer waits.
constexpr uint64_t kBusyWaitBelowUs = 450;
// Model choice: time one GPIO register access takes (a read of a pin that
// finds it as it was, or a write).
constexpr uint64_t kPinAccessNs = 100;
// Model choice: one read of the program's CLOCK_MONOTONIC in virtual time
// (emulated devices only), so that a busy-wait on it moves on: at most a
// microsecond more than the wait asked for.
constexpr uint64_t kClockReadNs = 1000;

// Model choice: timing jitter of a Linux process on the Pi, for virtual
// time with ADS1256_SIM_JITTER. A sleep (bcm2835_delay, or
// bcm2835_delayMicroseconds from 450 us) oversleeps by the kernel's timer
// slack (50 us) plus a wake-up latency drawn from an exponential of mean
// 15 us; a busy wait overshoots by up to 1 us (uniform); a GPIO access
// takes up to 100 ns more and an SPI byte up to 500 ns more (uniform).
constexpr double kJitterSleepFixedNs = 50000;
constexpr double kJitterSleepMeanNs = 15000;
constexpr double kJitterSpinMaxNs = 1000;
constexpr double kJitterPinMaxNs = 100;
constexpr double kJitterByteMaxNs = 500;

// Beyond this many events the in-memory trace stops growing.
constexpr size_t kTraceCap = 2000000;

} // namespace k
} // namespace sim

#endif
