# SPDX-License-Identifier: GPL-3.0-or-later
# Which board a plain build is for: the real one on a Raspberry Pi (the
# kernel board on a Pi 5, which the bcm2835 library cannot reach), the
# simulated one everywhere else. The one place that decides it: included by
# the top-level CMakeLists.txt, and run as a script by run.sh,
#
#   cmake -P cmake/board.cmake            prints "hardware", "kernel" or "sim"
#
# The device tree's model line names the board ("Raspberry Pi 4 Model B Rev
# 1.4"). ADS1256_DEVICE_TREE_MODEL (CMake variable or environment) names
# another file to read in its place, so that the Pi's path of run.sh can be
# tested on any machine.
function(ads1256_detect_board out)
  set(_model_file /proc/device-tree/model)
  if(DEFINED ADS1256_DEVICE_TREE_MODEL)
    set(_model_file ${ADS1256_DEVICE_TREE_MODEL})
  elseif(DEFINED ENV{ADS1256_DEVICE_TREE_MODEL})
    set(_model_file $ENV{ADS1256_DEVICE_TREE_MODEL})
  endif()
  set(_board sim)
  if(NOT CMAKE_CROSSCOMPILING AND EXISTS ${_model_file})
    file(READ ${_model_file} _model)
    if(_model MATCHES "Raspberry Pi 5")
      set(_board kernel)
    elseif(_model MATCHES "Raspberry Pi")
      set(_board hardware)
    endif()
  endif()
  set(${out} ${_board} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ads1256_detect_board(_board)
  # On standard output, for the shell (message() writes to standard error).
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${_board})
endif()
