#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the cross builds and their test runs under qemu-user need on
# Debian 12, as root: Debian's cross toolchain, qemu-user, and the multiarch
# development packages of what the relay, the host engine, the client tools,
# the ALSA plugin and the test suites link. Safe to run again: it only adds
# what is missing. A new library dependency of these needs its package here.
#
# Usage: scripts/setup-cross.sh arch...   (arch: arm64 or armhf)
# Used by scripts/test-cross.sh; scripts/setup.sh does not call it.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-cross.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi
[ $# -gt 0 ] || { echo "usage: setup-cross.sh arm64|armhf..." >&2; exit 2; }

packages=(qemu-user)
arches=()
for arch in "$@"; do
  case $arch in
    arm64) packages+=(g++-aarch64-linux-gnu) ;;
    armhf) packages+=(g++-arm-linux-gnueabihf) ;;
    *) echo "setup-cross.sh: unknown architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
  esac
  arches+=("$arch")
  for p in libsndfile1-dev libsoxr-dev libspeexdsp-dev libasound2-dev android-liblog-dev libgtest-dev libgmock-dev; do
    packages+=("$p:$arch")
  done
done

export DEBIAN_FRONTEND=noninteractive
need_update=0
for arch in "${arches[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    need_update=1
  fi
done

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
  apt-get -o DPkg::Lock::Timeout=900 update
fi
if [ ${#missing[@]} -gt 0 ]; then
  # The multiarch packages need the host's libc6 at the same version as theirs,
  # so this may upgrade the host's libc6 within Debian 12.
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=900 "${missing[@]}"
fi
