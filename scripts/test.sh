#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and tests every configuration CI runs: plain (RelWithDebInfo),
# ASan+UBSan, TSan, the arm64 and armhf cross builds under qemu
# (scripts/test-cross.sh), and the installation checks on the plain and arm64
# trees (scripts/test-install.sh: prefix install, packages, lintian, and with
# CI=true as root dpkg -i/-r), and as root the guest guide in a chroot
# (scripts/check-guest-guide-chroot.sh).
# Any failing test or sanitizer report fails the run.
# Usage: scripts/test.sh [preset...]   (default: plain asan tsan arm64 armhf install)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(plain asan tsan arm64 armhf install)
jobs=$(nproc)

total_pass=0
total_fail=0
failed_presets=()
cross_lines=()
for p in "${presets[@]}"; do
  if [ "$p" = arm64 ] || [ "$p" = armhf ]; then
    echo "=== $p: cross build and tests under qemu"
    mkdir -p build
    bash scripts/test-cross.sh "$p" 2>&1 | tee "build/$p.log"
    rc=${PIPESTATUS[0]}
    line=$(grep -E "^$p: [0-9]+ passed, [0-9]+ failed\$" "build/$p.log" | tail -n1)
    passed=$(echo "$line" | grep -Eo '[0-9]+ passed' | grep -Eo '[0-9]+' || echo 0)
    failed=$(echo "$line" | grep -Eo '[0-9]+ failed' | grep -Eo '[0-9]+' || echo 0)
    total_pass=$((total_pass + ${passed:-0}))
    total_fail=$((total_fail + ${failed:-0}))
    cross_lines+=("$(grep -E "^$p: in-process " "build/$p.log" | tail -n1)")
    if [ "$rc" -ne 0 ]; then
      failed_presets+=("$p")
      [ "${failed:-0}" -gt 0 ] || total_fail=$((total_fail+1))
    fi
    continue
  fi
  if [ "$p" = install ]; then
    echo "=== install: prefix install, packages, dpkg, the guest guide in a chroot"
    mkdir -p build
    if [ ! -f build/plain/CMakeCache.txt ]; then
      cmake --preset plain >build/plain.configure.log 2>&1 || cat build/plain.configure.log
    fi
    cmake --build --preset plain -j "$jobs" >/dev/null 2>&1
    bash scripts/test-install.sh build/plain build/arm64 2>&1 | tee build/install.log
    rc=${PIPESTATUS[0]}
    # The guest guide followed in a debootstrapped chroot (as root; it says when it skips).
    bash scripts/check-guest-guide-chroot.sh --build build/plain 2>&1 | tee build/guest-chroot.log
    [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
    line=$(grep -hE '^(install|guest guide): [0-9]+ passed, [0-9]+ failed$' build/install.log build/guest-chroot.log |
           awk '{ p += $(NF - 3); f += $(NF - 1) } END { printf "install: %d passed, %d failed\n", p, f }')
    passed=$(echo "$line" | grep -Eo '[0-9]+ passed' | grep -Eo '[0-9]+' || echo 0)
    failed=$(echo "$line" | grep -Eo '[0-9]+ failed' | grep -Eo '[0-9]+' || echo 0)
    total_pass=$((total_pass + ${passed:-0}))
    total_fail=$((total_fail + ${failed:-0}))
    if [ "$rc" -ne 0 ]; then
      failed_presets+=("install")
      [ "${failed:-0}" -gt 0 ] || total_fail=$((total_fail+1))
    fi
    continue
  fi
  echo "=== $p: configure and build"
  mkdir -p build
  if ! cmake --preset "$p" >"build/$p.configure.log" 2>&1; then
    cat "build/$p.configure.log"; failed_presets+=("$p (configure)"); total_fail=$((total_fail+1)); continue
  fi
  if ! cmake --build --preset "$p" -j "$jobs"; then
    failed_presets+=("$p (build)"); total_fail=$((total_fail+1)); continue
  fi
  echo "=== $p: test"
  log="build/$p/ctest.log"
  ctest --preset "$p" -j "$jobs" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  pass=$(grep -Eo '[0-9]+ tests passed' "$log" | head -n1 | grep -Eo '^[0-9]+' || true)
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n1)
  out_of=$(echo "$summary" | grep -Eo 'out of [0-9]+' | grep -Eo '[0-9]+' || echo 0)
  failed=$(echo "$summary" | grep -Eo '[0-9]+ tests failed' | grep -Eo '^[0-9]+' || echo 0)
  passed=$(( ${out_of:-0} - ${failed:-0} ))
  total_pass=$((total_pass + passed))
  total_fail=$((total_fail + ${failed:-0}))
  if [ "$rc" -ne 0 ]; then
    failed_presets+=("$p")
    [ "${failed:-0}" -gt 0 ] || total_fail=$((total_fail+1))
  fi
  # Short fuzz run (clang, its own build in build/fuzz), one test.
  if [ "$p" = asan ]; then
    echo "=== $p: fuzz (scripts/fuzz.sh --short)"
    if bash scripts/fuzz.sh --short; then
      total_pass=$((total_pass+1))
    else
      total_fail=$((total_fail+1)); failed_presets+=("$p (fuzz)")
    fi
  fi
done

echo
for line in "${cross_lines[@]}"; do
  [ -z "$line" ] || echo "$line"
done
if [ ${#failed_presets[@]} -gt 0 ]; then
  echo "failed: ${failed_presets[*]}"
fi
echo "tests: $total_pass passed, $total_fail failed"
[ ${#failed_presets[@]} -eq 0 ]
