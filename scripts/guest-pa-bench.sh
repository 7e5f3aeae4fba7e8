#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A guest PulseAudio on module-alsa-sink over the ALSA plugin (device=velmora)
# against module-velmora-sink, on the same host engine: write -> presentation
# latency of paplay without attributes and pacat --latency-msec 5/10/20,
# ring underruns, daemon CPU per audio second, wake-ups per second; then the
# relay killed and started again under paplay.
#
#   bash scripts/guest-pa-bench.sh [seconds per row (20)] [loaded seconds (60)] [CPUs (the last two)]
#
# 1. Every row on the two CPUs, no load of ours.
# 2. Every row again while `stress-ng --cpu 2` (one busy worker per CPU)
#    runs on the same two CPUs, started and ended by this script; then the
#    relay-restart case, still loaded.
# BUILD_DIR (default build/plain) is configured and built first when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/plain}
seconds=${1:-20}
loaded_seconds=${2:-60}
n=$(nproc)
cpus=${3:-$((n - 2)),$((n - 1))}

command -v stress-ng >/dev/null || { echo "$0: stress-ng not found (scripts/setup.sh)" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" guest_pa_compare_bench >/dev/null
bench="$build/benchmarks/guest-pulseaudio/guest_pa_compare_bench"

load_pid=
cleanup() {
  if [ -n "$load_pid" ]; then kill "$load_pid" 2>/dev/null || true; wait "$load_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

echo "machine: $n CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== CPUs $cpus, no load of ours, ${seconds} s a row"
taskset -c "$cpus" "$bench" --seconds "$seconds"
echo "== CPUs $cpus with stress-ng --cpu 2 on them, ${loaded_seconds} s a row"
stress-ng --cpu 2 --taskset "$cpus" --quiet &
load_pid=$!
taskset -c "$cpus" "$bench" --seconds "$loaded_seconds" --restart
