#!/usr/bin/env bash
# Builds velmora-relay (and, when given a PulseAudio build for Android,
# module-quillon-sink) with the Android NDK.
#
#   scripts/build-android.sh <ndk-path> [abi=arm64-v8a] [api=28]
#
# abi: arm64-v8a, armeabi-v7a or x86_64 (any ABI the NDK knows).
# api: Android API level, 28 or later (the relay calls AAudio functions of 28).
#
# The sink module is built when PULSEAUDIO_SOURCE_DIR names the PulseAudio
# source tree (13.0 for Android's PulseAudio ports, with .tarball-version) and
# PULSEAUDIO_ANDROID_LIBRARY_DIR the directory with that tree's libraries
# built for the same ABI (libpulsecore-13.0.so, libpulsecommon-13.0.so,
# libpulse.so); PULSEAUDIO_ANDROID_INCLUDE_DIR names the directory with that
# build's ltdl.h. All three come from the environment.
#
# Output: build/android-<abi>/relay/velmora-relay and
#         build/android-<abi>/pulseaudio-module/module-quillon-sink.so
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
ndk=$1
abi=${2:-arm64-v8a}
api=${3:-28}
toolchain=$ndk/build/cmake/android.toolchain.cmake
if [ ! -f "$toolchain" ]; then
  echo "build-android.sh: $toolchain not found: is $ndk an NDK?" >&2
  exit 2
fi

top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build/android-$abi

module=(-DVELMORA_BUILD_PULSEAUDIO_MODULE=OFF)
targets=(velmora-relay aaudio_api_check)
if [ -n "${PULSEAUDIO_SOURCE_DIR:-}" ] && [ -n "${PULSEAUDIO_ANDROID_LIBRARY_DIR:-}" ]; then
  module=(-DVELMORA_BUILD_PULSEAUDIO_MODULE=ON
          "-DPULSEAUDIO_SOURCE_DIR=$PULSEAUDIO_SOURCE_DIR"
          "-DPULSEAUDIO_ANDROID_LIBRARY_DIR=$PULSEAUDIO_ANDROID_LIBRARY_DIR"
          "-DPULSEAUDIO_ANDROID_INCLUDE_DIR=${PULSEAUDIO_ANDROID_INCLUDE_DIR:-}")
  targets+=(module-quillon-sink)
else
  echo "build-android.sh: PULSEAUDIO_SOURCE_DIR and PULSEAUDIO_ANDROID_LIBRARY_DIR not both set:" \
       "building the relay only" >&2
fi

cmake -S "$top" -B "$out" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DANDROID_ABI="$abi" \
  -DANDROID_PLATFORM="android-$api" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${module[@]}"
cmake --build "$out" --target "${targets[@]}"
echo "build-android.sh: built ${targets[*]} in $out"
