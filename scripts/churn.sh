#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The long churn run: connect/play/disconnect cycles against the real relay
# (in-process clients, velmora-play/velmora-rec children killed with SIGKILL,
# microphone on, output and capture stream errors injected), then descriptors,
# mappings and threads compared with the baseline and the RSS growth checked.
#
#   scripts/churn.sh [cycles] [build-dir]     (default: 10000 build/plain)
#
# A build without sanitizers is the one whose RSS figure means something; the
# test binary prints its figures on a "churn:" line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cycles=${1:-10000}
dir=${2:-build/plain}
[ -f "$dir/CMakeCache.txt" ] || cmake --preset plain >/dev/null
cmake --build "$dir" --target relay_process_churn_test velmora-relay velmora-play velmora-rec
VELMORA_CHURN_CYCLES=$cycles "$dir/tests/relay-process/relay_process_churn_test"
