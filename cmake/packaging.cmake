# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian packages, built with `cpack -G DEB` in a build of every board
# (cmake/cpack.cmake makes them, one install component each):
#
#   ads1256-logger           the real board's programs (ad_scan, ad_logger,
#                            ad_logger_3col, ad_record), on the bcm2835 library
#   ads1256-logger-kernel    the same programs under the same names, over
#                            /dev/spidev0.0 and the GPIO character device, for
#                            every Pi including the Pi 5 and without root; it
#                            installs instead of ads1256-logger (each replaces
#                            the other)
#   ads1256-publisher, ads1256-collector  ad_publish and ad_collect (which
#                            touch no converter), from the kernel board's build
#   ads1256-emulator, ads1256-emulator-preload  the emulations' launchers and
#                            libraries; the simulated board's programs are
#                            packaged nothing (they only talk to the model)
#
#   cmake --preset armhf && cmake --build --preset armhf
#   cpack --config build-armhf/CPackConfig.cmake
#
# This file holds what every package shares; cmake/board_packaging.cmake
# each board's files (its units, copyright file, changelog, maintainer
# scripts), in the board's folder of the build.
#
# debian/ builds the same packages with dpkg-buildpackage (debian/rules),
# and its control file holds what both ways share: the packages'
# descriptions and relations, read below.

# cpack installs what the build has built, and builds nothing: by default it
# builds the target "preinstall" first, which brings every target up to date
# and re-runs the ones that are always out of date, such as the links of
# the emulation libraries, while the package tests run beside the other
# tests that start programs through them. (`make install` builds nothing
# first either: build, then install.)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The Debian architecture of every package: from the cross toolchain file, else the machine's.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  find_program(ADS1256_DPKG dpkg)
  if(ADS1256_DPKG)
    execute_process(COMMAND ${ADS1256_DPKG} --print-architecture
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

# Who ships the packages: whoever builds them for others sets both
# (docs/releases.md). The defaults are placeholders and say so in the
# package's own fields.
set(ADS1256_PACKAGE_MAINTAINER
    "Placeholder maintainer - set ADS1256_PACKAGE_MAINTAINER <ads1256-logger@placeholder.example>"
    CACHE STRING "Maintainer field of the Debian packages: name <address>")
set(ADS1256_PACKAGE_HOMEPAGE "https://placeholder.example/ads1256-logger"
    CACHE STRING "Homepage field of the Debian packages: the project's page where its sources are")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ADS1256_PACKAGE_HOMEPAGE}")

# What each package is and how it stands to the others (its description,
# Conflicts, Replaces, Suggests, Multi-Arch) is written once, in the source
# package's debian/control, which dpkg-buildpackage builds the same
# packages from; cpack takes the fields from there.
set(_control_file ${PROJECT_SOURCE_DIR}/debian/control)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_control_file})
file(READ ${_control_file} ADS1256_DEBIAN_CONTROL)
# ads1256_control_field(PACKAGE FIELD VAR): the field of the binary package's
# paragraph, continuation lines joined by newlines without their leading
# space (" ." an empty line); empty where the paragraph has no such field.
function(ads1256_control_field package field var)
  string(REGEX MATCH "(^|\n)Package: ${package}\n([^\n]+\n?)*" _paragraph "${ADS1256_DEBIAN_CONTROL}")
  if(NOT _paragraph)
    message(FATAL_ERROR "no package ${package} in ${_control_file}")
  endif()
  string(REGEX MATCH "\n${field}: ([^\n]*(\n [^\n]*)*)" _match "${_paragraph}")
  set(_value "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\n \.(\n|$)" "\n\n" _value "${_value}")
  string(REPLACE "\n " "\n" _value "${_value}")
  set(${var} "${_value}" PARENT_SCOPE)
endfunction()

# The licence paragraph of every package's copyright file (GPL-3 or later).
set(ADS1256_GPL3_PLUS "License: GPL-3+
 This program is free software: you can redistribute it and/or modify it
 under the terms of the GNU General Public License as published by the Free
 Software Foundation, either version 3 of the License, or (at your option)
 any later version.
 .
 This program is distributed in the hope that it will be useful, but WITHOUT
 ANY WARRANTY; without even the implied warranty of MERCHANTABILITY or
 FITNESS FOR A PARTICULAR PURPOSE. See the GNU General Public License for
 more details.
 .
 On Debian systems, the complete text of the GNU General Public License
 version 3 can be found in \"/usr/share/common-licenses/GPL-3\".
")

