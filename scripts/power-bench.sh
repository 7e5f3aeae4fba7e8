#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CPU time and wake-ups per second of audio of a player that asks for a deep
# device buffer (served in power saving mode) against the low-latency
# default, each through its own velmora-relay on the host engine.
#
#   bash scripts/power-bench.sh [seconds per run (10)] [runs (3)] [CPUs (the last two)] [wish ms (200)]
#
# BUILD_DIR (default build/plain) is configured and built first when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/plain}
seconds=${1:-10}
runs=${2:-3}
n=$(nproc)
cpus=${3:-$((n - 2)),$((n - 1))}
wish=${4:-200}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset plain >/dev/null
fi
cmake --build "$build" --target power_bench >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $n CPUs; pinned to $cpus"
taskset -c "$cpus" "$build/benchmarks/power/power_bench" --seconds "$seconds" --runs "$runs" --wish-ms "$wish"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
