# SPDX-License-Identifier: MIT
# Where `cmake --install` and the packages put things, and the install
# components:
#   guest     what a Linux guest installs: the client library, its header,
#             pkg-config file and CMake package, velmora-play, velmora-rec,
#             the ALSA plugin and its configuration
#   host-dev  Linux development: velmora-relay, module-quillon-sink and the
#             host libaaudio.so they run on
#   android   the same two programs built with the NDK (no host libaaudio)
#
# Every destination is relative to the install prefix, so `--prefix` and
# DESTDIR are honoured and nothing is written outside them. Links that only a
# system installation needs (/etc/alsa/conf.d) are made by the package's
# maintainer scripts, never by the install rules.

# Debian keeps libraries in lib/<multiarch> under every prefix, not only /usr,
# so the guest's amd64 and arm64 files never meet in one directory.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (lib/<multiarch>)")
endif()
include(GNUInstallDirs)

set(VELMORA_GUEST_COMPONENT guest)
if(ANDROID)
  set(VELMORA_SERVICE_COMPONENT android)
else()
  set(VELMORA_SERVICE_COMPONENT host-dev)
endif()

# The host libaaudio.so lives in a directory of its own, found through the
# RUNPATH of the relay and the module only, so it never shadows a real
# libaaudio.so for anything else on the machine.
set(VELMORA_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/velmora")

# VERSION: velmora_version.h with VELMORA_VERSION, for every tool's --version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/velmora_version.h.in
               ${CMAKE_BINARY_DIR}/generated/velmora_version.h @ONLY)
add_library(velmora_version INTERFACE)
target_include_directories(velmora_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Sets the install RUNPATH of `target`, installed into `destination`, to find
# the host libaaudio.so (and any `EXTRA` absolute directories) wherever the
# prefix is: $ORIGIN-relative, so an install into any prefix or DESTDIR runs.
function(velmora_private_runpath target destination)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  file(RELATIVE_PATH _rel "/${destination}" "/${VELMORA_PRIVATE_LIBDIR}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_rel};${ARG_EXTRA}")
endfunction()

# A file compressed at build time as Debian ships documentation:
#   velmora_gzip(<target name> <source> <output .gz>)
find_program(VELMORA_GZIP gzip REQUIRED)
function(velmora_gzip name src out)
  get_filename_component(_dir ${out} DIRECTORY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${VELMORA_GZIP} -DIN=${src} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/scripts/gzip_file.cmake
    DEPENDS ${src} ${PROJECT_SOURCE_DIR}/cmake/scripts/gzip_file.cmake VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()

# Man pages: docs/man/<name>.<section>, installed compressed.
#   velmora_install_man(<component> <page>...)
function(velmora_install_man component)
  foreach(_page ${ARGN})
    set(_out ${CMAKE_BINARY_DIR}/man/${_page}.gz)
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" _section ${_page})
    string(MAKE_C_IDENTIFIER "man_${_page}" _target)
    velmora_gzip(${_target} ${PROJECT_SOURCE_DIR}/docs/man/${_page} ${_out})
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT ${component})
  endforeach()
endfunction()

# A command-line program with its man page:
#   velmora_install_tool(<target> <component> [MAN <page>])
# Adding a tool to the installation and to its package is this one call.
function(velmora_install_tool target component)
  cmake_parse_arguments(ARG "" "MAN" "" ${ARGN})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
  # tests/tools checks every installed tool's --help, --version and man page.
  set_property(GLOBAL APPEND PROPERTY VELMORA_INSTALLED_TOOLS ${target})
  if(ARG_MAN)
    velmora_install_man(${component} ${ARG_MAN})
  endif()
endfunction()
