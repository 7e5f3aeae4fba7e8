#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the layering check on copies of relay/src, each with one fault put in,
# and requires it to fail and to name the fault.
# Usage: check_sees_each_fault.sh CHECK_SCRIPT SOURCE_TOP
set -uo pipefail
check=$1
top=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/relay"
  cp -r "$top/relay/src" "$top/relay/ARCHITECTURE.md" "$work/tree/relay/"
}

failures=0
# name | what to do to the copy | text the report must contain
cases=(
  "upward include|echo '#include \"daemon/supervisor.h\"' >>relay/src/core/clock.cpp|relay/src/core/clock.cpp:"
  "upward include from a header|echo '#include \"output/output_stream.h\"' >>relay/src/ring/ring.h|ring/ includes \"output/output_stream.h\" from output/"
  "include without its folder|echo '#include \"clock.h\"' >>relay/src/mic/mic.cpp|without its folder (\"core/clock.h\")"
  "file at the top of relay/src|echo '// stray' >relay/src/stray.cpp|relay/src/stray.cpp: only main.cpp"
  "folder the map does not list|mkdir relay/src/extra && echo '// x' >relay/src/extra/x.cpp|relay/src/extra/: a folder the map"
  "folder listed but missing|rm -r relay/src/fifo|lists fifo/, which relay/src does not have"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name action expect <<<"$c"
  fresh_copy
  (cd "$work/tree" && eval "$action")
  out=$(bash "$check" "$work/tree" 2>&1)
  rc=$?
  if [ "$rc" -ne 1 ]; then
    echo "FAIL $name: exit $rc, expected 1"; echo "$out"; failures=$((failures + 1))
  elif ! grep -qF -- "$expect" <<<"$out"; then
    echo "FAIL $name: the report does not say '$expect'"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done
# And the untouched copy passes, so the faults above are what failed it.
fresh_copy
if ! bash "$check" "$work/tree" >/dev/null 2>&1; then
  echo "FAIL the untouched copy does not pass"; failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
