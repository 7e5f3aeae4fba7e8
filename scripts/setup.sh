#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs everything the build, the tests and the benchmarks need on Debian 12,
# as root. Safe to run again: packages already there are left alone and the
# PulseAudio source tree is fetched only once.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi

packages=(
  build-essential cmake ninja-build pkg-config git
  g++ clang libclang-rt-14-dev llvm
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  android-liblog-dev
  libsndfile1-dev libsoxr-dev libspeexdsp-dev
  sox libsox-fmt-all
  ffmpeg
  pulseaudio pulseaudio-utils libltdl-dev libpulse-dev check
  libasound2-dev alsa-utils mpv portaudio19-dev
  pipewire pipewire-bin wireplumber libspa-0.2-modules dbus-daemon
  libpipewire-0.3-dev libspa-0.2-dev
  dpkg-dev gnuplot-nox procps psmisc socat jq stress-ng debootstrap debian-archive-keyring proot
  file lintian man-db
  nlohmann-json3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

bash "$top/scripts/fetch-pulseaudio-source.sh"
