#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What of scripts/build-android.sh runs without an NDK: the commands of a dry
# run (all three ABIs, 16 KiB pages for executables, shared objects and
# modules, per-ABI PulseAudio directories, refused ABIs and API levels) and
# the 16 KiB alignment check on ELF files the host's compiler linked, read by
# the host's llvm-readelf standing in for the NDK's.
#
#   build_android_script_test.sh <build-android.sh> <c compiler> <llvm-readelf>
set -uo pipefail
script=$1 cc=$2 host_readelf=$3
work=$(mktemp -d /tmp/velmora-android-script.XXXXXX)
trap 'rm -rf "$work"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

ndk=$work/ndk
mkdir -p "$ndk/build/cmake" "$ndk/toolchains/llvm/prebuilt/linux-x86_64/bin"
touch "$ndk/build/cmake/android.toolchain.cmake"
ln -s "$host_readelf" "$ndk/toolchains/llvm/prebuilt/linux-x86_64/bin/llvm-readelf"

# A dry run of the default: every ABI configured and built, every kind of
# link with the 16 KiB page size.
out=$(bash "$script" --dry-run "$ndk" 2>&1) || fail "dry run exited with $?: $out"
for abi in arm64-v8a armeabi-v7a x86_64; do
  configure=$(grep -E "^cmake -S .* -DANDROID_ABI=$abi " <<<"$out")
  [ -n "$configure" ] || { fail "no configure step for $abi"; continue; }
  for flag in CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS CMAKE_MODULE_LINKER_FLAGS; do
    grep -q -- "-D$flag=-Wl\\\\,-z\\\\,max-page-size=16384" <<<"$configure" || fail "$abi: no 16 KiB $flag"
  done
  grep -q -- "-DANDROID_SUPPORT_FLEXIBLE_PAGE_SIZES=ON" <<<"$configure" || fail "$abi: no flexible page sizes"
  grep -q -- "-DANDROID_PLATFORM=android-28" <<<"$configure" || fail "$abi: not API 28"
  grep -qE "^cmake --build .*/build/android-$abi --target velmora-relay" <<<"$out" || fail "no build step for $abi"
done
[ ! -e "$work/build" ] || fail "the dry run wrote files"

# The module's directories name each ABI's own build.
out=$(PULSEAUDIO_SOURCE_DIR=/pa PULSEAUDIO_ANDROID_LIBRARY_DIR=/pa/@ABI@/lib PULSEAUDIO_ANDROID_INCLUDE_DIR=/pa/@ABI@/include \
      bash "$script" --dry-run "$ndk" all 30 2>&1) || fail "dry run with the module exited with $?: $out"
for abi in arm64-v8a armeabi-v7a x86_64; do
  grep -qE -- "-DANDROID_ABI=$abi .*-DPULSEAUDIO_ANDROID_LIBRARY_DIR=/pa/$abi/lib -DPULSEAUDIO_ANDROID_INCLUDE_DIR=/pa/$abi/include" \
    <<<"$out" || fail "$abi: PulseAudio directories not made for the ABI"
  grep -qE -- "--build .*android-$abi .*module-quillon-sink" <<<"$out" || fail "$abi: module not built"
done

# Refusals: exit 2 with a message.
for args in "x86" "arm64-v8a 27" "arm64-v8a twenty"; do
  # shellcheck disable=SC2086
  if out=$(bash "$script" --dry-run "$ndk" $args 2>&1); then
    fail "'$args' was accepted"
  elif ! grep -q '^build-android.sh: ' <<<"$out"; then
    fail "'$args' refused without a message: $out"
  fi
done

# The alignment check: 4 KiB pages refused, 16 KiB accepted, shared objects and executables alike.
echo 'int f(void) { return 1; }' >"$work/f.c"
echo 'int main(void) { return 0; }' >"$work/m.c"
for pages in 4096 16384; do
  mkdir -p "$work/p$pages"
  "$cc" -shared -fPIC -Wl,-z,max-page-size=$pages -Wl,-z,common-page-size=$pages -o "$work/p$pages/libf.so" "$work/f.c" ||
    fail "linking with $pages-byte pages"
  "$cc" -Wl,-z,max-page-size=$pages -Wl,-z,common-page-size=$pages -o "$work/p$pages/m" "$work/m.c" ||
    fail "linking with $pages-byte pages"
done
bash "$script" --check-pages "$ndk" "$work/p16384" >/dev/null 2>&1 || fail "16 KiB alignment refused"
out=$(bash "$script" --check-pages "$ndk" "$work/p4096" 2>&1) && fail "4 KiB alignment accepted"
for f in libf.so m; do
  grep -q "p4096/$f has a LOAD segment aligned to 0x1000" <<<"$out" || fail "$f not named: $out"
done

[ "$fails" -eq 0 ] && echo "build-android.sh: all checks passed"
[ "$fails" -eq 0 ]
