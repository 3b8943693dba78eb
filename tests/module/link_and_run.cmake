# SPDX-License-Identifier: GPL-3.0-or-later
# The object module ad_logger_main.o as it is delivered: it must define main,
# Handler and timeInMilliseconds, and link with nothing but the board access
# layer, the logger form of the driver and the bcm2835 library into a
# three-column logger; on the simulated board that logger must then record.
#
#   cmake -DCXX=... -DOBJECT=ad_logger_main.o -DLIBRARIES=a|b|c -DLINK_FLAGS=x|y
#         -DNM=... -DWORK=<dir> [-DEMULATOR=a|b] [-DRUN=ON] -P link_and_run.cmake
foreach(_var CXX OBJECT LIBRARIES NM WORK)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "${_var} not given")
  endif()
endforeach()
foreach(_var LIBRARIES LINK_FLAGS EMULATOR)
  string(REPLACE "|" ";" ${_var} "${${_var}}")
endforeach()

# Defined in the object: the three functions of the main module.
execute_process(COMMAND ${NM} -C --defined-only ${OBJECT} OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "nm ${OBJECT} failed")
endif()
foreach(_symbol "main" "Handler(int)" "timeInMilliseconds()")
  string(REGEX REPLACE "([()])" "\\\\\\1" _pattern "${_symbol}")
  if(NOT _symbols MATCHES "\n[0-9a-f]+ T ${_pattern}\n")
    message(FATAL_ERROR "${OBJECT} does not define ${_symbol}:\n${_symbols}")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(_program ${WORK}/ad_logger_3col)
execute_process(COMMAND ${CXX} -o ${_program} ${OBJECT} ${LIBRARIES} ${LINK_FLAGS}
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "linking ${OBJECT} with ${LIBRARIES} alone failed:\n${_err}")
endif()
message(STATUS "linked: ${CXX} -o ad_logger_3col ${OBJECT} ${LIBRARIES} ${LINK_FLAGS}")
if(NOT RUN)
  return()
endif()

# One channel, "n" at the first prompt, and SIGINT (as from Ctrl-C) a few
# seconds into recording, in virtual time: whole blocks of 10000 sweeps by
# then, and the flush of the unfinished one.
file(WRITE ${WORK}/answers "1\nn\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ADS1256_SIM_TIME=virtual
          timeout --preserve-status -s INT 3 ${EMULATOR} ${_program}
  WORKING_DIRECTORY ${WORK}
  INPUT_FILE ${WORK}/answers
  OUTPUT_FILE ${WORK}/output
  ERROR_VARIABLE _err RESULT_VARIABLE _rc)
# The end of the output, byte for byte: read as hex, since CMake's strings
# lose carriage returns.
file(SIZE ${WORK}/output _size)
set(_offset 0)
if(_size GREATER 200)
  math(EXPR _offset "${_size} - 200")
endif()
file(READ ${WORK}/output _tail OFFSET ${_offset} HEX)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the linked logger ended with status ${_rc}:\n${_err}")
endif()
# "\r\nEND", 18 spaces, "\r\n".
string(REPEAT "20" 18 _spaces)
if(NOT _tail MATCHES "0d0a454e44${_spaces}0d0a$")
  message(FATAL_ERROR "the output does not end with the end banner: ...${_tail} (hex)")
endif()
file(STRINGS ${WORK}/MyFile2.csv _rows LIMIT_COUNT 2)
file(READ ${WORK}/MyFile2.csv _log)
list(GET _rows 0 _first)
if(NOT _first MATCHES "^0,0,-?[0-9]+\\.[0-9][0-9][0-9][0-9][0-9][0-9]$" OR NOT _log MATCHES "\n0,10000,[^\n]*\n"
   OR NOT _log MATCHES "\n,,[0-9]+\n$")
  message(FATAL_ERROR "MyFile2.csv is not a three-column log of two blocks or more, ending in a trailer; first row '${_first}'")
endif()
message(STATUS "recorded: ${_first} ... ; ended with status 0")
# Tens of megabytes of live display and log: kept only when something failed.
file(REMOVE_RECURSE ${WORK})
