# SPDX-License-Identifier: MIT
# How a machine starts velmora-relay, installed with the relay's component:
#   share/velmora/service/runit/velmora-relay/{run,log/run}
#       a runit service directory (termux-services on Android, runit on
#       Linux), to be copied into the user's service directory
#   lib/systemd/user/velmora-relay.service (Linux only)
#       a systemd user unit; the socket lands in the user's runtime directory
# Both name the relay by its installed path (cmake/scripts/install_with_relay_path.cmake).
set(_svc ${PROJECT_SOURCE_DIR}/packaging/service)
set(_script ${PROJECT_SOURCE_DIR}/cmake/scripts/install_with_relay_path.cmake)

function(velmora_install_service_file src dest mode)
  install(CODE "set(SRC \"${src}\")
set(DEST \"${dest}\")
set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(MODE ${mode})
include(\"${_script}\")" COMPONENT ${VELMORA_SERVICE_COMPONENT})
endfunction()

velmora_install_service_file(${_svc}/runit/velmora-relay/run
                             ${CMAKE_INSTALL_DATADIR}/velmora/service/runit/velmora-relay PROGRAM)
install(PROGRAMS ${_svc}/runit/velmora-relay/log/run
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/service/runit/velmora-relay/log
        COMPONENT ${VELMORA_SERVICE_COMPONENT})
if(NOT ANDROID)
  # systemd looks for user units in lib/systemd/user under /usr (and
  # /usr/local), not under lib/<multiarch>.
  velmora_install_service_file(${_svc}/systemd/velmora-relay.service lib/systemd/user FILE)
endif()
