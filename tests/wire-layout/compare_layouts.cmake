# Runs the wire layout listing of this build and of the same source compiled
# for another ABI, and fails unless the two agree line for line ('#' lines
# aside). With FROM and TO, the other side is compiled against a copy of
# HEADER in which FROM is replaced by TO, and the comparison must then fail:
# it shows that a drift on one ABI is caught.
#
#   cmake -DTHIS=<listing program> [-DTHIS_EMULATOR=<cmd|args>]
#         -DOTHER_CXX=<compiler> [-DOTHER_EMULATOR=<cmd|args>] [-DOTHER_BITS=<n>]
#         -DSOURCE=<wire_layout_print.cpp> -DINCLUDES=<dir|dir> -DWORK=<scratch dir>
#         [-DHEADER=<header> -DFROM=<text> -DTO=<text>] -P compare_layouts.cmake
cmake_policy(VERSION 3.25)
foreach(_v THIS OTHER_CXX SOURCE INCLUDES WORK)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "${_v} is not set")
  endif()
endforeach()

foreach(_list THIS_EMULATOR OTHER_EMULATOR INCLUDES)
  string(REPLACE "|" ";" ${_list} "${${_list}}")
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(_includes)
if(DEFINED FROM)
  file(READ "${HEADER}" _text)
  string(FIND "${_text}" "${FROM}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "'${FROM}' is not in ${HEADER}: the mutation would test nothing")
  endif()
  string(REPLACE "${FROM}" "${TO}" _text "${_text}")
  # The copy must sit where the listing's #include finds it first: under the
  # same path below the drift folder as the header has below its include
  # folder (core/protocol.h), or the real header is read and nothing drifts.
  set(_name "")
  foreach(_dir ${INCLUDES})
    string(LENGTH "${_dir}/" _len)
    string(SUBSTRING "${HEADER}" 0 ${_len} _head)
    if(_head STREQUAL "${_dir}/")
      string(SUBSTRING "${HEADER}" ${_len} -1 _name)
      break()
    endif()
  endforeach()
  if(_name STREQUAL "")
    message(FATAL_ERROR "${HEADER} is in none of the include folders ${INCLUDES}")
  endif()
  file(WRITE "${WORK}/drift/${_name}" "${_text}")
  list(APPEND _includes "-I${WORK}/drift")
endif()
foreach(_dir ${INCLUDES})
  list(APPEND _includes "-I${_dir}")
endforeach()

# Static, so that an emulator needs no loader or libraries of the other ABI.
execute_process(
  COMMAND "${OTHER_CXX}" -std=c++20 -static -o "${WORK}/other" ${_includes} "${SOURCE}"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${OTHER_CXX} could not build the listing:\n${_out}")
endif()

function(listing out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _text ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${_rc}):\n${_err}")
  endif()
  set(${out_var} "${_text}" PARENT_SCOPE)
endfunction()
listing(_this ${THIS_EMULATOR} "${THIS}")
listing(_other ${OTHER_EMULATOR} "${WORK}/other")

string(REGEX MATCH "# pointer bits [0-9]+" _this_bits "${_this}")
string(REGEX MATCH "# pointer bits [0-9]+" _other_bits "${_other}")
message(STATUS "this build: ${_this_bits}; ${OTHER_CXX}: ${_other_bits}")
if(DEFINED OTHER_BITS AND NOT _other_bits STREQUAL "# pointer bits ${OTHER_BITS}")
  message(FATAL_ERROR "${OTHER_CXX} was expected to build for ${OTHER_BITS} bits, not '${_other_bits}'")
endif()

string(REGEX REPLACE "#[^\n]*\n" "" _this "${_this}")
string(REGEX REPLACE "#[^\n]*\n" "" _other "${_other}")
if(_this STREQUAL "")
  message(FATAL_ERROR "the listing of this build is empty")
endif()
string(REPLACE "\n" ";" _this_lines "${_this}")
string(REPLACE "\n" ";" _other_lines "${_other}")
set(_differences)
list(LENGTH _this_lines _n)
list(LENGTH _other_lines _m)
if(NOT _n EQUAL _m)
  list(APPEND _differences "  ${_n} lines here, ${_m} there")
endif()
foreach(_line ${_this_lines})
  list(FIND _other_lines "${_line}" _at)
  if(_at EQUAL -1)
    list(APPEND _differences "  this build: ${_line}")
  endif()
endforeach()
foreach(_line ${_other_lines})
  list(FIND _this_lines "${_line}" _at)
  if(_at EQUAL -1)
    list(APPEND _differences "  ${OTHER_CXX}: ${_line}")
  endif()
endforeach()

if(DEFINED FROM)
  if(NOT _differences)
    message(FATAL_ERROR "changing '${FROM}' to '${TO}' in ${HEADER} for ${OTHER_CXX} went unnoticed")
  endif()
  list(JOIN _differences "\n" _text)
  message(STATUS "the drift was caught:\n${_text}")
elseif(_differences)
  list(JOIN _differences "\n" _text)
  message(FATAL_ERROR "the wire and ring layouts differ (field offset size):\n${_text}")
endif()
file(REMOVE_RECURSE "${WORK}")
