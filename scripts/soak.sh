#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The long runs against the real relay, in the ASan+UBSan build by default:
#  - soak: 16 clients for VELMORA_SOAK_SECONDS (600), settings file changed
#    every 30 s, random stalls; every client's frames come out once and in order;
#  - FIFO reader faults: VELMORA_FIFO_CYCLES (100) cycles of a --mic-fifo
#    reader that reads, stalls, dies and comes back.
#
#   scripts/soak.sh [build-dir]     (default build/asan)
# Each prints its figures on a "soak:" or "fifo:" line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
dir=${1:-build/asan}
[ -f "$dir/CMakeCache.txt" ] || cmake --preset asan >/dev/null
cmake --build "$dir" --target relay_process_soak_test velmora-relay
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:exitcode=86}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:exitcode=86}
"$dir/tests/relay-process/relay_process_soak_test" --gtest_also_run_disabled_tests
