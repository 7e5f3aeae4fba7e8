#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the 32-bit bionic types check on the fixtures: each faulty one must be
# reported with the compiler's narrowing error, the clean one must not; and
# every fixture compiles with the build machine's own types, so the check
# finds what the native build cannot.
# Usage: check_sees_each_fault.sh CHECK_SCRIPT CXX FIXTURE_DIR
set -uo pipefail
check=$1
cxx=$2
fixtures=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fixture | reported (1) or not (0) | text the report must carry
cases=(
  "identity_in_standalone_types.cpp|1|st.stat::st_dev' from"
  "size_in_off_t.cpp|1|st.stat::st_size' from"
  "mode_in_mode_t.cpp|1|st.stat::st_mode' from"
  "identity_in_stat_field_types.cpp|0|"
)

database() {  # the compile database of the fixtures given
  local first=1 f
  echo "["
  for f in "$@"; do
    [ "$first" -eq 1 ] || echo ","
    first=0
    printf '{"directory":"%s","file":"%s","command":"%s -std=c++20 -Wall -c %s -o %s"}\n' \
      "$work" "$fixtures/$f" "$cxx" "$fixtures/$f" "$work/${f%.cpp}.o"
  done
  echo "]"
}

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

all=()
for c in "${cases[@]}"; do
  IFS='|' read -r file reported expect <<<"$c"
  all+=("$file")
  "$cxx" -std=c++20 -Wall -Werror -fsyntax-only "$fixtures/$file" 2>"$work/native.log" ||
    fail "$file does not compile with the build machine's types: $(cat "$work/native.log")"
  database "$file" >"$work/one.json"
  out=$(bash "$check" -j 1 "$work/one.json" "$fixtures" 2>&1)
  rc=$?
  # The compiler quotes with typographic quotes in a UTF-8 locale.
  plain=$(printf '%s' "$out" | sed "s/[‘’]/'/g")
  if [ "$reported" -eq 1 ]; then
    [ "$rc" -eq 1 ] || fail "$file: exit $rc, not 1: $out"
    [[ $plain == *"FAIL $fixtures/$file"* ]] || fail "$file is not named: $out"
    [[ $plain == *"narrowing conversion"*"$expect"* ]] || fail "$file: no '$expect' in: $out"
  else
    [ "$rc" -eq 0 ] || fail "$file: exit $rc, not 0: $out"
  fi
done

# All at once, in parallel: exactly the faulty ones are named.
database "${all[@]}" >"$work/all.json"
out=$(bash "$check" -j 4 "$work/all.json" "$fixtures" 2>&1)
rc=$?
[ "$rc" -eq 1 ] || fail "all fixtures: exit $rc, not 1"
named=$(printf '%s\n' "$out" | grep -c '^FAIL ')
[ "$named" -eq 3 ] || fail "all fixtures: $named named, not 3: $out"
[[ $out == *"3 of 4 units"* ]] || fail "all fixtures: no '3 of 4 units' in: $out"

# Nothing under the directories given is a usage error, not a pass.
bash "$check" "$work/all.json" /nowhere >/dev/null 2>&1
rc=$?
[ "$rc" -eq 2 ] || fail "no unit under the directories: exit $rc, not 2"

[ "$failures" -eq 0 ] && echo "all ${#cases[@]} fixtures and the combined run as expected"
exit $((failures > 0))
