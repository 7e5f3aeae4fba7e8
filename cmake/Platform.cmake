# SPDX-License-Identifier: MIT
# Platform libraries: AAudio and the Android log.
#
# On Linux the AAudio API comes from this project's host implementation
# (target `aaudio`, libaaudio.so) and the Android log from Debian's
# android-liblog. On Android both come from the NDK (-laaudio, -llog).
if(ANDROID)
  # AAudioStreamBuilder_setUsage and _setInputPreset, which the relay calls,
  # came with API level 28; libaaudio of older releases lacks them.
  # The NDK's toolchain file sets ANDROID_PLATFORM_LEVEL; CMake's own Android
  # support keeps the level in CMAKE_SYSTEM_VERSION.
  set(_velmora_api_level "${ANDROID_PLATFORM_LEVEL}")
  if(NOT _velmora_api_level)
    set(_velmora_api_level "${CMAKE_SYSTEM_VERSION}")
  endif()
  if(_velmora_api_level AND _velmora_api_level LESS 28)
    message(FATAL_ERROR "velmora needs Android API level 28 or later (ANDROID_PLATFORM=android-28), "
                        "not ${_velmora_api_level}")
  endif()
  set(VELMORA_HOST_AAUDIO OFF)
  # The test suites and benchmarks run against the host engine and Debian's
  # GoogleTest: host only.
  set(VELMORA_BUILD_TESTS OFF)
  set(VELMORA_BUILD_BENCHMARKS OFF)
  add_library(android_log INTERFACE)
  target_link_libraries(android_log INTERFACE log)
else()
  set(VELMORA_HOST_AAUDIO ON)
  find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATHS /usr/include/android NO_DEFAULT_PATH)
  find_library(ANDROID_LOG_LIBRARY log PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH)
  if(NOT ANDROID_LOG_INCLUDE_DIR OR NOT ANDROID_LOG_LIBRARY)
    message(FATAL_ERROR "android-liblog-dev not found (run scripts/setup.sh)")
  endif()
  add_library(android_log INTERFACE)
  target_include_directories(android_log INTERFACE ${ANDROID_LOG_INCLUDE_DIR})
  target_link_libraries(android_log INTERFACE ${ANDROID_LOG_LIBRARY})
  get_filename_component(ANDROID_LOG_RUNPATH ${ANDROID_LOG_LIBRARY} DIRECTORY)
  target_link_options(android_log INTERFACE "LINKER:-rpath,${ANDROID_LOG_RUNPATH}")
endif()
