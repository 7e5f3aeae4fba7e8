#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages into out/packages:
#   velmora-guest_<version>_amd64.deb and velmora-host-dev_<version>_amd64.deb
#   from build/plain, and with --arm64 velmora-guest_<version>_arm64.deb from
#   the arm64 cross build in build/arm64 (scripts/setup-cross.sh arm64 installs
#   what that needs).
# Usage: scripts/build-packages.sh [--arm64]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out="$top/out/packages"
mkdir -p "$out"

cmake --preset plain >/dev/null
cmake --build --preset plain -j "$(nproc)"
(cd build/plain && cpack -G DEB -B "$out/.cpack-amd64")
mv "$out"/.cpack-amd64/*.deb "$out/"

if [ "${1:-}" = --arm64 ]; then
  cmake -S . -B build/arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/aarch64-linux-gnu.cmake" \
        -DVELMORA_BUILD_PULSEAUDIO_MODULE=OFF -DVELMORA_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build build/arm64 -j "$(nproc)"
  # dpkg-shlibdeps looks the libraries up for the package's architecture.
  (cd build/arm64 && DEB_HOST_ARCH=arm64 cpack -G DEB -B "$out/.cpack-arm64" -D CPACK_COMPONENTS_ALL=guest)
  mv "$out"/.cpack-arm64/*.deb "$out/"
fi
rm -rf "$out"/.cpack-*
ls -l "$out"/*.deb
