#!/usr/bin/env bash
# Installs what the arm64 cross build and its test run under qemu-user need on
# Debian 12, as root: Debian's cross toolchain, qemu-aarch64, and the :arm64
# development packages of what the relay, the host engine, the client tools, the
# ALSA plugin and the test suites link. Safe to run again: it only adds what is
# missing. A new library dependency of these needs its :arm64 package here.
# Used by scripts/test-arm64.sh; scripts/setup.sh does not call it, CI does not
# build for arm64.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-arm64.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

packages=(
  g++-aarch64-linux-gnu qemu-user
  libsndfile1-dev:arm64 libsoxr-dev:arm64 libasound2-dev:arm64 android-liblog-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)

export DEBIAN_FRONTEND=noninteractive
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  need_update=1
fi
if [ "$need_update" -eq 1 ]; then
  apt-get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  # The :arm64 packages need the host's libc6 at the same version as
  # libc6:arm64, so this may upgrade the host's libc6 within Debian 12.
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
