# SPDX-License-Identifier: MIT
# Compiles aaudio_api_check.cpp against a copy of <aaudio/AAudio.h> in which
# FROM is replaced by TO, and expects the compile to fail on one of the
# check's static_asserts. Without FROM it expects a clean compile. This shows
# that the check notices a header that drifts from the NDK's, one kind of
# drift per test. DEFINES (a '|'-separated list of NAME=VALUE) are passed to
# the compiler; with EXPECT, the failure must show that text and no unknown
# identifier (the check's word on an older NDK's header).
#
#   cmake -DCXX=<compiler> -DHEADER=<AAudio.h> -DCHECK=<aaudio_api_check.cpp>
#         -DWORK=<scratch dir> [-DFROM=<text> -DTO=<text>] [-DDEFINES=<list>]
#         [-DEXPECT=<text>] -P compile_against_header.cmake
foreach(_v CXX HEADER CHECK WORK)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "${_v} is not set")
  endif()
endforeach()

file(READ "${HEADER}" _text)
if(DEFINED FROM)
  string(FIND "${_text}" "${FROM}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "'${FROM}' is not in ${HEADER}: the mutation would test nothing")
  endif()
  string(REPLACE "${FROM}" "${TO}" _text "${_text}")
endif()
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/aaudio/AAudio.h" "${_text}")

set(_defines)
if(DEFINED DEFINES)
  string(REPLACE "|" ";" DEFINES "${DEFINES}")
  foreach(_d ${DEFINES})
    list(APPEND _defines "-D${_d}")
  endforeach()
endif()
execute_process(
  COMMAND "${CXX}" -std=c++20 -fsyntax-only -Werror ${_defines} -I "${WORK}" "${CHECK}"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)

if(NOT DEFINED FROM)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the check does not compile against ${HEADER}:\n${_out}")
  endif()
elseif(_rc EQUAL 0)
  message(FATAL_ERROR "changing '${FROM}' to '${TO}' went unnoticed")
elseif(NOT _out MATCHES "static assert")
  message(FATAL_ERROR "changing '${FROM}' to '${TO}' broke the compile, but not on a check:\n${_out}")
elseif(DEFINED EXPECT)
  string(REGEX REPLACE "[ \n]+" " " _flat "${_out}")
  string(FIND "${_flat}" "${EXPECT}" _at)
  if(_at EQUAL -1 OR _out MATCHES "was not declared|undeclared identifier")
    message(FATAL_ERROR "with ${DEFINES}, changing '${FROM}' to '${TO}' did not fail on '${EXPECT}' alone:\n${_out}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK}")
