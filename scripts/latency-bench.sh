#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Write -> presentation latency of the relay against PulseAudio with
# module-quillon-sink and against the floor, on the same host engine; then
# the relay's defaults for 60 s on two CPUs with a load generator on them.
#
#   bash scripts/latency-bench.sh [seconds per row (20)] [loaded seconds (60)] [CPUs (the last two)]
#
# 1. Every row of latency_bench on the two CPUs without load, one after the
#    other: the real paplay and pacat on PulseAudio (no attributes and
#    --latency-msec 1, 2, 5, 10; pulse-best the lowest clean of them), two
#    pa_simple clients, the relay at velmora-play's default and at
#    --latency=safe, the floor.
# 2. The relay's default row again on the same CPUs while `stress-ng --cpu 2`
#    (one busy worker per CPU) runs there, started and ended by this script.
# 3. The relay's default row and the floor once more with a SCHED_IDLE busy
#    loop on each of the two CPUs (started and ended by this script): they
#    take no time from any other thread but keep the CPUs out of their idle
#    state. On a virtual machine an idle virtual CPU goes back to the host and
#    wakes late, which makes even the floor miss callbacks on a quiet machine.
# Draws docs/latency.png (the distributions of step 1) and
# docs/latency-loaded.png (step 2: latency and device buffer against time).
# BUILD_DIR (default build/plain) is configured and built first when needed;
# with LATENCY_BENCH_DATA=DIR the rows' files (latencies, timelines, ring
# statistics) are kept in DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/plain}
seconds=${1:-20}
loaded_seconds=${2:-60}
n=$(nproc)
cpus=${3:-$((n - 2)),$((n - 1))}

command -v stress-ng >/dev/null || { echo "$0: stress-ng not found (scripts/setup.sh)" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "$0: gnuplot not found (scripts/setup.sh)" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" latency_bench relay_scale_bench velmora-relay module-quillon-sink >/dev/null

keep=${LATENCY_BENCH_DATA:-}
if [ -n "$keep" ]; then mkdir -p "$keep"; data=$keep; else data=$(mktemp -d /tmp/latency-bench-XXXXXX); fi
load_pid=
spin_pids=()
cleanup() {
  if [ -n "$load_pid" ]; then kill "$load_pid" 2>/dev/null || true; wait "$load_pid" 2>/dev/null || true; fi
  for p in "${spin_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "$keep" ] || rm -rf "$data"
}
trap cleanup EXIT
bench="$build/benchmarks/latency/latency_bench"

echo "machine: $n CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== every row on CPUs $cpus, no load of ours, ${seconds} s each"
mkdir -p "$data/quiet" "$data/loaded" "$data/awake"
taskset -c "$cpus" "$bench" --seconds "$seconds" --out "$data/quiet"

echo
echo "== relay-low on CPUs $cpus with stress-ng --cpu 2 there, ${loaded_seconds} s"
taskset -c "$cpus" stress-ng --cpu 2 --timeout "$((loaded_seconds + 30))s" --quiet &
load_pid=$!
sleep 1
taskset -c "$cpus" "$bench" --seconds "$loaded_seconds" --rows relay-low --out "$data/loaded"
kill "$load_pid" 2>/dev/null || true
wait "$load_pid" 2>/dev/null || true
load_pid=
stats="$data/loaded/relay-low.stats.csv"
awk -F, -v t="$loaded_seconds" 'NR > 1 { last = $0; if (!a && $1 >= 15) { a = 1; u = $5; x = $6 } }
  END { split(last, f, ","); printf "loaded: after the first 15 s: %d ring underruns, %d xruns; device buffer %.0f ms, fill goal %.0f ms at the end\n", f[5] - u, f[6] - x, f[2], f[4] }' "$stats"

echo
echo "== relay-low and floor on CPUs $cpus kept out of idle (a SCHED_IDLE busy loop on each), ${loaded_seconds} s each"
IFS=, read -r -a cpu_list <<<"$cpus"
for c in "${cpu_list[@]}"; do
  taskset -c "$c" chrt -i 0 bash -c 'while :; do :; done' &
  spin_pids+=($!)
done
taskset -c "$cpus" "$bench" --seconds "$loaded_seconds" --rows relay-low,floor --out "$data/awake"
for p in "${spin_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
spin_pids=()

mkdir -p docs
gnuplot <<GP
set terminal pngcairo size 900,520 font ",11" noenhanced
set output "docs/latency.png"
set title "Write -> presentation latency, ${seconds} s of impulses each (host AAudio engine, CPUs ${cpus})"
set xlabel "latency (ms)"
set ylabel "fraction of impulses at or below"
set key bottom right
set grid
set yrange [0:1]
set logscale x
plot "$data/quiet/floor.txt" using 1:(1.0) smooth cnormal with lines lw 2 title "floor (2 bursts of device buffer)", \
     "$data/quiet/relay-low.txt" using 1:(1.0) smooth cnormal with lines lw 2 title "relay, velmora-play default", \
     "$data/quiet/relay-safe.txt" using 1:(1.0) smooth cnormal with lines lw 2 title "relay, --latency=safe", \
     "$data/quiet/pulse-best.txt" using 1:(1.0) smooth cnormal with lines lw 2 title "PulseAudio's best (the lowest clean paplay/pacat row)", \
     "$data/quiet/paplay.txt" using 1:(1.0) smooth cnormal with lines lw 2 title "paplay, no attributes"
GP
gnuplot <<GP
set terminal pngcairo size 900,520 font ",11" noenhanced
set output "docs/latency-loaded.png"
set title "velmora-play default on CPUs ${cpus} with stress-ng --cpu 2 there, ${loaded_seconds} s"
set xlabel "time (s)"
set ylabel "ms"
set y2label "count since the start"
set y2tics
set ytics nomirror
set key below horizontal
set grid
set datafile separator ","
# Room above the counts and below the buffer lines, so that no line lies on a border.
stats "$stats" skip 1 using 5:6 nooutput
set y2range [0:(STATS_max_x > STATS_max_y ? STATS_max_x : STATS_max_y) + 1]
set yrange [0:*]
plot "$data/loaded/relay-low.timeline.csv" skip 1 using 1:2 with points pt 7 ps 0.4 title "write -> presentation latency", \
     "$stats" skip 1 using 1:2 with steps lw 2 title "device buffer", \
     "$stats" skip 1 using 1:4 with steps lw 2 title "ring fill goal", \
     "$stats" skip 1 using 1:5 axes x1y2 with steps lw 1.5 dt 2 title "ring underruns", \
     "$stats" skip 1 using 1:6 axes x1y2 with steps lw 1.5 lc rgb "red" title "xruns"
GP
echo "plots: docs/latency.png docs/latency-loaded.png"
