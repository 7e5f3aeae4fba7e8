#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches Debian's PulseAudio source package (the pulsecore headers the sink
# module is built against) into .deps/pulseaudio. It enables a deb-src entry
# for the same archive and suite that the machine installs packages from, and
# asks for the source version of the installed daemon, so the headers match
# the daemon that loads the module. Run again after a PulseAudio upgrade: a
# tree of another version is replaced.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest="$top/.deps/pulseaudio"
stamp="$dest/.debian-source-version"

# The source version of the installed daemon (binNMU suffixes such as +b1
# belong to the binary only); empty when pulseaudio is not installed yet.
want=$(dpkg-query -W -f='${source:Version}' pulseaudio 2>/dev/null || true)

if [ -f "$dest/src/pulsecore/sink.h" ]; then
  have=$(cat "$stamp" 2>/dev/null || true)
  if [ -z "$want" ] || [ "$have" = "$want" ]; then
    exit 0
  fi
  echo "PulseAudio tree in $dest is ${have:-of unknown version}, the daemon is $want: fetching again"
fi

src_list=/etc/apt/sources.list.d/velmora-deb-src.sources
if ! apt-get source --print-uris pulseaudio >/dev/null 2>&1; then
  uris=""; suites=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # The first stanza that is not the security archive.
    uris=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    suites=$(awk -v u="$uris" '/^URIs:/ {cur=$2} /^Suites:/ && cur==u {sub(/^Suites: */,""); print; exit}' /etc/apt/sources.list.d/debian.sources)
  elif [ -f /etc/apt/sources.list ]; then
    line=$(grep -E '^deb [^ ]+ [a-z]+ ' /etc/apt/sources.list | grep -v security | head -n 1 || true)
    uris=$(echo "$line" | awk '{print $2}')
    suites=$(echo "$line" | awk '{print $3}')
  fi
  : "${uris:=http://deb.debian.org/debian}"
  : "${suites:=bookworm bookworm-updates}"
  cat > "$src_list" <<SRC
Types: deb-src
URIs: $uris
Suites: $suites
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt-get update
fi

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  # The exact version first; the suite's current one if the archive no
  # longer has it (the build then warns through the version check).
  if [ -z "$want" ] || ! apt-get source --download-only "pulseaudio=$want" >/dev/null 2>&1; then
    apt-get source --download-only pulseaudio >/dev/null
  fi
  dpkg-source --no-check -x ./pulseaudio_*.dsc tree >/dev/null
)
got=$(sed -n 's/^Version: //p' "$work"/pulseaudio_*.dsc | head -n 1)
if [ -n "$want" ] && [ "$got" != "$want" ]; then
  echo "warning: fetched PulseAudio source $got, but the installed daemon is $want" >&2
fi
echo "$got" > "$work/tree/.debian-source-version"
mkdir -p "$top/.deps"
rm -rf "$dest"
mv "$work/tree" "$dest"
echo "PulseAudio source tree $got in $dest"
