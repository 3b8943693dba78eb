# SPDX-License-Identifier: GPL-3.0-or-later
# Debian's build flags for the target's architecture, as dpkg-buildflags
# gives them with every hardening feature (DEB_BUILD_MAINT_OPTIONS
# hardening=+all): the stack protector, fortified C library calls
# (_FORTIFY_SOURCE), read-only relocations bound at start-up, position
# independent executables, and the architecture's own extras (control-flow
# protection on amd64, branch protection on arm64). Every build takes them,
# so that what the tests check is what the packages carry.
#
# Under dpkg-buildpackage, debhelper has put the same flags in the
# environment already (CFLAGS, CXXFLAGS, LDFLAGS; CPPFLAGS added to the
# first two), where CMake takes them from: debian/rules turns this off
# (-DADS1256_DPKG_BUILDFLAGS=OFF). A sanitizer build keeps its own.
option(ADS1256_DPKG_BUILDFLAGS "Compile and link with dpkg-buildflags' flags (hardening=+all)" ON)
if(NOT ADS1256_DPKG_BUILDFLAGS OR ADS1256_SANITIZE)
  return()
endif()
find_program(ADS1256_DPKG_BUILDFLAGS_COMMAND dpkg-buildflags)
if(NOT ADS1256_DPKG_BUILDFLAGS_COMMAND)
  message(FATAL_ERROR "dpkg-buildflags not found: the build takes Debian's hardening flags from it "
                      "(apt-get install dpkg-dev, or configure with -DADS1256_DPKG_BUILDFLAGS=OFF)")
endif()
# The architecture the programs run on: the cross toolchain file names it.
set(_host_arch)
set(_arch_name "this machine's architecture")
if(ADS1256_CROSS_DEB_ARCH)
  set(_host_arch DEB_HOST_ARCH=${ADS1256_CROSS_DEB_ARCH})
  set(_arch_name ${ADS1256_CROSS_DEB_ARCH})
endif()
foreach(_kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${_host_arch} DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${ADS1256_DPKG_BUILDFLAGS_COMMAND} --get ${_kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _flags_${_kind}
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${_kind} failed (${_status})")
  endif()
endforeach()
string(APPEND CMAKE_C_FLAGS " ${_flags_CFLAGS} ${_flags_CPPFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${_flags_CXXFLAGS} ${_flags_CPPFLAGS}")
foreach(_kind EXE SHARED MODULE)
  string(APPEND CMAKE_${_kind}_LINKER_FLAGS " ${_flags_LDFLAGS}")
endforeach()
message(STATUS "Debian's build flags for ${_arch_name} (hardening=+all): ${_flags_CXXFLAGS} ${_flags_CPPFLAGS}; ${_flags_LDFLAGS}")
