# SPDX-License-Identifier: MIT
# Sourced by the service tests: install_host_dev <build dir> <prefix> installs
# the relay's component into a prefix of the test's own. cmake_install.cmake
# run as a script writes nothing into the build tree, so tests running at the
# same time do not meet there.
install_host_dev() {
  (cd "$(dirname "$2")" &&
   cmake -DCMAKE_INSTALL_PREFIX="$2" -DCMAKE_INSTALL_COMPONENT=host-dev -P "$1/cmake_install.cmake") >"$2.log" 2>&1 ||
    { cat "$2.log"; echo "FAIL cmake --install of host-dev into $2"; return 1; }
}
