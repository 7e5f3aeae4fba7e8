#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles (syntax only) every translation unit of a compile database under
# the given directories once more with 32-bit bionic's widths of dev_t, ino_t,
# off_t and mode_t (tests/ilp32-types/bionic_ilp32_types.h) and
# narrowing as an error: a brace initialiser that is fine with glibc's types
# but stops the Android armeabi-v7a build fails here, on any build machine.
#
#   scripts/check-ilp32-types.sh [-j N] <compile_commands.json> <dir>...
#
# Exit 0 when every unit compiles, 1 when one does not (each named, with the
# compiler's words), 2 on a usage error.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
shim=$top/tests/ilp32-types/bionic_ilp32_types.h

jobs=4
if [ "${1:-}" = "-j" ]; then jobs=$2; shift 2; fi
if [ $# -lt 2 ]; then
  sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
db=$1; shift
[ -f "$db" ] || { echo "check-ilp32-types.sh: $db not found" >&2; exit 2; }
command -v jq >/dev/null || { echo "check-ilp32-types.sh: jq missing (scripts/setup.sh installs it)" >&2; exit 2; }

# Directories as the database names files: absolute, without links.
dirs=()
for d in "$@"; do
  if [ -d "$d" ]; then dirs+=("$(cd "$d" && pwd -P)"); else dirs+=("$d"); fi
done
set -- "${dirs[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One unit: its command without its output, syntax only, with the shim.
check_one() {
  local n=$1 dir=$2 file=$3 command=$4
  local -a args out=()
  eval "args=($command)"
  local skip=0 a
  for a in "${args[@]}"; do
    if [ "$skip" -eq 1 ]; then skip=0; continue; fi
    case $a in
      -o|-MF|-MT|-MQ) skip=1 ;;
      -MD|-MMD) ;;
      *) out+=("$a") ;;
    esac
  done
  if ! (cd "$dir" && "${out[@]}" -fsyntax-only -Werror=narrowing -include "$shim") >"$work/$n.log" 2>&1; then
    { echo "FAIL $file"; cat "$work/$n.log"; } >"$work/$n.fail"
  fi
}

n=0
checked=0
while IFS=$'\x1f' read -r dir file command; do
  keep=0
  for d in "$@"; do
    case $file in "${d%/}"/*) keep=1 ;; esac
  done
  [ "$keep" -eq 1 ] || continue
  n=$((n + 1))
  checked=$((checked + 1))
  check_one "$n" "$dir" "$file" "$command" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done < <(jq -r '.[] | [.directory, .file, (.command // (.arguments | map(@sh) | join(" ")))] | join("\u001f")' "$db")
wait

if [ "$checked" -eq 0 ]; then
  echo "check-ilp32-types.sh: no unit of $db lies under $*" >&2
  exit 2
fi
if compgen -G "$work/*.fail" >/dev/null; then
  cat "$work"/*.fail
  echo "check-ilp32-types.sh: $(ls "$work"/*.fail | wc -l) of $checked units do not compile with 32-bit bionic's types"
  exit 1
fi
echo "check-ilp32-types.sh: $checked units compile with 32-bit bionic's types"
