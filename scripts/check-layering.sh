#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the relay's folder layering: relay/ARCHITECTURE.md's folder map lists
# the folders of relay/src from the top down, and a file may include only from
# its own folder and the folders listed below it. Also: no source file at the
# top of relay/src but the entry point, no folder the map does not list, and a
# relay header is always included with its folder ("core/clock.h").
# Usage: scripts/check-layering.sh [TOP]   (TOP: the source tree, default: this one)
set -uo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
src="$top/relay/src"
map="$top/relay/ARCHITECTURE.md"
entry=main.cpp

[ -d "$src" ] || { echo "check-layering: $src: no such directory" >&2; exit 2; }
[ -f "$map" ] || { echo "check-layering: $map: no such file" >&2; exit 2; }

# The map: the table rows under "## Folders" whose first cell is `name/`.
folders=()
while IFS= read -r name; do
  folders+=("$name")
done < <(awk '
  /^## / { in_map = ($0 ~ /^## Folders/) ; next }
  in_map && /^\| *`[a-z_]+\/` *\|/ {
    cell = $0; sub(/^\| *`/, "", cell); sub(/\/`.*/, "", cell); print cell
  }' "$map")
if [ ${#folders[@]} -eq 0 ]; then
  echo "check-layering: $map has no folder map (a table under '## Folders')" >&2
  exit 2
fi
declare -A rank
for i in "${!folders[@]}"; do rank[${folders[$i]}]=$i; done

errors=0
report() { echo "$1"; errors=$((errors + 1)); }

# Nothing at the top of relay/src but the entry point, nothing unmapped.
for path in "$src"/*; do
  name=$(basename "$path")
  if [ -d "$path" ]; then
    [ -n "${rank[$name]+x}" ] || report "relay/src/$name/: a folder the map in relay/ARCHITECTURE.md does not list"
  elif [ "$name" != "$entry" ]; then
    report "relay/src/$name: only $entry stands at the top of relay/src; put it in the folder that owns it"
  fi
done
for f in "${folders[@]}"; do
  [ -d "$src/$f" ] || report "relay/ARCHITECTURE.md lists $f/, which relay/src does not have"
done

# Headers by bare name, to catch an include that leaves out its folder.
declare -A header_folder
while IFS= read -r h; do
  rel=${h#"$src"/}
  header_folder[$(basename "$h")]=${rel%%/*}
done < <(find "$src" -mindepth 2 -name '*.h')

while IFS= read -r file; do
  rel=${file#"$src"/}
  case "$rel" in */*) from=${rel%%/*} ;; *) from="" ;; esac
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    inc=${BASH_REMATCH[1]}
    if [[ $inc != */* ]]; then
      if [ -n "${header_folder[$inc]+x}" ]; then
        report "relay/src/$rel:$lineno: includes \"$inc\" without its folder (\"${header_folder[$inc]}/$inc\")"
      fi
      continue
    fi
    to=${inc%%/*}
    [ -n "${rank[$to]+x}" ] || continue
    [ -n "$from" ] || continue   # the entry point may include any folder
    if [ "${rank[$to]}" -lt "${rank[$from]}" ]; then
      report "relay/src/$rel:$lineno: $from/ includes \"$inc\" from $to/, which stands above it in relay/ARCHITECTURE.md"
    fi
  done <"$file"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)

if [ "$errors" -gt 0 ]; then
  echo "check-layering: $errors problem(s) in relay/src (order, top down: ${folders[*]})"
  exit 1
fi
echo "check-layering: relay/src keeps its layers (top down: ${folders[*]})"
