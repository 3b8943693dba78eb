# SPDX-License-Identifier: GPL-3.0-or-later
# Shared part of the Debian cross toolchains. Included by toolchain-armhf.cmake
# and toolchain-arm64.cmake after they set ADS1256_CROSS_TRIPLET,
# ADS1256_CROSS_PROCESSOR, ADS1256_CROSS_QEMU and ADS1256_CROSS_DEB_ARCH.
#
# Debian's cross compilers (crossbuild-essential-<arch>) find the target's C
# library in /usr/<triplet>; the target's other libraries come from multiarch
# packages (libgtest-dev:<arch>, libgpiod-dev:<arch>, libbenchmark-dev:<arch>)
# in /usr/lib/<triplet>. Headers in /usr/include are architecture independent
# and shared by all of them. The host's own libraries (/usr/lib/x86_64-linux-gnu
# and friends) must never be picked up.
#
# The bcm2835 library is the exception: Debian 13's libbcm2835-dev (1.75) is
# not Multi-Arch: same, so installing it for armhf removes the machine's own
# copy. run.sh unpacks the target's package instead (dpkg-deb -x) into the
# directory ADS1256_CROSS_DEPS_DIR names (the presets: build-deps/<arch>),
# which is searched first; without it, an installed libbcm2835-dev:<arch>
# (Debian 12's is Multi-Arch: same) is found as before.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ADS1256_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${ADS1256_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ADS1256_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ADS1256_CROSS_TRIPLET})

# Search the target's directories only. "/" stays a root so that multiarch
# paths such as /usr/lib/<triplet> and /usr/include are found; the host's
# multiarch directories are then ignored explicitly.
set(CMAKE_FIND_ROOT_PATH /usr/${ADS1256_CROSS_TRIPLET} /)
if(ADS1256_CROSS_DEPS_DIR AND EXISTS "${ADS1256_CROSS_DEPS_DIR}/usr/include/bcm2835.h")
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ADS1256_CROSS_DEPS_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
foreach(_host_triplet x86_64-linux-gnu i386-linux-gnu aarch64-linux-gnu arm-linux-gnueabihf)
  if(NOT _host_triplet STREQUAL ADS1256_CROSS_TRIPLET)
    list(APPEND CMAKE_IGNORE_PATH
         /usr/lib/${_host_triplet} /usr/lib/${_host_triplet}/cmake /usr/include/${_host_triplet})
  endif()
endforeach()
list(APPEND CMAKE_IGNORE_PATH /usr/lib64 /lib64 /usr/local/lib)

# Test programs run under the user-mode emulator, which finds the target's
# dynamic loader and C library under the prefix given with -L.
find_program(ADS1256_QEMU NAMES ${ADS1256_CROSS_QEMU} ${ADS1256_CROSS_QEMU}-static
             PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(ADS1256_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ADS1256_QEMU} -L /usr/${ADS1256_CROSS_TRIPLET})
  # Debian 12's qemu-user (7.2) runs a dynamically linked guest's fork() and
  # pthread_create into a crash or a busy loop, a statically linked guest's
  # not: the test programs, and the simulated board's programs they start,
  # are linked statically (tests/platform). The real board's packaged
  # programs stay as they are shipped.
  set(ADS1256_STATIC_EXECUTABLES ON)
endif()
# What the test support needs to start the programs under test through the
# same emulator (read by tests/platform and the top-level test set-up).
set(ADS1256_TEST_EMULATOR_ENV
    "TEST_PROGRAM_EMULATOR=${ADS1256_QEMU};QEMU_LD_PREFIX=/usr/${ADS1256_CROSS_TRIPLET}")

# Architecture name of the Debian packages built with CPack.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ADS1256_CROSS_DEB_ARCH})
