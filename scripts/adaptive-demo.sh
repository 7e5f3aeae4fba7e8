#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Adaptive latency, recorded and drawn: velmora-relay on the host engine's
# real-time engine, one velmora-play client whose writes come late at random
# (--jitter-ms) with --adaptive and --decay and short decay times, and xruns
# injected into its output stream through the engine's control socket at fixed
# moments (the host engine has no device of its own that would miss a
# deadline). velmora-play records the ring statistics as CSV, and
# plot-ring-stats.sh turns them into docs/adaptive.png.
#
# Usage: scripts/adaptive-demo.sh [OUT.png]
# Environment: VELMORA_BUILD_DIR (default build/plain, configured and built
# with the plain preset), JITTER_MS (default 60: about once a second one write
# is up to that late).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
png=${1:-docs/adaptive.png}
jitter_ms=${JITTER_MS:-60}
build=${VELMORA_BUILD_DIR:-build/plain}

# Seconds after the client started at which xruns are injected. With a quiet
# time of 3 s and a window of 2 s: three growths, decay steps 3 s apart, one
# xrun right after a decay step (floor and backoff), one growth later that
# decays back to the floor only after 6 s.
xrun_times=(4 5 6 16 19)
play_seconds=30
quiet_ms=3000
window_ms=2000

for tool in gnuplot socat; do
  command -v "$tool" >/dev/null || { echo "$0: $tool not found (run scripts/setup.sh)" >&2; exit 1; }
done
if [ "$build" = build/plain ]; then
  cmake --preset plain >/dev/null
fi
cmake --build "$build" --target velmora-relay velmora-play -j "$(nproc)" >/dev/null

out="$top/out/adaptive-demo"
rm -rf "$out"
mkdir -p "$out" "$(dirname "$png")"
sock="$out/relay.sock"
control="$out/engine.sock"
csv="$out/ring-stats.csv"
plotted="$out/ring-stats-playing.csv"
marks="$out/xruns.txt"

ctl() { echo "$1" | socat -t 5 - "UNIX-CONNECT:$control"; }

AAUDIO_HOST_CONTROL="$control" "$build/relay/velmora-relay" --socket "$sock" --log 2>"$out/relay.log" &
relay=$!
play=
cleanup() {
  [ -z "$play" ] || kill "$play" 2>/dev/null || true
  kill "$relay" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 1 200); do
  [ -S "$sock" ] && [ -S "$control" ] && break
  sleep 0.05
done

now() { date +%s.%N; }
# The CSV's clock starts when velmora-play has connected, a few ms after this.
# --latency=safe: the relay's 12 ms buffer and its target as the fill goal,
# which the plot and its description in the README show.
start=$(now)
"$build/client/tools/velmora-play" --socket "$sock" --tone --seconds "$play_seconds" --id 1 --quiet --latency=safe \
  --adaptive --decay --decay-quiet-ms "$quiet_ms" --decay-window-ms "$window_ms" \
  --jitter-ms "$jitter_ms" --stats-csv "$csv" &
play=$!

# The client's output stream, once the relay has opened it.
stream=
for _ in $(seq 1 200); do
  stream=$(ctl streams | awk '$2 == "output" && $3 == "started" { print $1; exit }')
  [ -n "$stream" ] && break
  sleep 0.05
done
[ -n "$stream" ] || { echo "$0: the relay opened no output stream; see $out/relay.log" >&2; exit 1; }

: >"$marks"
for t in "${xrun_times[@]}"; do
  sleep "$(awk -v s="$start" -v t="$t" -v n="$(now)" 'BEGIN { d = s + t - n; printf "%.3f", (d > 0 ? d : 0) }')"
  ctl "xrun $stream 1" >/dev/null
  awk -v s="$start" -v n="$(now)" 'BEGIN { printf "%.3f\n", n - s }' >>"$marks"
done

wait "$play"
play=
kill -TERM "$relay"
wait "$relay" || true
trap - EXIT

# Only while the tone plays: once it has ended, velmora-play drains the ring
# and every callback is an underrun, which says nothing about the jitter.
awk -F, -v end="$play_seconds" 'NR == 1 || $1 <= end - 0.5' "$csv" >"$plotted"
scripts/plot-ring-stats.sh "$plotted" "$png" \
  "velmora-play --jitter-ms $jitter_ms --adaptive --decay (quiet ${quiet_ms} ms, window ${window_ms} ms), real-time host engine" \
  "$marks" "xrun injected" >/dev/null

echo "adaptive lines of the relay log ($out/relay.log):"
grep -E 'VL-Relay: \[1\] (open|grow|decay|decay floor|gone)' "$out/relay.log" | sed 's/^/  /'
echo "ring grow lines: $(grep -c 'VL-Relay: \[1\] ring grow' "$out/relay.log" || true)"
echo "statistics: $csv"
echo "plot: $png"
