# SPDX-License-Identifier: GPL-3.0-or-later
# 64-bit Raspberry Pi OS (arm64) with Debian's cross toolchain:
#   apt-get install crossbuild-essential-arm64 qemu-user libgpiod-dev:arm64 libgtest-dev:arm64
#   (the bcm2835 library: see toolchain-cross-debian.cmake; run.sh sets it up)
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(ADS1256_CROSS_TRIPLET aarch64-linux-gnu)
set(ADS1256_CROSS_PROCESSOR aarch64)
set(ADS1256_CROSS_QEMU qemu-aarch64)
set(ADS1256_CROSS_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross-debian.cmake)
