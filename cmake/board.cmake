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

# ads1256_add_board(BOARD): the programs for one board, their manual pages,
# the board's package files and its tests, from the same folders as every
# other board's. Within them ADS1256_BOARD names the board, and every target
# of the board carries ADS1256_SUFFIX in its name (nothing for the simulated
# board, "_kernel" and "_hardware" for the others: ad_scan, ad_scan_kernel,
# ad_scan_hardware), every test ADS1256_TEST_PREFIX ("kernel.", "hardware.").
# ADS1256_BOARD_BINARY_DIR is the board's folder: the build's top for the
# simulated board, build/<board> for the others; the programs land there.
function(ads1256_add_board board)
  set(ADS1256_BOARD ${board})
  if(board STREQUAL "sim")
    set(ADS1256_SUFFIX "")
    set(ADS1256_TEST_PREFIX "")
    set(ADS1256_BOARD_BINARY_DIR ${CMAKE_BINARY_DIR})
  else()
    set(ADS1256_SUFFIX _${board})
    set(ADS1256_TEST_PREFIX ${board}.)
    set(ADS1256_BOARD_BINARY_DIR ${CMAKE_BINARY_DIR}/${board})
  endif()
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${ADS1256_BOARD_BINARY_DIR})
  # What the board's folders install is the board's install component (and
  # so its package: cmake/cpack.cmake).
  set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME ${board})

  # The bcm2835 functions the programs call, from the board's library.
  add_library(bcm2835_board${ADS1256_SUFFIX} INTERFACE)
  target_include_directories(bcm2835_board${ADS1256_SUFFIX} INTERFACE ${BCM2835_INCLUDE_DIR})
  if(board STREQUAL "hardware")
    target_link_libraries(bcm2835_board${ADS1256_SUFFIX} INTERFACE ${BCM2835_LIBRARY})
  elseif(board STREQUAL "kernel")
    target_link_libraries(bcm2835_board${ADS1256_SUFFIX} INTERFACE bcm2835_kernel)
  else()
    target_link_libraries(bcm2835_board${ADS1256_SUFFIX} INTERFACE bcm2835_sim)
  endif()

  # The sanitizer build makes the real board's programs as the Pi runs
  # them, uninstrumented, for the emulated Pi, whose own code the sanitizers
  # check; their tests are the other builds'.
  set(_tests ${ADS1256_BUILD_TESTS})
  get_directory_property(_compile_options COMPILE_OPTIONS)
  get_directory_property(_link_options LINK_OPTIONS)
  if(ADS1256_SANITIZE AND board STREQUAL "hardware")
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
    set(_tests OFF)
  endif()

  # The programs (and the tests of their modules beside them, on the test
  # support of the board), then their installation and package files, then
  # the tests, which name them.
  set(ADS1256_BUILD_TESTS ${_tests})
  if(_tests)
    ads1256_board_subdirectories(tests/support)
  endif()
  ads1256_board_subdirectories(lib scanner logger logger_three_column record fleet docs)
  install(TARGETS ad_scan${ADS1256_SUFFIX} ad_logger${ADS1256_SUFFIX} ad_logger_3col${ADS1256_SUFFIX}
                  ad_record${ADS1256_SUFFIX} RUNTIME DESTINATION bin)
  include(${PROJECT_SOURCE_DIR}/cmake/board_packaging.cmake)
  # The package files made here, in the top folder, belong to the board as
  # well: its packages are built from board_<board> alone (the other
  # release's Pi 5 suite).
  foreach(_files package publisher collector)
    if(TARGET ${_files}_changelog${ADS1256_SUFFIX})
      add_dependencies(board_${board} ${_files}_changelog${ADS1256_SUFFIX})
    endif()
  endforeach()
  if(_tests)
    # What sim/ tests on a board: the driver on the simulated board, the
    # clients that wait through the C library, the real-board programs on
    # the emulated Pi, the emulated kernel devices under the kernel board.
    ads1256_board_subdirectories(tests)
    if(board STREQUAL "sim")
      ads1256_board_subdirectories(sim/tests sim/shared/tests sim/emulated_pi/tests tools)
    elseif(board STREQUAL "kernel")
      ads1256_board_subdirectories(sim/shared/tests sim/kernel_devices/tests)
    endif()
  endif()
  if(board STREQUAL "sim")
    ads1256_board_subdirectories(bench)
  endif()
  if(board STREQUAL "kernel")
    add_dependencies(board_kernel kernel_emulator ads1256_kernel_devices emulator_libraries)
  endif()
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_compile_options}" LINK_OPTIONS "${_link_options}")
endfunction()

# The folders of a board (ads1256_add_board), each in the board's folder of
# the build and labelled with the board. Each target's file keeps the name
# without the board's suffix (build/kernel/ad_scan, .../lib/libdev_config.a):
# every board's folder holds the same files. The target board_<board>
# builds all of a board's targets (and, for the kernel board, the emulated
# devices its tests run them on): one board's tests alone.
macro(ads1256_board_subdirectories)
  foreach(_dir ${ARGN})
    ads1256_labelled_subdirectory(${PROJECT_SOURCE_DIR}/${_dir} ${ADS1256_BOARD_BINARY_DIR}/${_dir} ${ADS1256_BOARD})
    ads1256_board_targets(${ADS1256_BOARD_BINARY_DIR}/${_dir})
  endforeach()
endmacro()

# A folder whose tests, and its folders' tests, carry LABEL besides the
# labels of the top: a folder takes its labels from the one that adds it,
# when it is added.
# (A macro: what the folder sets in its parent's scope reaches the caller.)
macro(ads1256_labelled_subdirectory source binary label)
  get_directory_property(_ads1256_labels LABELS)
  set_directory_properties(PROPERTIES LABELS "${_ads1256_labels};${label}")
  add_subdirectory(${source} ${binary})
  set_directory_properties(PROPERTIES LABELS "${_ads1256_labels}")
endmacro()

function(ads1256_board_targets dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  if(NOT TARGET board_${ADS1256_BOARD})
    add_custom_target(board_${ADS1256_BOARD})
  endif()
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      add_dependencies(board_${ADS1256_BOARD} ${_target})
    endif()
  endforeach()
  if(ADS1256_SUFFIX)
    ads1256_unsuffixed_file_names(${dir})
  endif()
  # (Its folders by their source paths, the same for every board: each
  # board's is at the same place in the board's folder.)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir ${_subdirs})
    file(RELATIVE_PATH _path ${PROJECT_SOURCE_DIR} ${_subdir})
    ads1256_board_targets(${ADS1256_BOARD_BINARY_DIR}/${_path})
  endforeach()
endfunction()

function(ads1256_unsuffixed_file_names dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    get_target_property(_name ${_target} OUTPUT_NAME)
    if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT _name
       AND _target MATCHES "^(.+)${ADS1256_SUFFIX}$")
      set_target_properties(${_target} PROPERTIES OUTPUT_NAME ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()
