#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installation checks, on an already built tree (scripts/test.sh runs it after
# the plain and arm64 configurations):
#
# 1. prefix: `cmake --install` into a fresh prefix owned by an unprivileged
#    user, run as that user when we are root: every installed path is under
#    the prefix, the system's ALSA, PulseAudio and /usr/local directories gain
#    nothing, and the installed relay, velmora-play, ALSA plugin (aplay through
#    a private ~/.asoundrc) and client library (find_package and pkg-config
#    consumers, shared and static) play into the host engine's WAV files.
# 2. packages: cpack builds velmora-guest and velmora-host-dev (amd64) and,
#    when the arm64 tree is there, velmora-guest for arm64; their contents are
#    what they must be and lintian reports no error.
# 3. dpkg: only as root with CI=true or VELMORA_TEST_DPKG=1 (it installs into
#    the real system, which only a throwaway machine should allow): dpkg -i
#    of both amd64 packages, the demo from the installed files only (relay,
#    libaaudio, velmora-play, `aplay -D velmora`, a user's ~/.asoundrc making
#    velmora the default), `man velmora-relay`, then dpkg -r, always, even
#    after a failure (only conffiles may stay), and dpkg --purge: no file
#    dpkg -L listed is left, no path under /etc or /usr that was not there
#    before, and dpkg keeps no record of the packages. When dpkg already knows
#    a package of ours (someone's installation), it is skipped, untouched.
#
# Usage: scripts/test-install.sh [plain build dir (build/plain)] [arm64 build dir (build/arm64)]
# Prints "install: N passed, M failed" last.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bdir=$(cd "${1:-build/plain}" && pwd) || { echo "test-install.sh: no build directory ${1:-build/plain}" >&2; exit 1; }
arm_bdir=${2:-build/arm64}

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "PASS: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() { # check <description> <command...>
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

