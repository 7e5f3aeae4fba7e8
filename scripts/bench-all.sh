#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the microbenchmarks (Google Benchmark programs) and prints one table:
# relay playback callback against its floor, capture fan-out and FIFO
# resampling, the sink module's render round trip; then the daemon CPU
# comparison of the sink module against module-null-sink, and a short run of
# the guest PulseAudio comparison (scripts/guest-pa-bench.sh runs it whole).
#
#   bash scripts/bench-all.sh
#
# BUILD_DIR (default build/plain) is configured and built first when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/plain}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

benches=(relay/relay_playback_bench relay-mic/relay_mic_bench pulseaudio-module/quillon_sink_round_trip_bench)
targets=()
for b in "${benches[@]}" pulseaudio-module/quillon_sink_cpu_bench guest-pulseaudio/guest_pa_compare_bench; do targets+=("$(basename "$b")"); done
ninja -C "$build" "${targets[@]}" >/dev/null 2>&1 || ninja -C "$build" "${targets[@]}" | tail -20

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
printf '%-34s %-58s %14s %14s %8s\n' program benchmark real cpu unit
for b in "${benches[@]}"; do
  exe="$build/benchmarks/$b"
  if [ ! -x "$exe" ]; then printf '%-34s (not built)\n' "$(basename "$b")"; continue; fi
  # Console rows after the "Benchmark Time CPU" header: name time unit cpu
  # unit iterations [counters]; other lines after the table (a program's own
  # summary, e.g. a ratio) are kept. Colour codes are dropped.
  { "$exe" --benchmark_color=false 2>/dev/null || echo "(exited with $?)"; } | awk -v prog="$(basename "$b")" '
    { gsub(/\033\[[0-9;]*m/, "") }
    /^Benchmark +Time/ { table = 1; next }
    table && NF >= 5 && $3 ~ /^(ns|us|ms|s)$/ { printf "%-34s %-58s %14s %14s %8s\n", prog, $1, $2, $4, $3; next }
    table && NF && !/^-+$/ { printf "%-34s   %s\n", prog, $0 }'
done
echo
exe="$build/benchmarks/pulseaudio-module/quillon_sink_cpu_bench"
if [ -x "$exe" ]; then
  # 16 ms: both sinks render every 4 ms burst there (the same wake-up rate);
  # at normal priority, then at PulseAudio's own scheduling defaults.
  echo "quillon_sink_cpu_bench (daemon CPU per second of audio, module-quillon-sink against module-null-sink, 16 ms):"
  "$exe" 5 2 16
  "$exe" 5 2 16 --realtime
fi
exe="$build/benchmarks/guest-pulseaudio/guest_pa_compare_bench"
if [ -x "$exe" ]; then
  echo
  echo "guest_pa_compare_bench (module-alsa-sink on the ALSA plugin against module-velmora-sink, 5 s a row):"
  "$exe" --seconds 5
fi
