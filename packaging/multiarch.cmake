# SPDX-License-Identifier: GPL-3.0-or-later
# Run by cpack after it has built the packages (CPACK_POST_BUILD_SCRIPTS):
# CPack writes no Multi-Arch field, so this adds it to each package that
# CPACK_ADS1256_MULTI_ARCH names ("package=value;..."), unpacking the
# package with dpkg-deb and building it again, the files owned by root as
# before.
find_program(_dpkg_deb dpkg-deb REQUIRED)
foreach(_file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_name ${_file} NAME)
  string(REGEX REPLACE "_.*$" "" _package ${_name})
  set(_value)
  foreach(_entry IN LISTS CPACK_ADS1256_MULTI_ARCH)
    if(_entry MATCHES "^${_package}=(.+)$")
      set(_value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT _value)
    continue()
  endif()
  set(_tree ${_file}.tree)
  file(REMOVE_RECURSE ${_tree})
  execute_process(COMMAND ${_dpkg_deb} -R ${_file} ${_tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${_tree}/DEBIAN/control _control)
  if(NOT _control MATCHES "\nMulti-Arch:")
    # After the Architecture field, as Debian's own tools order it.
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: ${_value}\n" _control "${_control}")
    file(WRITE ${_tree}/DEBIAN/control "${_control}")
  endif()
  execute_process(COMMAND ${_dpkg_deb} --root-owner-group -b ${_tree} ${_file} OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${_tree})
  message(STATUS "${_name}: Multi-Arch: ${_value}")
endforeach()
