#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross build for 64-bit (arm64) or 32-bit (armhf) ARM Linux with Debian's
# cross toolchains into build/<arch> (plain RelWithDebInfo; no PulseAudio
# module, no benchmarks), and its tests under qemu-user:
#
#   in-process     tests/relay, tests/client, tests/aaudio-host (engines),
#                  tests/aaudio-api, tests/velmora-rec, tests/wire-layout
#   process-level  tests/relay-process, aaudio-host's aaudio-tone tests and
#                  the client's velmora-play tests: the real programs as
#                  children, which the tests start through qemu themselves
#                  (tests/support/target_program.h), so no binfmt_misc entry
#                  is needed
#
# Native only: tests/alsa-plugin (Debian's aplay, arecord and pulseaudio load
# the plugin, and they are programs of the build machine), tests/pulseaudio-module
# (Debian's daemon loads the module) and the fuzz targets (clang, native).
#
# Usage: scripts/test-cross.sh arm64|armhf   (as root it first runs scripts/setup-cross.sh)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

arch=${1:-}
case $arch in
  arm64) triple=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  armhf) triple=arm-linux-gnueabihf qemu=qemu-arm ;;
  *) echo "usage: test-cross.sh arm64|armhf" >&2; exit 2 ;;
esac
bdir=build/$arch
jobs=$(nproc)
started=$(date +%s)
phase_start=$started

phase_done() {
  local now
  now=$(date +%s)
  echo "=== $arch: $1 took $((now - phase_start)) s"
  phase_start=$now
}

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup-cross.sh "$arch" || exit 1
  phase_done "setup"
fi
for tool in "$triple-g++" "$qemu"; do
  command -v "$tool" >/dev/null || { echo "test-cross.sh: $tool missing (run scripts/setup-cross.sh $arch as root)" >&2; exit 1; }
done

echo "=== $arch: configure and build ($bdir)"
mkdir -p "$bdir"
if ! cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$triple.cmake" \
       -DVELMORA_BUILD_PULSEAUDIO_MODULE=OFF -DVELMORA_BUILD_BENCHMARKS=OFF \
       >"$bdir/configure.log" 2>&1; then
  cat "$bdir/configure.log"; exit 1
fi
cmake --build "$bdir" -j "$jobs" || exit 1
phase_done "build"

# Tests of the aaudio-host and client suites that start a program of ours.
host_spawning='^(WavOutput|ControlSocket)\.'
client_spawning='^client\.(PlayTool\.|.*PlayArguments)'

# kind, suite directory, then ctest's selection
runs=(
  "in tests/relay"
  "in tests/client -E $client_spawning"
  "in tests/aaudio-host -E $host_spawning"
  "in tests/aaudio-api"
  "in tests/velmora-rec"
  "in tests/wire-layout"
  "process tests/relay-process"
  "process tests/aaudio-host -R $host_spawning"
  "process tests/client -R $client_spawning"
)

declare -A passed=([in]=0 [process]=0)
declare -A failed=([in]=0 [process]=0)
failed_runs=()
for entry in "${runs[@]}"; do
  read -r kind dir select pattern <<<"$entry"
  if [ ! -f "$bdir/$dir/CTestTestfile.cmake" ]; then
    echo "test-cross.sh: $bdir/$dir has no tests" >&2
    failed_runs+=("$dir (missing)"); failed[$kind]=$((failed[$kind] + 1)); continue
  fi
  echo "=== $arch: $dir ${select:-} ${pattern:-} under $qemu"
  log="$bdir/$(echo "$dir" | tr / -).$kind.ctest.log"
  args=(--test-dir "$bdir/$dir" -j "$jobs" --output-on-failure --timeout 600 --no-tests=error)
  [ -n "${select:-}" ] && args+=("$select" "$pattern")
  ctest "${args[@]}" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n1)
  out_of=$(echo "$summary" | grep -Eo 'out of [0-9]+' | grep -Eo '[0-9]+' || echo 0)
  nfail=$(echo "$summary" | grep -Eo '[0-9]+ tests failed' | grep -Eo '^[0-9]+' || echo 0)
  passed[$kind]=$((passed[$kind] + ${out_of:-0} - ${nfail:-0}))
  failed[$kind]=$((failed[$kind] + ${nfail:-0}))
  if [ "$rc" -ne 0 ]; then
    failed_runs+=("$dir ${select:-} ${pattern:-}")
    [ "${nfail:-0}" -gt 0 ] || failed[$kind]=$((failed[$kind] + 1))
  fi
done
phase_done "tests"

echo
[ ${#failed_runs[@]} -eq 0 ] || echo "failed: ${failed_runs[*]}"
echo "$arch build and tests took $(( $(date +%s) - started )) s"
echo "$arch: in-process ${passed[in]} passed, ${failed[in]} failed;" \
     "process-level ${passed[process]} passed, ${failed[process]} failed (under $qemu)"
echo "$arch: $((passed[in] + passed[process])) passed, $((failed[in] + failed[process])) failed"
[ ${#failed_runs[@]} -eq 0 ]
