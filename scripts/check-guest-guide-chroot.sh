#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Follows the guest guide (docs/guide-guest.md) in a real chroot, as a reader
# with a Linux guest would: a minimal Debian 12 made with debootstrap, the
# velmora-guest package installed in it with apt, the relay running outside
# the guest with its socket directory bound in (by proot, then by the mounts
# of a chroot), and the docs' blocks marked "chroot ..." run where their
# marker says (scripts/guest-guide-steps.sh does the steps and says what each
# checks).
#
# What the blocks stand for is substituted, so that a block stays what a reader
# pastes:
#   <guest root>       the guest's directory (made here, under build/)
#   /data/data/<app>   a directory standing in for the Android app's private
#                      one; the relay's socket is in its files/run, as on a phone
#
# Everything runs in mount and PID namespaces of its own: the guide's mounts
# are never seen outside, and whatever the guest started ends with it even when
# this script is killed. The steps unmount what they mounted all the same, as
# the guide says; this script then checks that nothing under its directory is
# mounted before it removes the directory.
#
# Needs root (debootstrap, chroot, mount) and Debian's archive, at the mirror
# this machine's apt uses; without either it says why and exits 0 having run
# nothing. The first run of a clean tree builds velmora-guest with cpack from
# the build tree.
#
# Environment: VELMORA_CHROOT_MIRROR another archive; VELMORA_CHROOT_TIMEOUT
# seconds for all the steps (900).
#
# Usage: scripts/check-guest-guide-chroot.sh [--build DIR] [--deb FILE]
#   --build DIR  the plain build tree: its velmora-relay serves the guest, and
#                its cpack makes the package (default: build/plain)
#   --deb FILE   install this velmora-guest_*_amd64.deb instead of making one
# Prints "guest guide: N passed, M failed" last.
set -uo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/.." && pwd)
bdir=$tree/build/plain
deb=
while [ $# -gt 0 ]; do
  case $1 in
    --build) bdir=$2; shift 2 ;;
    --deb) deb=$(realpath -m "$2"); shift 2 ;;
    *) echo "check-guest-guide-chroot: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "guest guide: skipped: a chroot guest needs root (debootstrap, chroot, mount)"
  exit 0
fi
bdir=$(cd "$bdir" 2>/dev/null && pwd) || { echo "check-guest-guide-chroot: no build tree $bdir" >&2; exit 2; }
relay=$bdir/relay/velmora-relay
[ -x "$relay" ] || { echo "check-guest-guide-chroot: no $relay (build the plain tree first)" >&2; exit 2; }
for c in debootstrap proot unshare chroot sox socat findmnt; do
  command -v "$c" >/dev/null ||
    { echo "check-guest-guide-chroot: $c is not installed (scripts/setup.sh installs it)"; echo "guest guide: 0 passed, 1 failed"; exit 1; }
done

# The archive this machine's apt uses for bookworm: a one-line entry in
# sources.list(.d/*.list) or a deb822 stanza in sources.list.d/*.sources.
apt_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) while ($i !~ /\]$/) i++; if ($i ~ /^\[/ || $i ~ /\]$/) i++;
                                      if ($(i + 1) == "bookworm") { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && awk 'function flush() { if (deb && suite && uri != "") print uri; deb = suite = 0; uri = "" }
                        /^[ \t]*$/ { flush(); next }
                        tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
                        tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite = 1 }
                        tolower($1) == "uris:" { uri = $2 }
                        END { flush() }' "$f"
  done
}
mirror=${VELMORA_CHROOT_MIRROR:-$(apt_mirror | grep -E '^(https?|file)://' | head -n1)}
mirror=${mirror:-http://deb.debian.org/debian}

mkdir -p "$tree/build"
work=$(mktemp -d "$tree/build/guest-chroot.XXXXXX")
chmod 755 "$work"
inner=
cleanup() {
  if [ -n "$inner" ]; then kill -TERM "$inner" 2>/dev/null; wait "$inner" 2>/dev/null; fi
  local left
  left=$(findmnt -rn -o TARGET | grep -F "$work" || true)
  if [ -n "$left" ]; then
    echo "check-guest-guide-chroot: still mounted, $work left in place:" >&2
    echo "$left" | sed 's/^/  /' >&2
    return
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

if [ -z "$deb" ]; then
  echo "=== guest guide: cpack velmora-guest from $bdir"
  if ! (cd "$bdir" && cpack -G DEB -B "$work/deb" -D CPACK_COMPONENTS_ALL=guest) >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"; echo "guest guide: 0 passed, 1 failed"; exit 1
  fi
  deb=$(ls "$work"/deb/velmora-guest_*_amd64.deb 2>/dev/null | head -n1)
fi
[ -f "$deb" ] || { echo "check-guest-guide-chroot: no package ${deb:-velmora-guest_*_amd64.deb}"; echo "guest guide: 0 passed, 1 failed"; exit 1; }

# --kill-child: the steps (PID 1 of the namespace, so everything in it) are
# killed when unshare goes, e.g. by the time-out.
timeout -k 10 "${VELMORA_CHROOT_TIMEOUT:-900}" \
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
  bash "$here/guest-guide-steps.sh" "$work" "$tree" "$relay" "$deb" "$mirror" &
inner=$!
wait "$inner"; rc=$?
inner=
case $rc in
  0|1) ;;
  77) exit 0 ;;  # the steps said why they were skipped
  124) echo "FAIL: the guest guide's steps still ran after ${VELMORA_CHROOT_TIMEOUT:-900} s"; echo "guest guide: 0 passed, 1 failed" ;;
  *) echo "FAIL: the guest guide's steps ended with $rc"; echo "guest guide: 0 passed, 1 failed" ;;
esac
exit $rc
