// SPDX-License-Identifier: GPL-3.0-or-later
// What a program run's trace shows when the program releases the board, on
// the board the tests are built for: the library calls on the simulated
// board, the closed devices on the kernel board's emulated devices.
#pragma once

namespace testsupport {

#ifdef TEST_KERNEL_BOARD
inline constexpr const char* kTraceSpiReleased = "CALL close /dev/spidev0.0";
inline constexpr const char* kTraceBoardReleased = "CALL close /dev/gpiochip0";
#else
inline constexpr const char* kTraceSpiReleased = "bcm2835_spi_end";
inline constexpr const char* kTraceBoardReleased = "bcm2835_close";
#endif

} // namespace testsupport
