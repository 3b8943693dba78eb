# SPDX-License-Identifier: GPL-3.0-or-later
# One board's package files (cmake/packaging.cmake), read in the board's
# scope (cmake/board.cmake): the real and kernel boards' units, copyright
# file, changelog, configuration and maintainer scripts in
# <board folder>/packaging, installed as the board's component; the
# emulator's copyright file and changelog with the simulated board. The
# package test finds the package's name and file here (CPACK_PACKAGE_NAME,
# ADS1256_DEB_FILE, ADS1256_FLEET_DEB_FILES, in the board's scope alone).

# ==== ads1256-emulator ======================================================
# A simulated-board build makes two packages instead, so that a program
# built anywhere, on libbcm2835 or on spidev and the GPIO character
# device, C or Python, runs against the converter's model without a Pi:
#
#   ads1256-emulator          the launchers pi_emulator and kernel_emulator
#                             and their manual pages (install component
#                             "emulator" of sim/launcher), Multi-Arch:
#                             foreign: one launcher for the machine;
#   ads1256-emulator-preload  the preload libraries of the emulated Pi and
#                             the emulated kernel devices in
#                             /usr/lib/<triplet>/ads1256-emulator
#                             (component "emulator_preload"), Multi-Arch:
#                             same: one per architecture of the programs it
#                             runs, beside each other (the native launcher
#                             runs armhf programs with
#                             ads1256-emulator-preload:armhf installed).
#
# (A sanitizer build packages them not: cmake/cpack.cmake.)
if(ADS1256_BOARD STREQUAL "sim")
  set(_emu ads1256-emulator)
  set(_emu_dir ${ADS1256_BOARD_BINARY_DIR}/packaging/${_emu})
  file(WRITE ${_emu_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ads1256-logger
Comment: The launchers and the emulations contain no code of the bcm2835
 library: the emulated Pi emulates the BCM2835 peripherals under whatever
 bcm2835 library the program brings, and is compiled against the library's
 header for its register names only.

Files: *
Copyright: 2026 The ads1256-logger developers
${ADS1256_GPL3_PLUS}")
  file(WRITE ${_emu_dir}/changelog
"${_emu} (${PROJECT_VERSION}) unstable; urgency=medium

  * First packaged release: pi_emulator and kernel_emulator, which run an
    ADS1256 program on an emulated Raspberry Pi or on its emulated kernel
    devices, sealed from the host's hardware; manual pages.

 -- ${ADS1256_PACKAGE_MAINTAINER}  Mon, 21 Dec 2026 12:00:00 +0000
")
  find_program(ADS1256_GZIP gzip REQUIRED)
  add_custom_command(
    OUTPUT ${_emu_dir}/changelog.gz
    COMMAND ${ADS1256_GZIP} -9n -c ${_emu_dir}/changelog > ${_emu_dir}/changelog.gz
    DEPENDS ${_emu_dir}/changelog
    VERBATIM)
  add_custom_target(emulator_changelog ALL DEPENDS ${_emu_dir}/changelog.gz)
  set(_preload ${_emu}-preload)
  install(FILES ${_emu_dir}/copyright ${_emu_dir}/changelog.gz DESTINATION share/doc/${_emu} COMPONENT emulator)
  # The same two files in every architecture's copy (Multi-Arch: same
  # packages share them).
  install(FILES ${_emu_dir}/copyright ${_emu_dir}/changelog.gz DESTINATION share/doc/${_preload}
          COMPONENT emulator_preload)

  return()
endif()

if(NOT ADS1256_BOARD MATCHES "^(hardware|kernel)$")
  return()
endif()

# A Pi user installs one file and needs nothing else: the bcm2835 library is
# linked statically already, and so are the C++ runtime and libgcc, which
# leaves the C library (libc, libm) as the only run-time dependency (and
# libgpiod, the distribution's, on the kernel board). Linked as Debian links
# its programs: relocations read-only after start-up (relro, bindnow).
foreach(_prog ad_scan ad_logger ad_logger_3col ad_record)
  target_link_options(${_prog}${ADS1256_SUFFIX} PRIVATE -static-libstdc++ -static-libgcc -Wl,-z,relro -Wl,-z,now)
endforeach()

if(ADS1256_BOARD STREQUAL "kernel")
  set(CPACK_PACKAGE_NAME ads1256-logger-kernel)
else()
  set(CPACK_PACKAGE_NAME ads1256-logger)
endif()

# What a Debian package carries besides the programs: the machine-readable
# copyright file, the Debian changelog, and the service of unattended
# recording. The real board's programs contain the bcm2835 library: its
# copyright notice and licence come from Debian's own copyright file of it.
if(ADS1256_BOARD STREQUAL "hardware")
  # The copyright file of the library the build found: the machine's own, or
  # the target's package that run.sh unpacked for a cross build.
  get_filename_component(_bcm_copyright_file
                         ${BCM2835_INCLUDE_DIR}/../share/doc/libbcm2835-dev/copyright ABSOLUTE)
  if(NOT EXISTS ${_bcm_copyright_file})
    message(FATAL_ERROR "${_bcm_copyright_file} not found: the packages must carry the bcm2835 library's "
                        "copyright notice (apt-get install libbcm2835-dev)")
  endif()
  # The first paragraph after the header is the library's own code ("Files: *").
  file(STRINGS ${_bcm_copyright_file} _bcm_lines)
  set(_bcm_notice)
  set(_in_files_all FALSE)
  foreach(_line IN LISTS _bcm_lines)
    if(_line STREQUAL "Files: *")
      set(_in_files_all TRUE)
    elseif(_in_files_all AND _line MATCHES "^Copyright: (.*)$")
      set(_bcm_notice "${CMAKE_MATCH_1}")
      break()
    endif()
  endforeach()
  if(NOT _bcm_notice)
    message(FATAL_ERROR "no copyright line of the library's own files in ${_bcm_copyright_file}")
  endif()
  math(EXPR _bcm_major "${BCM2835_VERSION_NUMBER} / 10000")
  math(EXPR _bcm_minor "${BCM2835_VERSION_NUMBER} % 10000")
  set(ADS1256_COPYRIGHT_COMMENT "ad_scan, ad_logger and ad_logger_3col are linked statically with
 the bcm2835 library ${_bcm_major}.${_bcm_minor} (Debian's libbcm2835-dev), which is
 licensed under the GPL-3: the programs as distributed carry that library's
 code and are covered by the GPL-3 as well, which the project's own licence,
 GPL-3.0-or-later, permits.")
  set(ADS1256_COPYRIGHT_PROGRAMS "
Files: usr/bin/ad_scan usr/bin/ad_logger usr/bin/ad_logger_3col
Copyright: 2026 The ads1256-logger developers
 ${_bcm_notice}
License: GPL-3+ and GPL-3
Comment: The bcm2835 library linked into the programs: Upstream-Name
 bcm2835, Source http://www.airspayce.com/mikem/bcm2835/, as its Debian
 copyright file (/usr/share/doc/libbcm2835-dev/copyright) states.
")
  set(ADS1256_COPYRIGHT_LICENCES "
License: GPL-3
 On Debian systems, the complete text of the GNU General Public License
 version 3 can be found in \"/usr/share/common-licenses/GPL-3\".
")
else()
  set(ADS1256_COPYRIGHT_COMMENT "ad_scan, ad_logger and ad_logger_3col for the kernel's SPI device
 and GPIO character device. This build contains no code of the bcm2835
 library: it implements the library's functions that the programs call
 over the kernel's SPI and GPIO devices itself, compiled against the
 library's header for their declarations. It uses Debian's shared
 libgpiod (LGPL-2.1+), whose package carries its own copyright file.")
  set(ADS1256_COPYRIGHT_PROGRAMS "")
  set(ADS1256_COPYRIGHT_LICENCES "")
endif()

# The changelog's account of the board.
if(ADS1256_BOARD STREQUAL "kernel")
  set(ADS1256_CHANGELOG_BOARD "  * The kernel board: the converter through the kernel's SPI device
    /dev/spidev0.0 and GPIO character device (libgpiod), on every
    Raspberry Pi including the Pi 5, for any user in the spi and gpio
    groups; the service runs as a user of its own in those groups, with
    no capability.")
else()
  set(ADS1256_CHANGELOG_BOARD "  * The bcm2835 board: linked statically with the bcm2835 library, which
    reaches the converter through /dev/mem as root; the service runs as
    root with CAP_SYS_RAWIO alone.")
endif()

set(_doc share/doc/${CPACK_PACKAGE_NAME})
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${ADS1256_BOARD_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${ADS1256_BOARD_BINARY_DIR}/packaging/changelog @ONLY)
find_program(ADS1256_GZIP gzip REQUIRED)
# A native package (no Debian revision): its changelog is changelog.gz.
add_custom_command(
  OUTPUT ${ADS1256_BOARD_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${ADS1256_GZIP} -9n -c ${ADS1256_BOARD_BINARY_DIR}/packaging/changelog > ${ADS1256_BOARD_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${ADS1256_BOARD_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_changelog${ADS1256_SUFFIX} ALL DEPENDS ${ADS1256_BOARD_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${ADS1256_BOARD_BINARY_DIR}/packaging/copyright ${ADS1256_BOARD_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${_doc})

# The services. Every unit of the package runs in the same sandbox
# (packaging/unit-sandbox.in, in place of @ADS1256_UNIT_SANDBOX@), with the
# rights of its board's programs and no more; docs/services.md gives the
# rules. The kernel board needs no root: a user of its own in the groups of
# the SPI and GPIO devices. The bcm2835 library maps the peripherals
# through /dev/mem, which only root may open, and only with CAP_SYS_RAWIO.
if(ADS1256_BOARD STREQUAL "kernel")
  set(ADS1256_UNIT_IDENTITY "# A user of its own, made when the service starts (no account on the
# disk), in the groups that own /dev/spidev0.0 and /dev/gpiochip* on
# Raspberry Pi OS; no capabilities at all.
DynamicUser=yes
SupplementaryGroups=spi gpio
CapabilityBoundingSet=")
  set(ADS1256_UNIT_DEVICES "# The SPI device and the GPIO chips. PrivateDevices= stays off: its /dev
# would lack them.
DeviceAllow=/dev/spidev0.0 rw
DeviceAllow=char-gpiochip rw")
  set(ADS1256_UNIT_PROC "# Of /proc only the processes: the kernel board reads nothing else there.
ProcSubset=pid")
else()
  set(ADS1256_UNIT_IDENTITY "# Root, which the bcm2835 library asks for before it opens /dev/mem, but
# of root's powers only raw I/O, without which /dev/mem does not open.
User=root
CapabilityBoundingSet=CAP_SYS_RAWIO")
  set(ADS1256_UNIT_DEVICES "# The peripherals' memory (the library maps SPI0 and the GPIO block
# through /dev/mem, or /dev/gpiomem for the GPIO alone). PrivateDevices=
# stays off: its /dev would lack them, and it takes CAP_SYS_RAWIO, which
# /dev/mem needs, out of the bounding set.
DeviceAllow=/dev/mem rw
DeviceAllow=/dev/gpiomem rw")
  set(ADS1256_UNIT_PROC "# The rest of /proc stays visible: the library finds the peripherals'
# address in /proc/device-tree/soc/ranges, which ProcSubset=pid would hide.")
endif()
# Read here, not configured: a change of it must configure the build again.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                     ${PROJECT_SOURCE_DIR}/packaging/unit-sandbox.in)
file(READ ${PROJECT_SOURCE_DIR}/packaging/unit-sandbox.in _sandbox)
# The fragment's own header (up to the first empty line) stays in the source.
string(REGEX REPLACE "^[^\n]*SPDX[^\n]*\n(#[^\n]*\n)*\n" "" _sandbox "${_sandbox}")
string(CONFIGURE "${_sandbox}" ADS1256_UNIT_SANDBOX @ONLY)
string(STRIP "${ADS1256_UNIT_SANDBOX}" ADS1256_UNIT_SANDBOX)

# ads1256_add_unit(NAME [COMPONENT]): packaging/NAME.service.in as the
# package's NAME.service, in the sandbox above (the fleet's units in
# theirs, @ADS1256_FLEET_SANDBOX@ from fleet/). The unit names its program
# by the installed path, known only when it is installed (cpack installs
# into /usr, cmake --install into its prefix): the board's lines go in now,
# the path at installation. COMPONENT: the install component, and so the
# package, it belongs to (the board's programs' package by default).
function(ads1256_add_unit name)
  set(_component ${ADS1256_BOARD})
  if(ARGC GREATER 1)
    set(_component ${ARGV1})
  endif()
  set(ADS1256_BINDIR "@ADS1256_BINDIR@")
  set(_stage ${ADS1256_BOARD_BINARY_DIR}/packaging/${name}.service.in)
  set(_unit ${ADS1256_BOARD_BINARY_DIR}/packaging/${name}.service)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${name}.service.in ${_stage} @ONLY)
  install(CODE "
    set(ADS1256_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
    configure_file(\"${_stage}\" \"${_unit}\" @ONLY)
  " COMPONENT ${_component})
  install(FILES ${_unit} DESTINATION lib/systemd/system COMPONENT ${_component})
  set_property(GLOBAL APPEND PROPERTY ADS1256_UNITS_${_component} ${name}.service)
endfunction()
ads1256_add_unit(ads1256-logger)
ads1256_add_unit(ads1256-recorder)
# The recorder's options, a configuration file of the package's own: dpkg
# keeps the administrator's changes over upgrades (conffiles). Only the
# package puts it in /etc.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ads1256-recorder.default DESTINATION /etc/default
        RENAME ads1256-recorder)
file(WRITE ${ADS1256_BOARD_BINARY_DIR}/packaging/conffiles "/etc/default/ads1256-recorder\n")

# ==== ads1256-publisher and ads1256-collector ===============================
# ad_publish and ad_collect touch no converter: the kernel board's build
# alone packages them, once per architecture (native, and the Pi's armhf and
# arm64 in the cross builds), beside ads1256-logger-kernel. Each is an
# install component of its own (fleet/CMakeLists.txt installs the program
# and its page): its unit, its options in /etc/default (a conffile), its
# copyright file and changelog. They link libmosquitto and OpenSSL,
# Debian's shared libraries: dpkg-shlibdeps finds them.
set(ADS1256_FLEET_PACKAGES)
if(ADS1256_BOARD STREQUAL "kernel" AND TARGET ad_publish${ADS1256_SUFFIX})
  foreach(_pair publisher:ad_publish collector:ad_collect)
    string(REPLACE ":" ";" _pair ${_pair})
    list(GET _pair 0 _component)
    list(GET _pair 1 _prog)
    set(_package ads1256-${_component})
    set(_dir ${ADS1256_BOARD_BINARY_DIR}/packaging/${_package})
    list(APPEND ADS1256_FLEET_PACKAGES ${_package})
    ads1256_add_unit(${_package} ${_component})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/${_package}.default DESTINATION /etc/default RENAME ${_package}
            COMPONENT ${_component})
    file(WRITE ${_dir}/conffiles "/etc/default/${_package}\n")
    file(WRITE ${_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ads1256-logger
Comment: ${_prog} is linked with Debian's shared libmosquitto and OpenSSL
 libraries, whose packages carry their own copyright files.

Files: *
Copyright: 2026 The ads1256-logger developers
${ADS1256_GPL3_PLUS}")
    file(WRITE ${_dir}/changelog
"${_package} (${PROJECT_VERSION}) unstable; urgency=medium

  * First packaged release: ${_prog}, its manual page and the
    ${_package} service, not enabled on installation.

 -- ${ADS1256_PACKAGE_MAINTAINER}  Sun, 03 Jan 2027 05:00:00 +0000
")
    add_custom_command(
      OUTPUT ${_dir}/changelog.gz
      COMMAND ${ADS1256_GZIP} -9n -c ${_dir}/changelog > ${_dir}/changelog.gz
      DEPENDS ${_dir}/changelog
      VERBATIM)
    add_custom_target(${_component}_changelog${ADS1256_SUFFIX} ALL DEPENDS ${_dir}/changelog.gz)
    install(FILES ${_dir}/copyright ${_dir}/changelog.gz DESTINATION share/doc/${_package} COMPONENT ${_component})
  endforeach()
endif()

# The maintainer scripts, as debhelper's dh_installsystemd writes them for
# units that are neither enabled nor started on installation: systemd
# reloads its units after installation and removal, the services stop
# before an upgrade and before removal, and a purge forgets which of them
# the administrator enabled. Each package's name its own units: the
# programs' in packaging/, the fleet's in packaging/<package>/.
foreach(_component ${ADS1256_BOARD} publisher collector)
  if(_component STREQUAL ADS1256_BOARD)
    set(_dir ${ADS1256_BOARD_BINARY_DIR}/packaging)
  elseif(ADS1256_BOARD STREQUAL "kernel" AND TARGET ad_publish${ADS1256_SUFFIX})
    set(_dir ${ADS1256_BOARD_BINARY_DIR}/packaging/ads1256-${_component})
  else()
    continue()
  endif()
  get_property(_units GLOBAL PROPERTY ADS1256_UNITS_${_component})
  list(JOIN _units " " ADS1256_UNIT_WORDS)
  set(_control ${_dir}/conffiles)
  foreach(_script preinst postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${_script}.in ${_dir}/${_script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                    WORLD_EXECUTE)
    list(APPEND _control ${_dir}/${_script})
  endforeach()
  # The package's control files (cmake/cpack.cmake).
  set_property(GLOBAL PROPERTY ADS1256_CONTROL_EXTRA_${_component} ${_control})
endforeach()

# The file cpack writes, for the package test, and the fleet's beside it.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(ADS1256_DEB_FILE
    ${ADS1256_BOARD_BINARY_DIR}/${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
set(ADS1256_FLEET_DEB_FILES)
foreach(_package ${ADS1256_FLEET_PACKAGES})
  list(APPEND ADS1256_FLEET_DEB_FILES
       ${ADS1256_BOARD_BINARY_DIR}/${_package}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
endforeach()
if(ADS1256_FLEET_PACKAGES)
  set_property(GLOBAL PROPERTY ADS1256_FLEET_PACKAGES ${ADS1256_FLEET_PACKAGES})
endif()
