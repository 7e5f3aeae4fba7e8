#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds velmora-relay (and, when given PulseAudio builds for Android,
# module-quillon-sink) with the Android NDK, for one ABI or for all three.
#
#   scripts/build-android.sh [--dry-run] <ndk-path> [abi=all] [api=28]
#
# abi: arm64-v8a, armeabi-v7a, x86_64, or all (those three, one after another).
# api: Android API level, 28 or later (the relay calls AAudio functions of 28).
#
# Every shared object and executable is linked for 16 KiB pages
# (-Wl,-z,max-page-size=16384; ANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES for NDK r27
# on): Android 15 devices may run with 16 KiB pages, where the loader refuses
# an ELF file whose segments are aligned for 4 KiB. After each build the
# script checks the alignment of every LOAD segment with the NDK's llvm-readelf.
#
# The sink module is built when PULSEAUDIO_SOURCE_DIR names the PulseAudio
# source tree (13.0 for Android's PulseAudio ports, with .tarball-version) and
# PULSEAUDIO_ANDROID_LIBRARY_DIR the directory with that tree's libraries
# built for the ABI (libpulsecore-13.0.so, libpulsecommon-13.0.so,
# libpulse.so); PULSEAUDIO_ANDROID_INCLUDE_DIR names the directory with that
# build's ltdl.h. In the two directories @ABI@ stands for the ABI being built
# (e.g. /opt/pulse/@ABI@/lib). All three come from the environment.
#
# --dry-run prints the commands instead of running them;
# --check-pages <ndk-path> <dir> only checks the ELF files under <dir>.
#
# Output: build/android-<abi>/relay/velmora-relay and
#         build/android-<abi>/pulseaudio-module/module-quillon-sink.so
set -euo pipefail

dry_run=0
check_only=0
case ${1:-} in
  --dry-run) dry_run=1; shift ;;
  --check-pages) check_only=1; shift ;;
esac
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
ndk=$1
if [ "$check_only" -eq 0 ]; then
  abi_arg=${2:-all}
  api=${3:-28}
  all_abis=(arm64-v8a armeabi-v7a x86_64)
  case $abi_arg in
    all) abis=("${all_abis[@]}") ;;
    arm64-v8a|armeabi-v7a|x86_64) abis=("$abi_arg") ;;
    *) echo "build-android.sh: unknown ABI '$abi_arg' (arm64-v8a, armeabi-v7a, x86_64 or all)" >&2; exit 2 ;;
  esac
  if ! [[ $api =~ ^[0-9]+$ ]] || [ "$api" -lt 28 ]; then
    echo "build-android.sh: API level '$api': velmora needs 28 or later" >&2
    exit 2
  fi
  toolchain=$ndk/build/cmake/android.toolchain.cmake
  if [ ! -f "$toolchain" ]; then
    echo "build-android.sh: $toolchain not found: is $ndk an NDK?" >&2
    exit 2
  fi
fi
readelf=$(ls "$ndk"/toolchains/llvm/prebuilt/*/bin/llvm-readelf 2>/dev/null | head -n1 || true)

top=$(cd "$(dirname "$0")/.." && pwd)
page_flags=-Wl,-z,max-page-size=16384

run() {
  if [ "$dry_run" -eq 1 ]; then
    printf '%q ' "$@"
    echo
  else
    "$@"
  fi
}

# Fails unless every LOAD segment of every ELF file under $1 is aligned to 16 KiB or more.
check_page_alignment() {
  local dir=$1 bad=0 file align
  if [ -z "$readelf" ]; then
    echo "build-android.sh: no llvm-readelf in $ndk: the 16 KiB alignment was not checked" >&2
    return 0
  fi
  while IFS= read -r file; do
    head -c 4 "$file" | grep -q 'ELF' || continue
    while read -r align; do
      if [ $((align)) -lt 16384 ]; then
        echo "build-android.sh: $file has a LOAD segment aligned to $align, not 16 KiB" >&2
        bad=1
      fi
    done < <("$readelf" -lW "$file" | awk '$1 == "LOAD" { print $NF }')
  done < <(find "$dir" -type f \( -name '*.so' -o -perm -u+x \) ! -path '*/CMakeFiles/*')
  return $bad
}

if [ "$check_only" -eq 1 ]; then
  [ $# -eq 2 ] && [ -d "$2" ] || { echo "usage: build-android.sh --check-pages <ndk-path> <dir>" >&2; exit 2; }
  [ -n "$readelf" ] || { echo "build-android.sh: no llvm-readelf in $ndk" >&2; exit 2; }
  check_page_alignment "$2" || exit 1
  echo "build-android.sh: every LOAD segment under $2 is aligned to 16 KiB or more"
  exit 0
fi

module_wanted=0
pa_library_dir=${PULSEAUDIO_ANDROID_LIBRARY_DIR:-}
pa_include_dir=${PULSEAUDIO_ANDROID_INCLUDE_DIR:-}
if [ -n "${PULSEAUDIO_SOURCE_DIR:-}" ] && [ -n "${PULSEAUDIO_ANDROID_LIBRARY_DIR:-}" ]; then
  module_wanted=1
else
  echo "build-android.sh: PULSEAUDIO_SOURCE_DIR and PULSEAUDIO_ANDROID_LIBRARY_DIR not both set:" \
       "building the relay only" >&2
fi

for abi in "${abis[@]}"; do
  out=$top/build/android-$abi
  module=(-DVELMORA_BUILD_PULSEAUDIO_MODULE=OFF)
  targets=(velmora-relay aaudio_api_check)
  if [ "$module_wanted" -eq 1 ]; then
    module=(-DVELMORA_BUILD_PULSEAUDIO_MODULE=ON
            "-DPULSEAUDIO_SOURCE_DIR=$PULSEAUDIO_SOURCE_DIR"
            "-DPULSEAUDIO_ANDROID_LIBRARY_DIR=${pa_library_dir//@ABI@/$abi}"
            "-DPULSEAUDIO_ANDROID_INCLUDE_DIR=${pa_include_dir//@ABI@/$abi}")
    targets+=(module-quillon-sink)
  fi
  echo "=== build-android.sh: $abi, API $api, in $out"
  run cmake -S "$top" -B "$out" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DANDROID_ABI="$abi" \
    -DANDROID_PLATFORM="android-$api" \
    -DANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=ON \
    -DCMAKE_EXE_LINKER_FLAGS="$page_flags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$page_flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$page_flags" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${module[@]}"
  run cmake --build "$out" --target "${targets[@]}"
  if [ "$dry_run" -eq 0 ]; then
    check_page_alignment "$out" || exit 1
    echo "build-android.sh: built ${targets[*]} for $abi in $out"
  fi
done
