# SPDX-License-Identifier: GPL-3.0-or-later
# Debian packages of the real-board programs (ad_scan, ad_logger,
# ad_logger_3col), built with `cpack -G DEB` in a hardware-board build:
#
#   cmake -S . -B build-armhf-hw -DADS1256_BOARD=hardware \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#   cmake --build build-armhf-hw && (cd build-armhf-hw && cpack -G DEB)
#
# A kernel-board build (-DADS1256_BOARD=kernel) makes ads1256-logger-kernel:
# the same programs under the same names, over /dev/spidev0.0 and the GPIO
# character device, for every Pi including the Pi 5 and without root. It
# installs instead of ads1256-logger (each replaces the other).
#
# A simulated-board build packages nothing: its programs only talk to the
# model of the board.
if(NOT ADS1256_BOARD MATCHES "^(hardware|kernel)$")
  return()
endif()

# A Pi user installs one file and needs nothing else: the bcm2835 library is
# linked statically already, and so are the C++ runtime and libgcc, which
# leaves the C library (libc, libm) as the only run-time dependency (and
# libgpiod, the distribution's, on the kernel board).
foreach(_prog ad_scan ad_logger ad_logger_3col)
  if(TARGET ${_prog})
    target_link_options(${_prog} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endforeach()

# The Debian architecture: from the cross toolchain file, else the machine's.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  find_program(ADS1256_DPKG dpkg)
  if(ADS1256_DPKG)
    execute_process(COMMAND ${ADS1256_DPKG} --print-architecture
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

set(CPACK_GENERATOR DEB)
if(ADS1256_BOARD STREQUAL "kernel")
  set(CPACK_PACKAGE_NAME ads1256-logger-kernel)
else()
  set(CPACK_PACKAGE_NAME ads1256-logger)
endif()
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ADS1256 logger maintainers <ads1256-logger@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "ADS1256 data logger and channel scanner for the Raspberry Pi")
if(ADS1256_BOARD STREQUAL "kernel")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "ADS1256 data logger and channel scanner for the Raspberry Pi\n\
 Console programs for the TI ADS1256 24-bit converter on its Raspberry Pi\n\
 add-on board: ad_scan shows all eight inputs live, ad_logger and\n\
 ad_logger_3col calibrate and record differential channels to MyFile2.csv.\n\
 This build reaches the converter through the kernel's SPI device\n\
 /dev/spidev0.0 and GPIO character device, on every Raspberry Pi\n\
 including the Pi 5, for any user in the spi and gpio groups (no root).")
else()
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "ADS1256 data logger and channel scanner for the Raspberry Pi\n\
 Console programs for the TI ADS1256 24-bit converter on its Raspberry Pi\n\
 add-on board: ad_scan shows all eight inputs live, ad_logger and\n\
 ad_logger_3col calibrate and record differential channels to MyFile2.csv.\n\
 They reach the converter through SPI0 and must be run as root.")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# 64-bit time_t on 32-bit ARM (the time64 symbols) needs glibc 2.34; the
# programs need nothing else at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
if(ADS1256_BOARD STREQUAL "kernel")
  # libgpiod 1.6 (Debian and Raspberry Pi OS bookworm) is libgpiod2.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgpiod2 (>= 1.6)")
  # The same programs in /usr/bin: one package or the other.
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS ads1256-logger)
  set(CPACK_DEBIAN_PACKAGE_REPLACES ads1256-logger)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

# The file cpack writes, for the package test.
set(ADS1256_DEB_FILE
    ${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)

include(CPack)
