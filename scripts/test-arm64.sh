#!/usr/bin/env bash
# arm64 Linux: cross-builds the relay, the host engine, the client tools and
# their tests with Debian's aarch64 cross toolchain into build/arm64 (plain
# RelWithDebInfo; no PulseAudio module, no benchmarks) and runs, under
# qemu-aarch64, the relay's in-process tests (tests/relay), the host engine's
# tests (tests/aaudio-host) and the API check's tests (tests/aaudio-api).
#
# Tests that start a program of ours as a child (the relay's process-level
# tests, the host engine's aaudio-tone tests) need the kernel to run arm64
# programs itself, through a binfmt_misc entry for qemu-aarch64: qemu-user
# emulates the test binary, but a child it execs goes to the kernel. They run
# only where that works and are listed as skipped otherwise.
#
# Usage: scripts/test-arm64.sh   (as root it first runs scripts/setup-arm64.sh)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bdir=build/arm64
jobs=$(nproc)
started=$(date +%s)
phase_start=$started

phase_done() {
  local now
  now=$(date +%s)
  echo "=== arm64: $1 took $((now - phase_start)) s"
  phase_start=$now
}

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup-arm64.sh || exit 1
  phase_done "setup"
fi
for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
  command -v "$tool" >/dev/null || { echo "test-arm64.sh: $tool missing (run scripts/setup-arm64.sh as root)" >&2; exit 1; }
done

echo "=== arm64: configure and build ($bdir)"
mkdir -p "$bdir"
if ! cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/aarch64-linux-gnu.cmake" \
       -DVELMORA_BUILD_PULSEAUDIO_MODULE=OFF -DVELMORA_BUILD_BENCHMARKS=OFF \
       >"$bdir/configure.log" 2>&1; then
  cat "$bdir/configure.log"; exit 1
fi
cmake --build "$bdir" -j "$jobs" || exit 1
phase_done "build"

# Can the kernel run an arm64 program directly (binfmt_misc)?
probe=$bdir/tests/relay/relay_ring_test
[ -x "$probe" ] || { echo "test-arm64.sh: $probe was not built" >&2; exit 1; }
if "$probe" --gtest_list_tests >/dev/null 2>&1; then
  children=yes
else
  children=no
fi

# Host engine tests that start aaudio-tone as a child.
spawning_host_tests='^(WavOutput|ControlSocket)\.'

host_exclude=
[ "$children" = yes ] || host_exclude=$spawning_host_tests

# suite directory, then the tests to leave out (a ctest -E pattern)
suites=("tests/relay" "tests/aaudio-host $host_exclude" "tests/aaudio-api")
[ "$children" = no ] || suites+=("tests/relay-process")

total_pass=0
total_fail=0
failed_suites=()
for entry in "${suites[@]}"; do
  read -r dir exclude <<<"$entry"
  [ -d "$bdir/$dir" ] || continue
  echo "=== arm64: $dir under qemu-aarch64"
  log="$bdir/$(echo "$dir" | tr / -).ctest.log"
  args=(--test-dir "$bdir/$dir" -j "$jobs" --output-on-failure --timeout 600 --no-tests=error)
  [ -n "$exclude" ] && args+=(-E "$exclude")
  ctest "${args[@]}" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n1)
  out_of=$(echo "$summary" | grep -Eo 'out of [0-9]+' | grep -Eo '[0-9]+' || echo 0)
  failed=$(echo "$summary" | grep -Eo '[0-9]+ tests failed' | grep -Eo '^[0-9]+' || echo 0)
  total_pass=$((total_pass + ${out_of:-0} - ${failed:-0}))
  total_fail=$((total_fail + ${failed:-0}))
  if [ "$rc" -ne 0 ]; then
    failed_suites+=("$dir")
    [ "${failed:-0}" -gt 0 ] || total_fail=$((total_fail + 1))
  fi
done
phase_done "tests"

echo
if [ "$children" = no ]; then
  echo "skipped, no binfmt_misc entry for arm64 programs: tests/relay-process, $spawning_host_tests in tests/aaudio-host"
fi
[ ${#failed_suites[@]} -eq 0 ] || echo "failed: ${failed_suites[*]}"
echo "arm64 build and tests took $(( $(date +%s) - started )) s"
echo "arm64: $total_pass passed, $total_fail failed"
[ ${#failed_suites[@]} -eq 0 ]
