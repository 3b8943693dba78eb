# SPDX-License-Identifier: GPL-3.0-or-later
# 32-bit Raspberry Pi OS (armhf) with Debian's cross toolchain:
#   apt-get install crossbuild-essential-armhf qemu-user libgpiod-dev:armhf libgtest-dev:armhf
#   (the bcm2835 library: see toolchain-cross-debian.cmake; run.sh sets it up)
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(ADS1256_CROSS_TRIPLET arm-linux-gnueabihf)
set(ADS1256_CROSS_PROCESSOR arm)
set(ADS1256_CROSS_QEMU qemu-arm)
set(ADS1256_CROSS_DEB_ARCH armhf)
# GCC notes that the passing of some aggregates changed in GCC 7.1, which
# matters only when linking against code built by an older compiler: nothing
# here is.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-cross-debian.cmake)
