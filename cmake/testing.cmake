# SPDX-License-Identifier: GPL-3.0-or-later
# One GoogleTest program of the suite, built and registered with CTest:
#
#   ads1256_add_test(<name>
#       [SOURCES <file>...]       default: <name>.cpp
#       [LIBRARIES <target>...]   linked besides GoogleTest's main
#       [PROGRAMS <target>...]    built programs the test starts
#       [DEFINITIONS <def>...]    compile definitions of the test
#       [INCLUDES <dir>...]       further include directories
#       [TIMEOUT <seconds>]
#       [FILTER <gtest filter>]   only the cases it selects
#       [LABELS <label>...]       further CTest labels of its cases
#       [PROPERTIES <prop> <value>...])  further CTest properties
#
# Its cases are labelled "process" if it starts PROGRAMS, "unit" if not,
# besides the LABELS given and those of the directories above it (see
# docs/testing.md for the labels and their subsets).
#
# On a board's folders (cmake/board.cmake) the program is <name> with the
# board's ADS1256_SUFFIX, and so is each of LIBRARIES and PROGRAMS of which
# the board has its own (test_support_kernel for test_support); its cases'
# names begin with the board's ADS1256_TEST_PREFIX ("kernel.").
#
# Each test case becomes a CTest test of its own; the cases are listed when
# the tests run (PRE_TEST), so a cross build lists them under the emulator
# only then. The program lands in its own build directory, beside its test
# files, not among the deliverables at the top.
function(ads1256_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "TIMEOUT;FILTER" "SOURCES;LIBRARIES;PROGRAMS;DEFINITIONS;INCLUDES;LABELS;PROPERTIES")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ads1256_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_SOURCES)
    set(T_SOURCES ${name}.cpp)
  endif()
  if(ADS1256_SUFFIX)
    foreach(_list T_LIBRARIES T_PROGRAMS)
      set(_named)
      foreach(_target ${${_list}})
        if(TARGET ${_target}${ADS1256_SUFFIX})
          set(_target ${_target}${ADS1256_SUFFIX})
        endif()
        list(APPEND _named ${_target})
      endforeach()
      set(${_list} ${_named})
    endforeach()
    set(name ${name}${ADS1256_SUFFIX})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} GTest::gtest_main ads1256_warnings)
  target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  target_include_directories(${name} PRIVATE ${T_INCLUDES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(ADS1256_STATIC_EXECUTABLES)
    # Under qemu-user (see cmake/toolchain-cross-debian.cmake).
    target_link_options(${name} PRIVATE -static)
  endif()
  if(T_PROGRAMS)
    add_dependencies(${name} ${T_PROGRAMS})
  endif()
  set(_args DISCOVERY_MODE PRE_TEST)
  if(ADS1256_TEST_PREFIX)
    list(APPEND _args TEST_PREFIX ${ADS1256_TEST_PREFIX})
  endif()
  if(T_FILTER)
    list(APPEND _args TEST_FILTER ${T_FILTER})
  endif()
  gtest_discover_tests(${name} ${_args})
  # The labels and the properties, set on the discovered cases once they are
  # listed: CMake 3.25 passes only the first item of a list (ENVIRONMENT
  # "A=1;B=2") through gtest_discover_tests' PROPERTIES. The listing leaves
  # the cases' names in <name>_TESTS.
  if(T_PROGRAMS)
    set(_labels process)
  else()
    set(_labels unit)
  endif()
  list(APPEND _labels ${T_LABELS})
  set(_props "LABELS \"${_labels}\"")
  if(T_TIMEOUT)
    string(APPEND _props " TIMEOUT ${T_TIMEOUT}")
  endif()
  # (Each value one item of T_PROPERTIES, its own semicolons escaped.)
  set(_property)
  foreach(_item IN LISTS T_PROPERTIES)
    if(NOT _property)
      set(_property ${_item})
    else()
      string(REPLACE "\\;" ";" _item "${_item}")
      string(APPEND _props " ${_property} [==[${_item}]==]")
      set(_property)
    endif()
  endforeach()
  if(_property)
    message(FATAL_ERROR "ads1256_add_test(${name}): PROPERTIES ${_property} has no value")
  endif()
  set(_label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  # Generated: a value may name a target's file.
  file(GENERATE OUTPUT ${_label_file}
       CONTENT "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${_props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_label_file})
endfunction()

# The Python 3 of the script tests (plot_log, the terminal and run.sh
# tests). Debian's interpreter comes first: it is the one that sees
# python3-matplotlib, whereas a python3 earlier on PATH (pyenv, a venv)
# usually does not.
find_program(ADS1256_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ADS1256_PYTHON)
  find_program(ADS1256_PYTHON NAMES python3)
endif()
if(NOT ADS1256_PYTHON)
  message(FATAL_ERROR "python3 not found: the script tests need it (apt-get install python3)")
endif()
