#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed runit run script, executed as runsv does (in a copy of its
# service directory): it becomes the relay itself (exec, so runsv's SIGTERM
# reaches it), listens where ./conf, XDG_RUNTIME_DIR or TMPDIR say, passes
# VELMORA_RELAY_OPTS on, writes the relay's log lines to standard output (where
# log/run reads), and on SIGTERM exits 0 and removes its socket.
# Runs the script directly rather than under runsv: installing Debian's runit
# package enables a system-wide runsvdir, which a test must not do.
# Usage: runit_run_script_serves.sh BUILD_DIR
set -uo pipefail
bdir=$1
. "$(dirname "$0")/install_host_dev.sh"
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT
prefix=$work/p
install_host_dev "$bdir" "$prefix" || exit 1
svc=$prefix/share/velmora/service/runit/velmora-relay
for f in run log/run; do
  [ -x "$svc/$f" ] || { echo "FAIL $f is not an executable file of the installed service directory"; exit 1; }
done
failures=0
fail() { echo "FAIL $case_name: $*"; [ -f "$work/out.log" ] && sed 's/^/  | /' "$work/out.log"; failures=$((failures + 1)); }

# logged <text>: out.log has a line of the relay's log (velmora-relay(1), LOG)
# whose text starts with <text>.
log_line='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} +[0-9]+ +[0-9]+ I VL-Relay: '
logged() { grep -E "$log_line" "$work/out.log" | grep -qF "VL-Relay: $1"; }

# wait_for <condition...>: up to 30 s, as long as the service runs.
wait_for() {
  local i
  for i in $(seq 1 600); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# run_case <name> <expected socket> <conf text or ""> <env...>
run_case() {
  case_name=$1; local sock=$2 conf=$3; shift 3
  rm -rf "$work/sv" "$work/out.log"; cp -a "$svc" "$work/sv"
  [ -n "$conf" ] && printf '%s\n' "$conf" >"$work/sv/conf"
  (cd "$work/sv" && exec env -i PATH=/usr/bin:/bin HOME="$work" AAUDIO_HOST_OUTPUT_DIR="$work" "$@" ./run) \
    >"$work/out.log" 2>/dev/null &
  pid=$!
  if ! wait_for test -S "$sock"; then fail "no socket at $sock"; kill -TERM "$pid" 2>/dev/null; wait "$pid"; pid=; return; fi
  [ "$(readlink "/proc/$pid/exe")" = "$prefix/bin/velmora-relay" ] ||
    fail "the service's process is $(readlink "/proc/$pid/exe"), not the relay (no exec?)"
  wait_for logged "listening on $sock " || fail "no 'listening on $sock' on standard output"
  check_more "$sock"
  kill -TERM "$pid"; wait "$pid"; local rc=$?; pid=
  [ $rc -eq 0 ] || fail "exit $rc after SIGTERM, expected 0"
  [ ! -e "$sock" ] || fail "the socket is left after SIGTERM"
  logged exiting || fail "no 'exiting' line"
  [ "$failures" -eq "$before" ] && echo "ok   $case_name"
}
check_more() { :; }

before=$failures
mkdir -p "$work/conf-dir" "$work/run" "$work/tmpdir"
run_case "socket from ./conf" "$work/conf-dir/relay.sock" "VELMORA_RELAY_SOCKET=$work/conf-dir/relay.sock" \
  XDG_RUNTIME_DIR="$work/run"
before=$failures
run_case "default on \$XDG_RUNTIME_DIR" "$work/run/velmora-relay" "" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmpdir"
before=$failures
run_case "default on \$TMPDIR without XDG_RUNTIME_DIR (Termux)" "$work/tmpdir/velmora-relay" "" TMPDIR="$work/tmpdir"
# --status none in VELMORA_RELAY_OPTS: no status socket beside the relay's.
check_more() { [ ! -e "$1.status" ] || fail "VELMORA_RELAY_OPTS=--status none ignored: $1.status exists"; }
before=$failures
run_case "VELMORA_RELAY_OPTS from the environment" "$work/run/velmora-relay" "" XDG_RUNTIME_DIR="$work/run" \
  VELMORA_RELAY_OPTS="--status none --max-clients 4"
# ...and the default does make one, so the check above can fail.
check_more() { wait_for test -S "$1.status" || fail "no status socket $1.status by default"; }
before=$failures
run_case "the status socket by default" "$work/run/velmora-relay" "" XDG_RUNTIME_DIR="$work/run"
[ "$failures" -eq 0 ]
