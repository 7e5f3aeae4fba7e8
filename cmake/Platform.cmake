# Platform libraries: AAudio and the Android log.
#
# On Linux the AAudio API comes from this project's host implementation
# (target `aaudio`, libaaudio.so) and the Android log from Debian's
# android-liblog. On Android both come from the NDK (-laaudio, -llog).
if(ANDROID)
  set(VELMORA_HOST_AAUDIO OFF)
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
  get_filename_component(_android_log_dir ${ANDROID_LOG_LIBRARY} DIRECTORY)
  target_link_options(android_log INTERFACE "LINKER:-rpath,${_android_log_dir}")
endif()
