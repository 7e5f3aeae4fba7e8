# SPDX-License-Identifier: MIT
# Locates the PulseAudio source tree whose pulsecore headers module-quillon-sink
# is compiled against, and the daemon libraries of the same version.
#
# A module must be built against the headers of the daemon that loads it: pa_core
# and pa_sink change layout between releases. PULSEAUDIO_SOURCE_DIR names the
# tree (scripts/setup.sh fetches Debian's into .deps/pulseaudio); point it at
# another tree, e.g. 13.0 for Android, to build for that daemon.
#
# Defines:
#   PULSEAUDIO_VERSION      the tree's version, e.g. "16.1"
#   pulsecore (INTERFACE)   include paths, definitions and libraries for a module

set(PULSEAUDIO_SOURCE_DIR "${CMAKE_SOURCE_DIR}/.deps/pulseaudio" CACHE PATH
    "PulseAudio source tree of the daemon that loads module-quillon-sink")

if(NOT EXISTS "${PULSEAUDIO_SOURCE_DIR}/src/pulsecore/sink.h" AND ANDROID)
  message(FATAL_ERROR
    "No PulseAudio source tree at ${PULSEAUDIO_SOURCE_DIR} (src/pulsecore/sink.h is missing).\n"
    "For Android, pass -DPULSEAUDIO_SOURCE_DIR=<tree> with the source of the PulseAudio the app runs "
    "(13.0 for the usual Android ports), or -DVELMORA_BUILD_PULSEAUDIO_MODULE=OFF.")
elseif(NOT EXISTS "${PULSEAUDIO_SOURCE_DIR}/src/pulsecore/sink.h")
  message(FATAL_ERROR
    "No PulseAudio source tree at ${PULSEAUDIO_SOURCE_DIR} (src/pulsecore/sink.h is missing).\n"
    "Run scripts/setup.sh, which fetches the source of the installed PulseAudio into .deps/pulseaudio, "
    "or pass -DPULSEAUDIO_SOURCE_DIR=<tree>, or -DVELMORA_BUILD_PULSEAUDIO_MODULE=OFF.")
endif()

# The release tarballs (and Debian's source package) carry the version in
# .tarball-version; a git checkout has it in its tags.
set(PULSEAUDIO_VERSION "")
foreach(_f .tarball-version .version)
  if(NOT PULSEAUDIO_VERSION AND EXISTS "${PULSEAUDIO_SOURCE_DIR}/${_f}")
    file(STRINGS "${PULSEAUDIO_SOURCE_DIR}/${_f}" PULSEAUDIO_VERSION LIMIT_COUNT 1)
  endif()
endforeach()
if(NOT PULSEAUDIO_VERSION AND EXISTS "${PULSEAUDIO_SOURCE_DIR}/.git")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --abbrev=0
                    WORKING_DIRECTORY "${PULSEAUDIO_SOURCE_DIR}"
                    OUTPUT_VARIABLE PULSEAUDIO_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE "^v" "" PULSEAUDIO_VERSION "${PULSEAUDIO_VERSION}")
  endif()
endif()
string(STRIP "${PULSEAUDIO_VERSION}" PULSEAUDIO_VERSION)
if(NOT PULSEAUDIO_VERSION MATCHES "^([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "Cannot tell the version of the PulseAudio tree at ${PULSEAUDIO_SOURCE_DIR} "
                      "(no .tarball-version); write it there, e.g. 'echo 13.0 > .tarball-version'.")
endif()
set(PA_MAJOR ${CMAKE_MATCH_1})
set(PA_MINOR ${CMAKE_MATCH_2})

# pulse/version.h only exists as version.h.in; its two protocol numbers come
# from the tree's build description (meson.build from 13.0 on, configure.ac before).
function(_pa_read_number name meson_regex autotools_regex out)
  set(_value "")
  if(EXISTS "${PULSEAUDIO_SOURCE_DIR}/meson.build")
    file(STRINGS "${PULSEAUDIO_SOURCE_DIR}/meson.build" _line REGEX "${meson_regex}" LIMIT_COUNT 1)
    if(_line MATCHES "([0-9]+)")
      set(_value ${CMAKE_MATCH_1})
    endif()
  endif()
  if(NOT _value AND EXISTS "${PULSEAUDIO_SOURCE_DIR}/configure.ac")
    file(STRINGS "${PULSEAUDIO_SOURCE_DIR}/configure.ac" _line REGEX "${autotools_regex}" LIMIT_COUNT 1)
    if(_line MATCHES "([0-9]+)[^0-9]*$")
      set(_value ${CMAKE_MATCH_1})
    endif()
  endif()
  if(NOT _value)
    message(FATAL_ERROR "Cannot find ${name} in the PulseAudio tree at ${PULSEAUDIO_SOURCE_DIR}")
  endif()
  set(${out} ${_value} PARENT_SCOPE)
endfunction()
_pa_read_number(PA_API_VERSION "^pa_api_version *=" "PA_API_VERSION, *[0-9]+" PA_API_VERSION)
_pa_read_number(PA_PROTOCOL_VERSION "^pa_protocol_version *=" "PA_PROTOCOL_VERSION, *[0-9]+" PA_PROTOCOL_VERSION)

set(_pa_generated "${CMAKE_CURRENT_BINARY_DIR}/pulseaudio-${PULSEAUDIO_VERSION}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/../config.h.in" "${_pa_generated}/config.h" @ONLY)
configure_file("${PULSEAUDIO_SOURCE_DIR}/src/pulse/version.h.in" "${_pa_generated}/pulse/version.h" @ONLY)

