# SPDX-License-Identifier: MIT
# Debian packages, one per install component (cpack in the build directory):
#   velmora-guest     guest:    client library, header, pkg-config and CMake
#                               files, velmora-play, velmora-rec, velmora-top, the ALSA plugin
#   velmora-host-dev  host-dev: velmora-relay, module-quillon-sink, the host
#                               libaaudio.so (amd64 development machines)
# Depends come from dpkg-shlibdeps; the maintainer scripts, the copyright file
# and the changelog are in packaging/debian.
set(_pkg ${PROJECT_SOURCE_DIR}/packaging/debian)

# The Debian architecture of what this build produces (a cross build packages
# for its target, not for the machine it runs on).
if(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^aarch64-")
  set(VELMORA_DEB_ARCH arm64)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^arm-.*gnueabihf$")
  set(VELMORA_DEB_ARCH armhf)
elseif(CMAKE_LIBRARY_ARCHITECTURE MATCHES "^x86_64-")
  set(VELMORA_DEB_ARCH amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE VELMORA_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# Documentation every package carries (/usr/share/doc/<package>).
velmora_gzip(deb_changelog ${_pkg}/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
foreach(_component guest host-dev)
  install(FILES ${_pkg}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${_pkg}/${_component}/README
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora-${_component} COMPONENT ${_component})
endforeach()
install(FILES ${_pkg}/host-dev/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME velmora-host-dev COMPONENT host-dev)

set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "velmora developers <velmora@users.invalid>")
set(CPACK_PACKAGE_HOMEPAGE_URL "")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL guest)
if(TARGET velmora-relay AND TARGET aaudio)
  list(APPEND CPACK_COMPONENTS_ALL host-dev)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELMORA_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host libaaudio.so is found in the package itself; the daemon's private
# libraries the module needs are found where the daemon keeps them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${VELMORA_PRIVATE_LIBDIR}")
if(VELMORA_PULSEAUDIO_PRIVATE_LIBRARY_DIR)
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${VELMORA_PULSEAUDIO_PRIVATE_LIBRARY_DIR}")
endif()

set(CPACK_DEBIAN_GUEST_PACKAGE_NAME velmora-guest)
set(CPACK_COMPONENT_GUEST_DESCRIPTION
"audio of a Linux guest through velmora-relay (ALSA plugin, tools, library)
For a Linux distribution running inside an Android app (chroot or proot):
ALSA programs, and a PulseAudio on ALSA, play and record through
velmora-relay, which runs on the Android side and gives each client an
AAudio stream. Audio travels in shared-memory rings, not through the socket.
.
This package has the ALSA PCM plugin with its configuration (PCMs velmora
and velmora_raw), the command-line tools velmora-play, velmora-rec and
velmora-top, the
client library libvelmora-client with its header, pkg-config file and
CMake package, and module-velmora-sink and module-velmora-source for a
guest's own PulseAudio daemon.")
# Programs built against libvelmora-client.so.0 depend on this package.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/guest/shlibs
     "libvelmora-client ${PROJECT_VERSION_MAJOR} velmora-guest (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_GUEST_PACKAGE_CONTROL_EXTRA
    "${_pkg}/guest/postinst;${_pkg}/guest/postrm;${_pkg}/guest/triggers;${CMAKE_BINARY_DIR}/packaging/guest/shlibs")
set(CPACK_DEBIAN_GUEST_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_HOST-DEV_PACKAGE_NAME velmora-host-dev)
set(CPACK_COMPONENT_HOST-DEV_DESCRIPTION
"velmora-relay and module-quillon-sink on a Linux host AAudio engine
For developing and testing velmora on Linux: velmora-relay (the daemon that
serves guest audio clients over a Unix socket), module-quillon-sink (a
PulseAudio sink rendering into an AAudio stream) and the host AAudio
library they run on, which plays in real time and can write what it plays
into WAV files. The library is private to these two programs.")
if(TARGET module-quillon-sink)
  # The module is built against the internals of one PulseAudio release.
  string(REPLACE "." ";" _pa_version "${VELMORA_PULSEAUDIO_VERSION}")
  list(GET _pa_version 0 PA_MAJOR)
  list(GET _pa_version 1 PA_MINOR)
  math(EXPR _pa_next_minor "${PA_MINOR} + 1")
  set(CPACK_DEBIAN_HOST-DEV_PACKAGE_DEPENDS
      "pulseaudio (>= ${PA_MAJOR}.${PA_MINOR}), pulseaudio (<< ${PA_MAJOR}.${_pa_next_minor}~)")
endif()

include(CPack)
