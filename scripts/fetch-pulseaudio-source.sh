#!/usr/bin/env bash
# Fetches Debian's PulseAudio source package (the pulsecore headers the sink
# module is built against) into .deps/pulseaudio. It enables a deb-src entry
# for the same archive and suite that the machine installs packages from, so
# the headers match the daemon that loads the module.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest="$top/.deps/pulseaudio"

if [ -f "$dest/src/pulsecore/sink.h" ]; then
  exit 0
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
(cd "$work" && apt-get source --download-only pulseaudio >/dev/null && dpkg-source --no-check -x ./pulseaudio_*.dsc tree >/dev/null)
mkdir -p "$top/.deps"
rm -rf "$dest"
mv "$work/tree" "$dest"
echo "PulseAudio source tree in $dest"
