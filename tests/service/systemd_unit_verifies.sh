#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed systemd user unit passes `systemd-analyze verify --user` with
# nothing said (systemd only warns about a bad key, so a warning fails here),
# names the relay of its own prefix, and puts the socket in the runtime
# directory clients look in.
# Usage: systemd_unit_verifies.sh BUILD_DIR
set -uo pipefail
bdir=$1
. "$(dirname "$0")/install_host_dev.sh"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP systemd-analyze is not installed (Debian's systemd package has it)"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/p
install_host_dev "$bdir" "$prefix" || exit 1
unit=$prefix/lib/systemd/user/velmora-relay.service
[ -f "$unit" ] || { echo "FAIL no lib/systemd/user/velmora-relay.service in the prefix"; exit 1; }
failures=0
grep -qx "ExecStart=$prefix/bin/velmora-relay --socket %t/velmora-relay --log \$VELMORA_RELAY_OPTS" "$unit" ||
  { echo "FAIL ExecStart does not start $prefix/bin/velmora-relay on %t/velmora-relay:"; grep Exec "$unit"; failures=1; }
for line in Type=simple Restart=on-failure WantedBy=default.target; do
  grep -qx "$line" "$unit" || { echo "FAIL the unit has no $line"; failures=1; }
done
mkdir -p "$work/run" "$work/home"
# --user wants a runtime directory; the man page of Documentation= is the prefix's.
out=$(env HOME="$work/home" XDG_RUNTIME_DIR="$work/run" MANPATH="$prefix/share/man" \
        systemd-analyze verify --user "$unit" 2>&1)
rc=$?
if [ $rc -ne 0 ] && grep -qi 'bus\|connect\|Failed to initialize manager\|not booted' <<<"$out"; then
  echo "SKIP systemd-analyze verify --user cannot run in this container: $out"; exit 77
fi
if [ $rc -ne 0 ] || [ -n "$out" ]; then
  echo "FAIL systemd-analyze verify --user (exit $rc):"; echo "$out"; failures=1
else
  echo "ok   systemd-analyze verify --user says nothing"
fi
[ $failures -eq 0 ]
