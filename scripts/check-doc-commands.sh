#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the command blocks of the front page, the guides and the man pages'
# EXAMPLES as a reader pastes them, so that a guide that no longer works fails
# a test. A block is a Markdown code block indented by four spaces (more in a
# list item) or fenced as ```sh / ```bash / ```shell; in a man page, an
# .nf ... .fi block of the EXAMPLES section. A marker just before a block
# says how to treat it (docs/development.md, "Command blocks of the docs"):
#   <!-- doc-test: skip (why) -->     in Markdown,  .\" doc-test: skip (why)  in roff
#   skip (why)     not run: not a command, or needs a phone, the network, a long time
#   chroot ...     needs a Linux guest: run by scripts/check-guest-guide-chroot.sh
#   relay          a relay listens on $XDG_RUNTIME_DIR/velmora-relay meanwhile
#   files A B ...  1 s stereo tones by these names (.wav, .flac) in the directory first
#   timeout N      seconds for this block (else VELMORA_DOC_TIMEOUT, 120)
#   no-runtime-dir XDG_RUNTIME_DIR is unset, as in a root shell of a fresh machine
# Items combine with ';', e.g. "relay; files music.flac".
#
# Each runnable block runs with `bash -e` in a fresh HOME and XDG_RUNTIME_DIR, in
# a directory that mirrors the source tree (links to its top-level entries, so
# build/plain/... and scripts/... resolve, and files a block makes land in the
# temporary directory), with the plain build installed into a DESTDIR first on
# PATH and its ALSA plugin loaded through the fresh ~/.asoundrc (as the
# velmora-guest package would). As root, each block also runs as the user
# nobody, when setpriv and that user exist. Everything a block starts is
# ended: each block runs in a process group of its own, killed afterwards.
#
# Prints "FAIL FILE:LINE (as USER): ..." with the block's output for each failing
# block, then "doc commands: N passed, M failed, K skipped".
# Usage: scripts/check-doc-commands.sh [--build DIR] [--tree DIR] [--list | --extract DIR] [FILE...]
#   --build DIR  the plain build tree (default: TREE/build/plain)
#   --tree DIR   the source tree the blocks run in (default: this one)
#   --list       print the blocks found and how each is treated; run nothing
#   --extract DIR  write the blocks found as DIR/N.sh and DIR/index; run nothing
#   FILE...      pages relative to the tree (default: README.md, the guides, the man pages)
set -uo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/.." && pwd)
bdir=
list_only=0
extract=
files=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) bdir=$2; shift 2 ;;
    --tree) tree=$(cd "$2" && pwd) || exit 2; shift 2 ;;
    --list) list_only=1; shift ;;
    --extract) extract=$(realpath -m "$2"); list_only=1; shift 2 ;;
    -*) echo "check-doc-commands: unknown option $1" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
cd "$tree" || exit 2
[ ${#files[@]} -gt 0 ] || files=(README.md docs/guide-guest.md docs/guide-android.md docs/try-on-linux.md docs/man/*.[0-9])
bdir=$(cd "${bdir:-$tree/build/plain}" 2>/dev/null && pwd) ||
  { [ $list_only -eq 1 ] || { echo "check-doc-commands: no build tree ${bdir:-$tree/build/plain}" >&2; exit 2; }; }

work=$(mktemp -d /tmp/velmora-doc-commands.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/blocks"
: >"$work/blocks/index"

# --- finding the blocks: blocks/N.sh and one "FILE<TAB>LINE<TAB>MARKER" line in blocks/index
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "check-doc-commands: no such page $f" >&2; exit 2; }
  case $f in
    *.md) awk -f "$here/doc-blocks-markdown.awk" -v start="$(wc -l <"$work/blocks/index")" -v file="$f" -v out="$work/blocks" "$f" ;;
    *) awk -f "$here/doc-blocks-roff.awk" -v start="$(wc -l <"$work/blocks/index")" -v file="$f" -v out="$work/blocks" "$f" ;;
  esac
done
touch "$work/blocks/index"

