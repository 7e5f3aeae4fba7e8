#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: builds the relay and the client tools, starts velmora-relay on
# the host AAudio engine writing what it plays to WAV files, plays a few
# seconds of a 440 Hz tone through it with velmora-play, stops the relay and
# says where the WAV is.
# Usage: scripts/demo.sh [seconds] [frequency]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-3}
freq=${2:-440}

cmake --preset plain >/dev/null
cmake --build --preset plain --target velmora-relay velmora-play -j "$(nproc)" >/dev/null

out="$top/out/demo"
rm -rf "$out"
mkdir -p "$out"
sock="$out/relay.sock"

AAUDIO_HOST_OUTPUT_DIR="$out" build/plain/relay/velmora-relay --socket "$sock" --log 2>"$out/relay.log" &
relay=$!
trap 'kill "$relay" 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  [ -S "$sock" ] && break
  sleep 0.05
done

build/plain/client/tools/velmora-play --socket "$sock" --tone --freq "$freq" --seconds "$seconds" --id 1 --quiet
# Let the relay see the client go (its stream is closed and the WAV complete).
for _ in $(seq 1 200); do
  grep -q '\] gone (' "$out/relay.log" && break
  sleep 0.05
done
kill -TERM "$relay"
wait "$relay" || true
trap - EXIT

wav="$out/output-1.wav"
echo
echo "relay log: $out/relay.log"
grep -E 'VL-Relay: ' "$out/relay.log" | sed 's/^/  /'
echo
echo "played into: $wav"
soxi "$wav" 2>/dev/null | sed -n '/Channels/,/Sample Encoding/p' | sed 's/^/  /'
# The first half second may hold the silence before the client's first frames.
sox "$wav" -n remix 1 trim 0.5 stat 2>&1 | grep -E 'Rough|Maximum amplitude|RMS +amplitude' | sed 's/^/  /'
