# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian packages of the build (cmake/packaging.cmake lists them), one
# install component each: the real board's programs ("hardware"), the
# kernel board's ("kernel") and its fleet programs ("publisher",
# "collector"), the emulations ("emulator", "emulator_preload"). The
# simulated board's programs (component "sim") are packaged nothing.
#
#   cpack --config <build>/CPackConfig.cmake           every package
#   cpack --config <build>/hardware/CPackConfig.cmake  ads1256-logger
#   cpack --config <build>/kernel/CPackConfig.cmake    ads1256-logger-kernel,
#                                                      -publisher, -collector
#   cpack --config <build>/CPackConfig-emulator.cmake  ads1256-emulator, -preload
#
# Each writes its packages beside its configuration. What each package is
# and how it stands to the others (its description, Conflicts, Replaces,
# Suggests, Multi-Arch) comes from debian/control (ads1256_control_field).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ads1256-logger)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ADS1256_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ADS1256_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The run-time dependencies come from the programs themselves: dpkg-shlibdeps
# reads the libraries they link and the shlibs and symbols files of the
# packages that hold them (the C library, and libgpiod on the kernel board),
# so a package depends on what the release it was built on calls it:
# libgpiod2 for libgpiod 1.6 (bookworm), libgpiod3 for 2.x (trixie).
# A cross build works alike: its programs name the target's libraries, which
# the build machine has as multiarch packages (libc6:armhf, libgpiod2:arm64,
# ...) with their shlibs and symbols files, and dpkg-shlibdeps finds them in
# the target's directories that those packages add to ld.so.conf.d.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# component:package, and which packages each configuration makes.
set(_packages)
set(_sets)
if("hardware" IN_LIST ADS1256_BOARDS)
  list(APPEND _packages hardware:ads1256-logger)
  list(APPEND _sets "hardware/CPackConfig.cmake=hardware")
endif()
if("kernel" IN_LIST ADS1256_BOARDS)
  list(APPEND _packages kernel:ads1256-logger-kernel)
  set(_kernel_set kernel)
  get_property(_fleet GLOBAL PROPERTY ADS1256_FLEET_PACKAGES)
  foreach(_package ${_fleet})
    string(REPLACE "ads1256-" "" _component ${_package})
    list(APPEND _packages ${_component}:${_package})
    list(APPEND _kernel_set ${_component})
  endforeach()
  list(JOIN _kernel_set "," _kernel_set)
  list(APPEND _sets "kernel/CPackConfig.cmake=${_kernel_set}")
endif()
# A sanitizer build's emulations are never packaged.
if(NOT ADS1256_SANITIZE)
  list(APPEND _packages emulator:ads1256-emulator emulator_preload:ads1256-emulator-preload)
  list(APPEND _sets "CPackConfig-emulator.cmake=emulator,emulator_preload")
endif()

set(CPACK_COMPONENTS_ALL)
# CPack writes no Multi-Arch field: the script adds it to the packages
# built (packaging/multiarch.cmake).
set(CPACK_ADS1256_MULTI_ARCH)
foreach(_pair ${_packages})
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _component)
  list(GET _pair 1 _package)
  string(TOUPPER ${_component} _upper)
  list(APPEND CPACK_COMPONENTS_ALL ${_component})
  set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME ${_package})
  set(CPACK_DEBIAN_${_upper}_FILE_NAME DEB-DEFAULT)
  # The whole description per component, its first line the synopsis.
  ads1256_control_field(${_package} Description CPACK_DEBIAN_${_upper}_DESCRIPTION)
  # The same programs and units under the same names as the other board's
  # package: one or the other, each replacing the other when it is
  # installed. The fleet's and the emulator's conflict with nothing.
  foreach(_field Conflicts Replaces Suggests)
    string(TOUPPER ${_field} _name)
    ads1256_control_field(${_package} ${_field} CPACK_DEBIAN_${_upper}_PACKAGE_${_name})
  endforeach()
  set(CPACK_DEBIAN_${_upper}_PACKAGE_SHLIBDEPS ON)
  # The maintainer scripts and conffiles of the packages with services
  # (cmake/board_packaging.cmake).
  get_property(_control GLOBAL PROPERTY ADS1256_CONTROL_EXTRA_${_component})
  if(_control)
    set(CPACK_DEBIAN_${_upper}_PACKAGE_CONTROL_EXTRA ${_control})
    set(CPACK_DEBIAN_${_upper}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
  if(NOT _component MATCHES "^(hardware|kernel)$")
    ads1256_control_field(${_package} Multi-Arch _value)
    list(APPEND CPACK_ADS1256_MULTI_ARCH "${_package}=${_value}")
  endif()
endforeach()
set(CPACK_DEBIAN_EMULATOR_PACKAGE_DEPENDS "ads1256-emulator-preload (= ${PROJECT_VERSION})")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/multiarch.cmake)
include(CPack)

# The configurations of each set of packages: the whole one, with fewer
# components, writing beside itself.
foreach(_set ${_sets})
  string(REGEX REPLACE "=.*" "" _file ${_set})
  string(REGEX REPLACE "^[^=]*=" "" _components ${_set})
  string(REPLACE "," ";" _components "${_components}")
  get_filename_component(_dir ${CMAKE_BINARY_DIR}/${_file} DIRECTORY)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${_file} CONTENT
"# Written by cmake/cpack.cmake: the packages of components @_components@ alone.
include(\"${CMAKE_BINARY_DIR}/CPackConfig.cmake\")
set(CPACK_COMPONENTS_ALL \"@_components@\")
set(CPACK_PACKAGE_DIRECTORY \"${_dir}\")
" @ONLY)
endforeach()

# The programs of every board, and everything the packages carry: what the
# package workflows build before cpack (which builds nothing itself).
set(_programs)
set(_packaged)
foreach(_board ${ADS1256_BOARDS})
  set(_s)
  if(NOT _board STREQUAL "sim")
    set(_s _${_board})
  endif()
  foreach(_prog ad_scan ad_logger ad_logger_3col ad_record)
    list(APPEND _programs ${_prog}${_s})
  endforeach()
  if(NOT _board STREQUAL "sim")
    list(APPEND _packaged ${_programs} man_pages${_s} package_changelog${_s})
  endif()
endforeach()
foreach(_package ${_fleet})
  string(REPLACE "ads1256-" "" _component ${_package})
  list(APPEND _packaged ${_component}_changelog_kernel)
endforeach()
foreach(_target ad_publish_kernel ad_collect_kernel ad_publish_page_kernel ad_collect_page_kernel)
  if(TARGET ${_target})
    list(APPEND _packaged ${_target})
  endif()
endforeach()
if(NOT ADS1256_SANITIZE)
  list(APPEND _packaged pi_emulator kernel_emulator ads1256_emulated_pi ads1256_kernel_devices emulator_man_pages
       emulator_changelog)
endif()
add_custom_target(programs)
add_dependencies(programs ${_programs})
add_custom_target(packaged)
list(REMOVE_DUPLICATES _packaged)
add_dependencies(packaged ${_packaged})