tmp=$(mktemp -d /tmp/velmora-install-test.XXXXXX)
chmod 755 "$tmp"
pids=()
installed_packages=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  if [ ${#installed_packages[@]} -gt 0 ]; then
    echo "=== install: removing ${installed_packages[*]}"
    dpkg_retry --purge "${installed_packages[@]}" >/dev/null || echo "test-install.sh: dpkg --purge failed" >&2
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Where our files must never appear unless a package put them there.
watched_dirs() {
  local d
  for d in /usr/lib/*/alsa-lib /usr/share/alsa/alsa.conf.d /etc/alsa/conf.d /usr/lib/pulse-*/modules /usr/local; do
    [ -d "$d" ] && echo "$d"
  done
}
snapshot() { watched_dirs | xargs -r -I{} find {} -mindepth 1 2>/dev/null | sort; }

our_packages="velmora-guest velmora-host-dev"

# Every path under /etc and /usr, sorted: what the packages must leave as it was.
etc_usr_tree() { find /etc /usr 2>/dev/null | LC_ALL=C sort; }

# left_behind <tree before the install> < paths: those of the paths that still
# exist and were not there before the install (a directory another package
# had already made stays, of course).
left_behind() {
  local f
  grep -vxE '/\.?' | LC_ALL=C sort -u | LC_ALL=C comm -23 - "$1" | while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi
  done
}

# dpkg refuses at once while apt or dpkg runs elsewhere; wait for the lock.
dpkg_retry() {
  local i out rc
  for i in $(seq 1 180); do
    out=$(dpkg "$@" 2>&1); rc=$?
    if [ $rc -eq 0 ] || ! grep -q 'lock' <<<"$out"; then
      echo "$out"; return $rc
    fi
    sleep 5
  done
  echo "$out"; return 1
}

wait_for_socket() { # wait_for_socket <path>: up to 20 s
  local i
  for i in $(seq 1 400); do [ -S "$1" ] && return 0; sleep 0.05; done
  return 1
}

# A 1 s tone of 440 Hz at amplitude 0.5 in a WAV: with the silences left out
# (before the first frames, after the last, and any gap a loaded machine
# left), at least 0.8 s remain, at an RMS of about 0.354 and about 440 Hz.
is_tone() { # is_tone <wav> <label>
  local stat len rms freq
  stat=$(sox "$1" -n remix 1 silence 1 0.01 1% -1 0.01 1% stat 2>&1)
  len=$(awk '/^Length/ {print $3}' <<<"$stat")
  rms=$(awk '/^RMS +amplitude/ {print $3}' <<<"$stat")
  freq=$(awk '/^Rough +frequency/ {print $3}' <<<"$stat")
  if [ -n "$len" ] && [ -n "$rms" ] && [ -n "$freq" ] &&
     awk -v l="$len" -v r="$rms" -v f="$freq" 'BEGIN { exit !(l >= 0.8 && r > 0.30 && r < 0.40 && f > 400 && f < 480) }'; then
    return 0
  fi
  echo "  $2: $1 holds ${len:-no} s of sound at RMS ${rms:-none}, ${freq:-no} Hz; not the 1 s tone" >&2
  return 1
}

# The front of a line of the relay's log, up to its text (velmora-relay(1), LOG).
log_line='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} +[0-9]+ +[0-9]+ I VL-Relay: '

# Runs the relay from <bin> writing into <out dir>, socket <path>; sets relay_pid.
start_relay() { # start_relay <relay binary> <socket> <out dir> [env...]
  local bin=$1 sock=$2 out=$3; shift 3
  mkdir -p "$out"
  env "$@" AAUDIO_HOST_OUTPUT_DIR="$out" "$bin" --socket "$sock" --log 2>"$out/relay.log" &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_for_socket "$sock"
}
stop_relay() {
  kill -TERM "$relay_pid" 2>/dev/null
  wait "$relay_pid" 2>/dev/null
}
# The WAV of the stream that served the client named <name>, once the relay
# saw it go (its stream closed, the file complete). The engine numbers streams
# in open order and each client here opens one, one client after the other,
# so the client of the Nth hello played into output-N.wav.
client_wav() { # client_wav <out dir> <name>
  local i id
  for i in $(seq 1 400); do
    grep -qE "\] gone \($2\)" "$1/relay.log" && break
    sleep 0.05
  done
  grep -qE "\] gone \($2\)" "$1/relay.log" || return 1
  id=$(grep -E "$log_line\\[[0-9-]+\\] hello from " "$1/relay.log" | grep -n "hello from $2:" | head -n1 | cut -d: -f1)
  [ -n "$id" ] && echo "$1/output-$id.wav"
}

sox -n -r 44100 -c 2 -b 16 "$tmp/some.wav" synth 1 sine 440 vol 0.5 2>/dev/null

# ---------------------------------------------------------------------------
echo "=== install: cmake --install into a private prefix"
user=$(id -un)
run_as=()
home="$tmp/home"
mkdir -p "$home"
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  # nobody must be able to read the build tree, and cmake writes
  # install_manifest.txt into it.
  if "${nobody[@]}" test -r "$bdir/cmake_install.cmake"; then
    chown nobody:nogroup "$home"
    : >"$bdir/install_manifest.txt"
    chown nobody:nogroup "$bdir/install_manifest.txt"
    run_as=("${nobody[@]}" env HOME="$home")
    user=nobody
  else
    echo "  nobody cannot read $bdir; installing as $(id -un)"
  fi
fi
prefix="$home/x"
before=$(snapshot)
if "${run_as[@]}" cmake --install "$bdir" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  ok "cmake --install --prefix as $user"
else
  cat "$tmp/install.log"; bad "cmake --install --prefix as $user"
fi
outside=$(grep -v "^$prefix/" "$bdir/install_manifest.txt")
check "every installed path is under the prefix" test -z "$outside"
[ -z "$outside" ] || echo "$outside" | sed 's/^/  outside: /'
check "nothing new in $(watched_dirs | tr '\n' ' ')" test "$before" = "$(snapshot)"
check "the prefix install has no /etc/alsa/conf.d link" test ! -e "$prefix/etc"
libdir=$(dirname "$(find "$prefix" -name 'libvelmora-client.so' | head -n1)")
plugin=$(find "$prefix" -name libasound_module_pcm_velmora.so | head -n1)
# The guest's PulseAudio modules, in the daemon's module directory under the prefix.
for mod in module-velmora-sink module-velmora-source; do
  check "installed: $mod in lib/pulse-<version>/modules" \
    bash -c "ls '$prefix'/lib/pulse-*/modules/$mod.so >/dev/null 2>&1"
done
pw_module=$(find "$prefix" -name libpipewire-module-velmora.so | head -n1)
for f in "$prefix/bin/velmora-relay" "$prefix/bin/velmora-play" "$prefix/bin/velmora-rec" \
         "$prefix/include/velmora/client.h" "$libdir/libvelmora-client.so.0" "$libdir/libvelmora-client.a" \
         "$libdir/pkgconfig/velmora-client.pc" "$libdir/cmake/VelmoraClient/VelmoraClientConfig.cmake" \
         "$libdir/velmora/libaaudio.so" "$plugin" "$prefix/share/alsa/alsa.conf.d/50-velmora.conf" \
         "$pw_module" "$prefix/share/pipewire/pipewire.conf.d/50-velmora.conf" \
         "$prefix/share/man/man1/velmora-relay.1.gz" "$prefix/share/man/man5/velmora-alsa.5.gz"; do
  check "installed: ${f#"$prefix"/}" test -e "$f"
done

# The installed files play, with nothing from the build tree.
out="$tmp/prefix-out"
sock="$tmp/prefix.sock"
if start_relay "$prefix/bin/velmora-relay" "$sock" "$out"; then
  ok "installed velmora-relay listens (libaaudio through its RUNPATH)"
  "$prefix/bin/velmora-play" --socket "$sock" --tone --seconds 1 --name play --quiet
  check "installed velmora-play exits 0" test $? -eq 0
  wav=$(client_wav "$out" play) && check "velmora-play's tone in the engine's WAV" is_tone "$wav" play ||
    bad "velmora-play's stream not found in the relay log"

  mkdir -p "$tmp/alsa-home"
  cat >"$tmp/alsa-home/.asoundrc" <<EOF
pcm_type.velmora { lib "$plugin" }
<$prefix/share/alsa/alsa.conf.d/50-velmora.conf>
pcm.velmora_relay.socket "$sock"
EOF
  if HOME="$tmp/alsa-home" aplay -q -D velmora "$tmp/some.wav" 2>"$tmp/aplay.err"; then
    ok "aplay -D velmora through the installed plugin"
    wav=$(client_wav "$out" alsa) && check "aplay's tone in the engine's WAV" is_tone "$wav" aplay ||
      bad "aplay's stream not found in the relay log"
  else
    cat "$tmp/aplay.err"; bad "aplay -D velmora through the installed plugin"
  fi

  # Someone else's program on the installed library, both ways it is offered.
  if cmake -S tests/install/consumer -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
       >"$tmp/consumer.log" 2>&1 && cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1; then
    ok "find_package(VelmoraClient) consumer builds"
    check "the shared consumer links libvelmora-client.so.0 of the prefix" \
      grep -q "$libdir/libvelmora-client.so.0" <(ldd "$tmp/consumer/consumer_shared")
    check "the static consumer needs no libvelmora-client.so" \
      bash -c "! ldd '$tmp/consumer/consumer_static' | grep -q velmora-client"
    for kind in shared static; do
      check "find_package consumer ($kind) plays through the relay" "$tmp/consumer/consumer_$kind" "$sock"
    done
  else
    cat "$tmp/consumer.log"; bad "find_package(VelmoraClient) consumer builds"
  fi
  pc=(env PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config)
  if gcc -o "$tmp/pc_shared" tests/install/consumer/consumer.c $("${pc[@]}" --cflags --libs velmora-client) -lm &&
     gcc -static-libgcc -o "$tmp/pc_static" tests/install/consumer/consumer.c \
       $("${pc[@]}" --cflags velmora-client) "$libdir/libvelmora-client.a" $("${pc[@]}" --static --libs-only-l velmora-client | sed 's/-lvelmora-client//') -lm; then
    ok "pkg-config velmora-client consumers build"
    check "pkg-config consumer (shared) plays through the relay" env LD_LIBRARY_PATH="$libdir" "$tmp/pc_shared" "$sock"
    check "pkg-config consumer (static) plays through the relay" "$tmp/pc_static" "$sock"
  else
    bad "pkg-config velmora-client consumers build"
  fi
  stop_relay
else
  cat "$out/relay.log"; bad "installed velmora-relay listens"
fi

# ---------------------------------------------------------------------------
echo "=== install: Debian packages"
# pkg_files <deb>: the paths in a package, without the leading "."
pkg_files() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^/usr$\|^/$'; }
expect_in() { # expect_in <deb> <path regex>...
  local deb=$1 re; shift
  for re in "$@"; do
    check "$(basename "$deb") has $re" grep -qE "^$re\$" <(pkg_files "$deb")
  done
}
debs=()
make_debs() { # make_debs <build dir> <out dir> [cpack -D ...]
  local b=$1 o=$2; shift 2
  cmake --build "$b" -j "${VELMORA_JOBS:-$(nproc)}" >"$o.build.log" 2>&1 || { cat "$o.build.log"; return 1; }
  (cd "$b" && cpack -G DEB -B "$o" "$@") >"$o.log" 2>&1 || { cat "$o.log"; return 1; }
}
if make_debs "$bdir" "$tmp/deb-amd64"; then
  ok "cpack: amd64 packages"
  guest=$(ls "$tmp"/deb-amd64/velmora-guest_*_amd64.deb)
  host=$(ls "$tmp"/deb-amd64/velmora-host-dev_*_amd64.deb)
  debs+=("$guest" "$host")
  m=x86_64-linux-gnu
  expect_in "$guest" /usr/bin/velmora-play /usr/bin/velmora-rec /usr/include/velmora/client.h \
    "/usr/lib/$m/libvelmora-client.so.0.2.0" "/usr/lib/$m/libvelmora-client.a" \
    "/usr/lib/$m/pkgconfig/velmora-client.pc" "/usr/lib/$m/cmake/VelmoraClient/VelmoraClientConfig.cmake" \
    "/usr/lib/$m/alsa-lib/libasound_module_pcm_velmora.so" /usr/share/alsa/alsa.conf.d/50-velmora.conf \
    "/usr/lib/$m/pipewire-0.3/libpipewire-module-velmora.so" /usr/share/pipewire/pipewire.conf.d/50-velmora.conf \
    /usr/share/man/man1/velmora-play.1.gz /usr/share/man/man1/velmora-rec.1.gz /usr/share/man/man5/velmora-alsa.5.gz \
    "/usr/lib/pulse-[^/]+/modules/module-velmora-sink.so" "/usr/lib/pulse-[^/]+/modules/module-velmora-source.so" \
    /usr/bin/velmora-top /usr/share/man/man1/velmora-top.1.gz \
    /usr/share/doc/velmora-guest/copyright /usr/share/doc/velmora-guest/README
  expect_in "$host" /usr/bin/velmora-relay "/usr/lib/$m/velmora/libaaudio.so" \
    "/usr/lib/pulse-[^/]+/modules/module-quillon-sink.so" /usr/share/man/man1/velmora-relay.1.gz \
    /usr/share/doc/velmora-host-dev/copyright /usr/share/doc/velmora-host-dev/README \
    /usr/lib/systemd/user/velmora-relay.service \
    /usr/share/velmora/service/runit/velmora-relay/run /usr/share/velmora/service/runit/velmora-relay/log/run
  check "the packaged systemd unit starts /usr/bin/velmora-relay" \
    bash -c "dpkg-deb --fsys-tarfile '$host' | tar -xO ./usr/lib/systemd/user/velmora-relay.service | grep -q '^ExecStart=/usr/bin/velmora-relay '"
  # pkg-config gives the system's own paths, not .../pkgconfig/../../../include.
  check "velmora-guest's velmora-client.pc names prefix=/usr" bash -c \
    "dpkg-deb --fsys-tarfile '$guest' | tar -xO ./usr/lib/$m/pkgconfig/velmora-client.pc | grep -qx 'prefix=/usr'"
  # Messages with __FILE__ (alsa-lib's errors) name the tree, not where it was built.
  check "no build path in the packaged binaries" bash -c \
    "! { dpkg-deb --fsys-tarfile '$guest'; dpkg-deb --fsys-tarfile '$host'; } | strings | grep -qF '$top/'"
  check "velmora-guest ships nothing in /etc" bash -c "! dpkg-deb -c '$guest' | grep -q ' ./etc'"
  check "velmora-guest does not ship libaaudio" bash -c "! dpkg-deb -c '$guest' | grep -q libaaudio"
  check "velmora-guest Depends names libasound2 (dpkg-shlibdeps)" grep -q 'libasound2' <(dpkg-deb -f "$guest" Depends)
  check "velmora-host-dev Depends names libsndfile1 and pulseaudio" \
    bash -c "dpkg-deb -f '$host' Depends | grep -q libsndfile1 && dpkg-deb -f '$host' Depends | grep -q pulseaudio"
else
  bad "cpack: amd64 packages"
fi
if [ -f "$arm_bdir/CPackConfig.cmake" ]; then
  # dpkg-shlibdeps looks the arm64 libraries up for the package's architecture.
  if DEB_HOST_ARCH=arm64 make_debs "$arm_bdir" "$tmp/deb-arm64" -D CPACK_COMPONENTS_ALL=guest; then
    ok "cpack: arm64 velmora-guest"
    guest_arm=$(ls "$tmp"/deb-arm64/velmora-guest_*_arm64.deb)
    debs+=("$guest_arm")
    m=aarch64-linux-gnu
    expect_in "$guest_arm" /usr/bin/velmora-play "/usr/lib/$m/libvelmora-client.so.0.2.0" \
      "/usr/lib/$m/alsa-lib/libasound_module_pcm_velmora.so" /usr/share/alsa/alsa.conf.d/50-velmora.conf
    check "arm64 velmora-play is an aarch64 program" \
      bash -c "dpkg-deb --fsys-tarfile '$guest_arm' | tar -xO ./usr/bin/velmora-play | file - | grep -q aarch64"
    check "arm64 velmora-guest Depends names libasound2" grep -q 'libasound2' <(dpkg-deb -f "$guest_arm" Depends)
  else
    bad "cpack: arm64 velmora-guest"
  fi
else
  echo "  no arm64 build in $arm_bdir (scripts/test-cross.sh arm64 makes it): arm64 package not built"
fi
if command -v lintian >/dev/null && [ ${#debs[@]} -gt 0 ]; then
  lintian --allow-root "${debs[@]}" >"$tmp/lintian.log" 2>&1
  sed 's/^/  /' "$tmp/lintian.log"
  check "lintian: no errors" bash -c "! grep -q '^E:' '$tmp/lintian.log'"
elif [ ${#debs[@]} -gt 0 ]; then
  bad "lintian is not installed (scripts/setup.sh installs it)"
fi

# ---------------------------------------------------------------------------
echo "=== install: dpkg -i, the demo from the installed files, dpkg -r and --purge"
if [ "$(id -u)" -ne 0 ] || { [ "${CI:-}" != true ] && [ "${VELMORA_TEST_DPKG:-}" != 1 ]; }; then
  echo "  skipped: installs into the system; runs only as root with CI=true or VELMORA_TEST_DPKG=1"
elif [ -z "${guest:-}" ] || [ -z "${host:-}" ]; then
  bad "dpkg test: no amd64 packages to install"
elif known=$(dpkg-query -W -f '${Package}:${Architecture} (${db:Status-Abbrev})\n' $our_packages 2>/dev/null)
     [ -n "$known" ]; then
  # Someone's own installation (or the configuration a removal kept): this
  # check would remove it, so it does not run.
  echo "  skipped: dpkg knows $(echo $known) on this machine already; not touching it (dpkg --purge $our_packages first to run this check)"
else
  before=$(snapshot)
  tree_before="$tmp/etc-usr.before"
  etc_usr_tree >"$tree_before"
  installed_packages=($our_packages)
  if dpkg_retry -i "$guest" "$host" >"$tmp/dpkg-i.log"; then
    ok "dpkg -i $our_packages"
    check "postinst linked /etc/alsa/conf.d/50-velmora.conf" \
      test "$(readlink /etc/alsa/conf.d/50-velmora.conf)" = /usr/share/alsa/alsa.conf.d/50-velmora.conf
    check "velmora-relay --version" grep -qx 'velmora-relay [0-9.]*' <(/usr/bin/velmora-relay --version)
    check "pkg-config --cflags velmora-client: no path through pkgconfig/.." \
      bash -c "pkg-config --cflags --libs velmora-client && ! pkg-config --cflags --libs velmora-client | grep -q '\.\.'"
    if grep -rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/; then
      # Slim images tell dpkg to drop every man page; read the packaged one.
      echo "  dpkg excludes /usr/share/man on this machine: reading the packaged page with man -l"
      dpkg-deb --fsys-tarfile "$host" | tar -xO ./usr/share/man/man1/velmora-relay.1.gz >"$tmp/velmora-relay.1.gz"
      check "man -l velmora-relay.1.gz" bash -c "MANPAGER=cat man -l '$tmp/velmora-relay.1.gz' 2>/dev/null | grep -q 'velmora-relay -'"
    else
      check "man velmora-relay" bash -c "MANPAGER=cat man velmora-relay 2>/dev/null | grep -q 'velmora-relay -'"
      check "man 5 velmora-alsa" bash -c "MANPAGER=cat man 5 velmora-alsa 2>/dev/null | grep -q 'type velmora'"
    fi
    pa_module=$(ls /usr/lib/pulse-*/modules/module-quillon-sink.so)
    # (the daemon has its private libpulsecore loaded; ldd needs it named)
    aaudio_for_module=$(LD_LIBRARY_PATH=$(dirname "$(ls /usr/lib/*/pulseaudio/libpulsecore-*.so)") ldd "$pa_module" |
                        awk '$1 == "libaaudio.so" {print $3}')
    check "the installed module finds the installed libaaudio" \
      test "$(realpath -m "${aaudio_for_module:-none}")" = /usr/lib/x86_64-linux-gnu/velmora/libaaudio.so

    # As the README says: the relay on $XDG_RUNTIME_DIR, clients by default.
    run="$tmp/run"; out="$tmp/dpkg-out"; mkdir -p "$run" "$tmp/empty-home"
    if start_relay /usr/bin/velmora-relay "$run/velmora-relay" "$out" XDG_RUNTIME_DIR="$run"; then
      ok "installed velmora-relay listens on \$XDG_RUNTIME_DIR/velmora-relay"
      XDG_RUNTIME_DIR="$run" HOME="$tmp/empty-home" /usr/bin/velmora-play --tone --seconds 1 --name play --quiet
      check "installed velmora-play exits 0" test $? -eq 0
      wav=$(client_wav "$out" play) && check "velmora-play's tone in the engine's WAV" is_tone "$wav" play ||
        bad "velmora-play's stream not found"
      if XDG_RUNTIME_DIR="$run" HOME="$tmp/empty-home" aplay -q -D velmora "$tmp/some.wav" 2>"$tmp/aplay.err"; then
        ok "aplay -D velmora with the system's ALSA configuration"
        wav=$(client_wav "$out" alsa) && check "aplay's tone in the engine's WAV" is_tone "$wav" aplay ||
          bad "aplay's stream not found"
      else
        cat "$tmp/aplay.err"; bad "aplay -D velmora with the system's ALSA configuration"
      fi
      # A user without the relay's XDG_RUNTIME_DIR: the socket field and the
      # default PCM in ~/.asoundrc, as the guest guide shows.
      mkdir -p "$tmp/user-home"
      cat >"$tmp/user-home/.asoundrc" <<EOF
pcm.velmora_relay.socket "$run/velmora-relay"
pcm.!default "velmora"
EOF
      if env -u XDG_RUNTIME_DIR HOME="$tmp/user-home" aplay -q "$tmp/some.wav" 2>"$tmp/aplay.err"; then
        check "aplay with velmora as the default PCM from ~/.asoundrc reached the relay" \
          test "$(grep -cE "$log_line\\[[0-9-]+\\] hello from alsa:" "$out/relay.log")" -eq 2
      else
        cat "$tmp/aplay.err"; bad "aplay with velmora as the default PCM from ~/.asoundrc"
      fi
      stop_relay
    else
      cat "$out/relay.log"; bad "installed velmora-relay listens"
    fi
  else
    cat "$tmp/dpkg-i.log"; bad "dpkg -i velmora-guest velmora-host-dev"
  fi
  # What dpkg installed (less what a path-exclude of this machine dropped) and
  # the conffiles among it, recorded before anything is removed.
  { pkg_files "$guest"; pkg_files "$host"; dpkg-query -L $our_packages 2>/dev/null; } | sort -u >"$tmp/files"
  dpkg-query -W -f '${Conffiles}\n' $our_packages 2>/dev/null | awk 'NF {print $1}' | sort -u >"$tmp/conffiles"
  if dpkg_retry -r $our_packages >"$tmp/dpkg-r.log"; then
    ok "dpkg -r $our_packages"
  else
    cat "$tmp/dpkg-r.log"; bad "dpkg -r $our_packages"
  fi
  left=$(grep -vxF -f "$tmp/conffiles" "$tmp/files" | left_behind "$tree_before")
  check "dpkg -r leaves no file of the packages but their conffiles" test -z "$left"
  [ -z "$left" ] || echo "$left" | sed 's/^/  left: /'
  check "no /etc/alsa/conf.d/50-velmora.conf left" test ! -e /etc/alsa/conf.d/50-velmora.conf -a ! -L /etc/alsa/conf.d/50-velmora.conf
  check "ALSA, PulseAudio and /usr/local directories as before" test "$before" = "$(snapshot)"
  # A package with maintainer scripts stays known to dpkg ("rc") until purged.
  if dpkg_retry --purge $our_packages >"$tmp/dpkg-p.log"; then
    installed_packages=()
    ok "dpkg --purge $our_packages"
    left=$(left_behind "$tree_before" <"$tmp/files")
    check "dpkg --purge leaves no file of the packages (dpkg -L), conffiles included" test -z "$left"
    [ -z "$left" ] || echo "$left" | sed 's/^/  left: /'
    # Whatever else the packages' scripts made (the ALSA link, directories
    # for it) is new under /etc or /usr and owned by no package.
    new_paths=$(etc_usr_tree | LC_ALL=C comm -13 "$tree_before" - | while read -r f; do
                  dpkg-query -S "$f" >/dev/null 2>&1 || echo "$f"
                done)
    check "no path under /etc or /usr that was not there before the install" test -z "$new_paths"
    [ -z "$new_paths" ] || echo "$new_paths" | sed 's/^/  new: /'
    check "dpkg -l shows none of the packages" bash -c "! dpkg -l $our_packages >/dev/null 2>&1"
    check "dpkg's status and info database keep nothing of them" bash -c \
      "! grep -qxE 'Package: (${our_packages// /|})' /var/lib/dpkg/status &&
       ! ls /var/lib/dpkg/info/ 2>/dev/null | grep -qE '^(${our_packages// /|})(:[a-z0-9]+)?\.'"
  else
    cat "$tmp/dpkg-p.log"; bad "dpkg --purge $our_packages"
  fi
fi

echo
echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