if(ANDROID)
  # No system PulseAudio: the user gives the daemon's libraries, built for the
  # same ABI from the same tree, and the directory of ltdl.h. The NDK
  # toolchain confines searches to its sysroot, hence NO_CMAKE_FIND_ROOT_PATH.
  set(PULSEAUDIO_ANDROID_LIBRARY_DIR "" CACHE PATH
      "Android: directory with libpulsecore-${PA_MAJOR}.${PA_MINOR}.so, libpulsecommon-${PA_MAJOR}.${PA_MINOR}.so and libpulse.so")
  set(PULSEAUDIO_ANDROID_INCLUDE_DIR "" CACHE PATH "Android: directory with ltdl.h (libltdl of that build)")
  set(_pa_android_libraries
      "libpulsecore-${PA_MAJOR}.${PA_MINOR}.so, libpulsecommon-${PA_MAJOR}.${PA_MINOR}.so and libpulse.so")
  if(NOT IS_DIRECTORY "${PULSEAUDIO_ANDROID_LIBRARY_DIR}")
    message(FATAL_ERROR "Building module-quillon-sink for Android needs -DPULSEAUDIO_ANDROID_LIBRARY_DIR=<dir> "
                        "with the daemon's ${_pa_android_libraries} built with the NDK for ${ANDROID_ABI}, "
                        "or -DVELMORA_BUILD_PULSEAUDIO_MODULE=OFF.")
  endif()
  set(_pa_find PATHS "${PULSEAUDIO_ANDROID_LIBRARY_DIR}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(PULSECORE_LIBRARY NAMES pulsecore-${PA_MAJOR}.${PA_MINOR} pulsecore ${_pa_find})
  find_library(PULSECOMMON_LIBRARY NAMES pulsecommon-${PA_MAJOR}.${PA_MINOR} pulsecommon ${_pa_find})
  find_library(PULSE_LIBRARY NAMES pulse ${_pa_find})
  find_path(LTDL_INCLUDE_DIR ltdl.h PATHS "${PULSEAUDIO_ANDROID_INCLUDE_DIR}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
else()
  # The daemon's libraries of that version: Debian keeps the private ones
  # (libpulsecore, libpulsecommon) in a directory of their own.
  set(_pa_lib_dirs
      /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pulseaudio
      /usr/lib/pulseaudio
      /usr/local/lib/pulseaudio)
  find_library(PULSECORE_LIBRARY NAMES pulsecore-${PA_MAJOR}.${PA_MINOR} PATHS ${_pa_lib_dirs})
  find_library(PULSECOMMON_LIBRARY NAMES pulsecommon-${PA_MAJOR}.${PA_MINOR} PATHS ${_pa_lib_dirs})
  # Without libpulse-dev there is only the runtime name.
  find_library(PULSE_LIBRARY NAMES pulse libpulse.so.0)
endif()
foreach(_lib PULSECORE_LIBRARY PULSECOMMON_LIBRARY PULSE_LIBRARY)
  if(NOT ${_lib} AND ANDROID)
    message(FATAL_ERROR
      "${_lib} not found in PULSEAUDIO_ANDROID_LIBRARY_DIR=${PULSEAUDIO_ANDROID_LIBRARY_DIR}: on Android that "
      "directory holds the daemon's ${_pa_android_libraries}, built with the NDK for ${ANDROID_ABI} from the "
      "tree at ${PULSEAUDIO_SOURCE_DIR} (the build of the PulseAudio the app ships; Debian's packages cannot "
      "stand in for it).")
  elseif(NOT ${_lib})
    message(FATAL_ERROR
      "${_lib} not found for PulseAudio ${PA_MAJOR}.${PA_MINOR}: the module must be linked against "
      "the daemon it is built for. Install it (scripts/setup.sh installs Debian's pulseaudio) "
      "or point PULSEAUDIO_SOURCE_DIR at the tree of the installed daemon.")
  endif()
endforeach()

if(ANDROID)
  if(NOT LTDL_INCLUDE_DIR)
    message(FATAL_ERROR
      "ltdl.h not found in PULSEAUDIO_ANDROID_INCLUDE_DIR=${PULSEAUDIO_ANDROID_INCLUDE_DIR} "
      "(pulsecore/module.h needs it): the NDK has none; on Android that directory is the include directory "
      "of the libltdl built for ${ANDROID_ABI} with the app's PulseAudio.")
  endif()
else()
  find_path(LTDL_INCLUDE_DIR ltdl.h)
  if(NOT LTDL_INCLUDE_DIR)
    message(FATAL_ERROR "ltdl.h not found (pulsecore/module.h needs it): run scripts/setup.sh (libltdl-dev)")
  endif()
endif()

add_library(pulsecore INTERFACE)
target_include_directories(pulsecore SYSTEM INTERFACE
    "${_pa_generated}"
    "${PULSEAUDIO_SOURCE_DIR}/src"
    "${LTDL_INCLUDE_DIR}")
target_compile_definitions(pulsecore INTERFACE HAVE_CONFIG_H _GNU_SOURCE __INCLUDED_FROM_PULSE_AUDIO)
target_link_libraries(pulsecore INTERFACE ${PULSECORE_LIBRARY} ${PULSECOMMON_LIBRARY} ${PULSE_LIBRARY})
get_filename_component(_pa_private_dir "${PULSECORE_LIBRARY}" DIRECTORY)
set(PULSEAUDIO_PRIVATE_LIBRARY_DIR "${_pa_private_dir}")

message(STATUS "PulseAudio ${PULSEAUDIO_VERSION} headers: ${PULSEAUDIO_SOURCE_DIR}; libraries: ${_pa_private_dir}")
