#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A guest PipeWire on the relay: libpipewire-module-velmora's sink node
# against PipeWire's ALSA sink node on the plugin (api.alsa.path =
# velmora_raw), the same host engine, unmodified pw-cat; every row on two
# CPUs while `stress-ng --cpu 2` (one busy worker per CPU, started and ended
# by this script by its pid) runs on them.
#
#   bash scripts/guest-pw-bench.sh [seconds per row (60)] [CPUs (the last two)] [quanta (128,256,512,1024)]
#
# 1. Soak: the module's sink driving the graph at quanta 128 and 256, pw-cat
#    at SCHED_FIFO 20 (so that a cycle the client misses under the load
#    does not hide what the sink does), then the same with the ALSA node.
# 2. Side by side: both paths at every quantum given, pw-cat as users run
#    it (normal priority).
# Per row (benchmarks/guest-pipewire): glitches after the file's first
# second and the frames they lost, the relay's device xruns, pw-cat's
# queue -> presentation latency, the daemon's CPU per audio second and its
# wake-ups per second.
# BUILD_DIR (default build/plain) is configured and built first when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/plain}
seconds=${1:-60}
n=$(nproc)
cpus=${2:-$((n - 2)),$((n - 1))}
quanta=${3:-128,256,512,1024}

command -v stress-ng >/dev/null || { echo "$0: stress-ng not found (scripts/setup.sh)" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" guest_pw_compare_bench >/dev/null
bench="$build/benchmarks/guest-pipewire/guest_pw_compare_bench"

load_pid=
cleanup() {
  if [ -n "$load_pid" ]; then kill "$load_pid" 2>/dev/null || true; wait "$load_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

echo "machine: $n CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
stress-ng --cpu 2 --taskset "$cpus" --quiet &
load_pid=$!
echo "== soak: the module driving, pw-cat at SCHED_FIFO 20, CPUs $cpus with stress-ng --cpu 2 on them, ${seconds} s a row"
taskset -c "$cpus" "$bench" --seconds "$seconds" --paths module,alsa-node --quanta 128,256 --client-rt
echo "== side by side, the same load, ${seconds} s a row"
taskset -c "$cpus" "$bench" --seconds "$seconds" --paths alsa-node,module --quanta "$quanta"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
