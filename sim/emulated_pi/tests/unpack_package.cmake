# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DCPACK=... -DDPKG_DEB=... -DCONFIG=<real-board build>/CPackConfig.cmake -DOUT=<dir> -P unpack_package.cmake
# Builds the real-board build's Debian package into OUT/deb and unpacks it
# into OUT/root the way dpkg installs it.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/deb ${OUT}/root)
execute_process(COMMAND ${CPACK} -G DEB --config ${CONFIG} -B ${OUT}/deb RESULT_VARIABLE _rc OUTPUT_QUIET)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${_rc})")
endif()
file(GLOB _debs ${OUT}/deb/*.deb)
list(LENGTH _debs _n)
if(NOT _n EQUAL 1)
  message(FATAL_ERROR "expected one package in ${OUT}/deb, found: ${_debs}")
endif()
execute_process(COMMAND ${DPKG_DEB} -x ${_debs} ${OUT}/root RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT EXISTS ${OUT}/root/usr/bin/ad_scan)
  message(FATAL_ERROR "dpkg-deb -x failed (${_rc}) or the package has no usr/bin/ad_scan")
endif()
