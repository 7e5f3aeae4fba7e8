# SPDX-License-Identifier: MIT
# Configures a scratch project that takes the module's PulseAudio set-up as an
# Android build would (ANDROID set, the NDK's ABI name) against a stand-in
# PulseAudio tree, once per missing piece, and checks that each failure names
# the Android way to fix it and never points at scripts/setup.sh, which only
# installs Debian's host packages; with every piece there the configure passes.
#
#   cmake -DTREE_CMAKE=<PulseAudioTree.cmake> -DWORK=<scratch dir> -P android_pulseaudio_messages.cmake
cmake_policy(VERSION 3.25)
foreach(_v TREE_CMAKE WORK)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "${_v} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")

# A stand-in PulseAudio 13.0 tree: what PulseAudioTree.cmake reads.
set(_tree "${WORK}/pulseaudio-13.0")
file(WRITE "${_tree}/src/pulsecore/sink.h" "")
file(WRITE "${_tree}/.tarball-version" "13.0\n")
file(WRITE "${_tree}/meson.build" "pa_api_version = 12\npa_protocol_version = 33\n")
file(WRITE "${_tree}/src/pulse/version.h.in" "")

file(WRITE "${WORK}/project/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\n"
  "project(android_pulseaudio_messages C)\n"
  "set(ANDROID TRUE)\n"
  "set(ANDROID_ABI armeabi-v7a)\n"
  "include(\"${TREE_CMAKE}\")\n")

set(_libs "${WORK}/libs")
set(_include "${WORK}/include")
set(_failures "")
# case name | PULSEAUDIO_SOURCE_DIR | library dir | include dir | files to make | expected text ("" = success)
set(_cases
  "no tree|${WORK}/none|${_libs}|${_include}||-DPULSEAUDIO_SOURCE_DIR=<tree>"
  "no library directory|${_tree}|${WORK}/none|${_include}||built with the NDK for armeabi-v7a"
  "no libpulsecore|${_tree}|${_libs}|${_include}|libs/libpulsecommon-13.0.so,libs/libpulse.so|PULSECORE_LIBRARY not found in PULSEAUDIO_ANDROID_LIBRARY_DIR"
  "no ltdl.h|${_tree}|${_libs}|${_include}|libs/libpulsecore-13.0.so|the NDK has none"
  "everything there|${_tree}|${_libs}|${_include}|include/ltdl.h|")
set(_n 0)
foreach(_case ${_cases})
  string(REPLACE "|" ";" _f "${_case}")
  list(GET _f 0 _name)
  list(GET _f 1 _source)
  list(GET _f 2 _libdir)
  list(GET _f 3 _incdir)
  list(GET _f 4 _make)
  list(GET _f 5 _expect)
  # Files accumulate from case to case, each case adding the piece the last one missed.
  string(REPLACE "," ";" _make "${_make}")
  foreach(_file ${_make})
    file(WRITE "${WORK}/${_file}" "")
  endforeach()
  math(EXPR _n "${_n} + 1")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${WORK}/project" -B "${WORK}/build${_n}"
            "-DPULSEAUDIO_SOURCE_DIR=${_source}" "-DPULSEAUDIO_ANDROID_LIBRARY_DIR=${_libdir}"
            "-DPULSEAUDIO_ANDROID_INCLUDE_DIR=${_incdir}"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(_expect STREQUAL "")
    if(NOT _rc EQUAL 0)
      list(APPEND _failures "${_name}: the configure failed:\n${_out}")
    endif()
  elseif(_rc EQUAL 0)
    list(APPEND _failures "${_name}: the configure passed")
  else()
    string(REGEX REPLACE "[ \n]+" " " _flat "${_out}")
    string(FIND "${_flat}" "${_expect}" _at)
    if(_at EQUAL -1)
      list(APPEND _failures "${_name}: no '${_expect}' in:\n${_out}")
    endif()
    if(_flat MATCHES "setup\\.sh")
      list(APPEND _failures "${_name}: points at scripts/setup.sh:\n${_out}")
    endif()
  endif()
endforeach()
if(_failures)
  list(JOIN _failures "\n" _text)
  message(FATAL_ERROR "${_text}")
endif()
file(REMOVE_RECURSE "${WORK}")