if [ -n "$extract" ]; then
  mkdir -p "$extract" && cp "$work"/blocks/* "$extract"/ || exit 2
  exit 0
fi

if [ $list_only -eq 1 ]; then
  n=0
  while IFS=$'\t' read -r file line marker; do
    n=$((n + 1))
    echo "$file:$line: ${marker:-run}"; sed 's/^/    /' "$work/blocks/$n.sh"
  done <"$work/blocks/index"
  exit 0
fi

# --- what the blocks run on: the build installed as the packages would put it
stage=$work/stage
(cd "$work" && DESTDIR=$stage cmake -DCMAKE_INSTALL_PREFIX=/usr -P "$bdir/cmake_install.cmake") >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "check-doc-commands: installing $bdir failed" >&2; exit 2; }
plugin=$(find "$stage" -name libasound_module_pcm_velmora.so | head -n1)
snippet=$stage/usr/share/alsa/alsa.conf.d/50-velmora.conf

users=("$(id -un)")
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null &&
   setpriv --reuid=nobody --regid=nogroup --clear-groups test -r "$tree/README.md"; then
  users+=(nobody)
fi

passed=0 failed=0 skipped=0
marker_item() { # marker_item <marker> <item name>: prints the item's argument, fails when absent
  local IFS=';' part
  for part in $1; do
    part=${part# }; part=${part% }
    case $part in "$2") echo; return 0 ;; "$2 "*) echo "${part#"$2 "}"; return 0 ;; esac
  done
  return 1
}

run_block() { # run_block <n> <file> <line> <marker> <user>
  local n=$1 file=$2 line=$3 marker=$4 user=$5 b as=() t rc pid rpid=
  b=$work/run/$n-$user
  mkdir -p "$b/home" "$b/run" "$b/tree" "$b/out"
  chmod 700 "$b/run"
  local e
  for e in "$tree"/* "$tree"/.[!.]*; do
    [ -e "$e" ] && ln -s "$e" "$b/tree/$(basename "$e")"
  done
  cat >"$b/home/.asoundrc" <<EOF
pcm_type.velmora { lib "$plugin" }
<$snippet>
EOF
  if t=$(marker_item "$marker" files); then
    for e in $t; do sox -q -n -r 48000 -c 2 "$b/tree/$e" synth 1 sine 440 vol 0.5 || return 1; done
  fi
  [ "$user" = nobody ] && { chown -R nobody:nogroup "$b"; as=(setpriv --reuid=nobody --regid=nogroup --clear-groups); }
  t=$(marker_item "$marker" timeout) || t=${VELMORA_DOC_TIMEOUT:-120}
  local env=(env -i PATH="$stage/usr/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" HOME="$b/home"
             XDG_RUNTIME_DIR="$b/run" USER="$user" LOGNAME="$user" TERM=dumb LANG=C.UTF-8
             MANPATH="$stage/usr/share/man:" AAUDIO_HOST_OUTPUT_DIR="$b/out")
  marker_item "$marker" no-runtime-dir >/dev/null && env=(env -u XDG_RUNTIME_DIR "${env[@]:1}")
  if marker_item "$marker" relay >/dev/null; then
    (cd "$b" && exec "${as[@]}" "${env[@]}" velmora-relay) >"$b/relay.log" 2>&1 &
    rpid=$!
    local i
    for i in $(seq 1 400); do [ -S "$b/run/velmora-relay" ] && break; kill -0 $rpid 2>/dev/null || break; sleep 0.05; done
    if [ ! -S "$b/run/velmora-relay" ]; then
      echo "FAIL $file:$line (as $user): the relay the block needs did not start"; sed 's/^/  | /' "$b/relay.log"
      kill -TERM $rpid 2>/dev/null; wait $rpid 2>/dev/null; return 1
    fi
  fi
  # timeout makes itself a process group leader and signals the group when the time is up.
  (cd "$b/tree" && exec timeout -k 5 "$t" "${as[@]}" "${env[@]}" bash -e "$work/blocks/$n.sh") </dev/null >"$b/output" 2>&1 &
  pid=$!
  wait $pid; rc=$?
  kill -TERM -- "-$pid" 2>/dev/null
  if [ -n "$rpid" ]; then kill -TERM $rpid 2>/dev/null; wait $rpid 2>/dev/null; fi
  if [ $rc -eq 0 ]; then
    return 0
  fi
  if [ $rc -eq 124 ]; then
    echo "FAIL $file:$line (as $user): still running after $t s"
  else
    echo "FAIL $file:$line (as $user): exit $rc"
  fi
  sed 's/^/  > /' "$work/blocks/$n.sh"
  tail -n 20 "$b/output" | sed 's/^/  | /'
  return 1
}

n=0
while IFS=$'\t' read -r file line marker; do
  n=$((n + 1))
  if reason=$(marker_item "$marker" skip) || marker_item "$marker" chroot >/dev/null; then
    skipped=$((skipped + 1))
    continue
  fi
  for user in "${users[@]}"; do
    if run_block "$n" "$file" "$line" "$marker" "$user" </dev/null; then
      passed=$((passed + 1)); echo "ok   $file:$line (as $user)"
    else
      failed=$((failed + 1))
    fi
  done
done <"$work/blocks/index"
echo "doc commands: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
