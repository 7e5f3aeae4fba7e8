# SPDX-License-Identifier: MIT
# Run by `cmake --install` (and cpack): installs SRC into
# <prefix>/DEST with @VELMORA_RELAY_BIN@ replaced by the installed relay's
# path under the prefix of this installation, which is only known now (a
# package installs into /usr, a private prefix anywhere), not at configure
# time. Inputs: SRC, DEST (relative to the prefix), BINDIR (relative), MODE
# (PROGRAM or FILE).
set(VELMORA_RELAY_BIN "${CMAKE_INSTALL_PREFIX}/${BINDIR}/velmora-relay")
get_filename_component(_name "${SRC}" NAME)
set(_out "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${DEST}/${_name}")
file(READ "${SRC}" _text)
string(CONFIGURE "${_text}" _text @ONLY)
message(STATUS "Installing: ${_out}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${DEST}")
file(WRITE "${_out}" "${_text}")
if(MODE STREQUAL "PROGRAM")
  file(CHMOD "${_out}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                   WORLD_READ WORLD_EXECUTE)
else()
  file(CHMOD "${_out}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_out}")
