#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz (clang 14, ASan+UBSan, the relay
# core compiled with -fsanitize=fuzzer-no-link) and runs each of them.
#
#   scripts/fuzz.sh --short        60 s per target (what scripts/test.sh runs in the asan configuration)
#   scripts/fuzz.sh --time 600     600 s per target (the long run)
#   scripts/fuzz.sh --build-only
#
# Each target starts from the seed corpus in tests/fuzz/corpus/<target> and
# grows a working corpus in build/fuzz/corpus/<target> (kept between runs, not
# committed). A crash leaves its input as build/fuzz/crash-* and fails the run.
# The last lines of each run (executions, coverage) go to build/fuzz/<target>.log.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=60
build_only=0
case "${1:-}" in
  --short|"") seconds=60 ;;
  --time) seconds=${2:?--time needs seconds} ;;
  --build-only) build_only=1 ;;
  *) echo "usage: scripts/fuzz.sh [--short | --time <seconds> | --build-only]" >&2; exit 2 ;;
esac

dir=build/fuzz
targets=(client_protocol settings_parse)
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
status=0
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  echo "=== fuzz_$t: $seconds s"
  # Seeds are read but never written: new inputs go to the working corpus.
  "$dir/tests/fuzz/fuzz_$t" "$dir/corpus/$t" "tests/fuzz/corpus/$t" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$dir/" >"$dir/$t.log" 2>&1
  rc=$?
  grep -E '^#[0-9]+.*(DONE|INITED)|stat::number_of_executed_units|stat::peak_rss_mb' "$dir/$t.log" | tail -n 4
  if [ "$rc" -ne 0 ]; then
    echo "fuzz_$t FAILED (exit $rc), see $dir/$t.log"; tail -n 40 "$dir/$t.log"; status=1
  fi
done
exit $status
