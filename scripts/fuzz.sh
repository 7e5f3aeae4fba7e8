#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets in build/fuzz (clang 14, ASan+UBSan, the relay
# core compiled with -fsanitize=fuzzer-no-link) and runs each of them.
#
#   scripts/fuzz.sh --short                 60 s per target (what scripts/test.sh runs in the asan configuration)
#   scripts/fuzz.sh --time 600              600 s per target (the long run)
#   scripts/fuzz.sh --time 600 --workers 8  the same with 8 fuzzing processes per target
#   scripts/fuzz.sh --target client_protocol ...   one target only
#   scripts/fuzz.sh --build-only
#
# Each target starts from the seed corpus in tests/fuzz/corpus/<target> and
# grows a working corpus in build/fuzz/corpus/<target> (kept between runs, not
# committed), shared by all workers. A crash leaves its input as
# build/fuzz/crash-* and fails the run. The last lines of each run
# (executions, coverage) go to build/fuzz/<target>.log, with several workers
# to build/fuzz/<target>.jobs/fuzz-<n>.log; the script prints the executions
# per second of each worker and the total.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=60
build_only=0
workers=1
targets=(client_protocol settings_parse)
usage() {
  echo "usage: scripts/fuzz.sh [--short | --time <seconds> | --build-only] [--workers <n>] [--target <name>]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --short) seconds=60 ;;
    --time) seconds=${2:-}; shift ;;
    --build-only) build_only=1 ;;
    --workers) workers=${2:-}; shift ;;
    --target) targets=("${2:-}"); shift ;;
    *) usage ;;
  esac
  shift
done
[[ "$seconds" =~ ^[0-9]+$ ]] || usage
[[ "$workers" =~ ^[1-9][0-9]*$ ]] || usage

dir=build/fuzz
for t in "${targets[@]}"; do [ -f "tests/fuzz/${t}_fuzz.cpp" ] || usage; done
if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DVELMORA_SANITIZE=address -DVELMORA_FUZZ=ON \
    -DVELMORA_BUILD_BENCHMARKS=OFF -DVELMORA_BUILD_PULSEAUDIO_MODULE=OFF >"$dir.configure.log" 2>&1; then
  cat "$dir.configure.log"; exit 1
fi
if ! cmake --build "$dir" --target "${targets[@]/#/fuzz_}"; then
  exit 1
fi
[ "$build_only" -eq 0 ] || exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# -close_fd_mask=3: the relay's own output is not what we look at, and
# writing it costs more than many inputs (sanitizer reports still come out).
common=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=3
        -artifact_prefix="$top/$dir/")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  bin="$top/$dir/tests/fuzz/fuzz_$t"
  # Seeds are read but never written: new inputs go to the working corpus.
  corpora=("$top/$dir/corpus/$t" "$top/tests/fuzz/corpus/$t")
  if [ "$workers" -eq 1 ]; then
    echo "=== fuzz_$t: $seconds s"
    "$bin" "${corpora[@]}" "${common[@]}" >"$dir/$t.log" 2>&1
    rc=$?
    logs=("$dir/$t.log")
  else
    echo "=== fuzz_$t: $seconds s, $workers workers"
    jobs_dir="$dir/$t.jobs"
    rm -rf "$jobs_dir"; mkdir -p "$jobs_dir"
    # libFuzzer writes each worker's output to fuzz-<n>.log in its directory.
    (cd "$jobs_dir" && "$bin" "${corpora[@]}" "${common[@]}" -jobs="$workers" -workers="$workers" >"run.log" 2>&1)
    rc=$?
    logs=("$jobs_dir"/fuzz-*.log)
  fi
  grep -hE '^#[0-9]+.*(DONE|INITED)|stat::number_of_executed_units|stat::peak_rss_mb' "${logs[0]}" | tail -n 4
  awk '/stat::number_of_executed_units/ {units += $2; n++}
       /stat::average_exec_per_sec/ {rate += $2}
       END {if (n) printf "fuzz: %d worker(s), %.0f executions per second per worker, %d executions in all\n", n, rate / n, units}' \
      "${logs[@]}"
  if [ "$rc" -ne 0 ] || grep -qlE 'ERROR: (libFuzzer|AddressSanitizer|UndefinedBehaviorSanitizer)|SUMMARY: ' "${logs[@]}"; then
    echo "fuzz_$t FAILED (exit $rc), see ${logs[*]}"; tail -n 40 "${logs[@]}"; status=1
  fi
done
exit $status
