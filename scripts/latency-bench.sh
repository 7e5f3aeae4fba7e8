#!/usr/bin/env bash
# Write -> presentation latency and CPU of the relay against PulseAudio with
# module-quillon-sink, on the same host engine, in one run; draws the
# latency distributions to docs/latency.png.
#
#   bash scripts/latency-bench.sh [seconds (20)] [PulseAudio tlengths in ms (10,20)]
#
# BUILD_DIR (default build/plain) is configured and built first when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/plain}
seconds=${1:-20}
tlengths=${2:-10,20}

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" latency_bench relay_scale_bench velmora-relay module-quillon-sink >/dev/null

data=$(mktemp -d /tmp/latency-bench-XXXXXX)
trap 'rm -rf "$data"' EXIT
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
"$build/benchmarks/latency/latency_bench" --seconds "$seconds" --pa-tlength-ms "$tlengths" --out "$data"

mkdir -p docs
gnuplot <<GP
set terminal pngcairo size 900,520 font ",11" noenhanced
set output "docs/latency.png"
set title "Write -> presentation latency, ${seconds} s of impulses each (host AAudio engine)"
set xlabel "latency (ms)"
set ylabel "fraction of impulses at or below"
set key bottom right
set grid
set yrange [0:1]
plot $(
  sep=""
  for f in relay-default:"relay, client defaults" relay-low:"relay, bf=192" \
           $(IFS=,; for t in $tlengths; do echo "pulse-${t}ms:PulseAudio_pa_simple_tlength_${t}_ms"; done); do
    name=${f%%:*}; title=${f#*:}; title=${title//_/ }; title=${title//\"/}
    printf '%s"%s" using 1:(1.0) smooth cnormal with lines lw 2 title "%s"' "$sep" "$data/$name.txt" "$title"
    sep=", "
  done)
GP
echo "plot: docs/latency.png"
