#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The steps of the guest guide in a chroot, for scripts/check-guest-guide-chroot.sh,
# which runs this as PID 1 of mount and PID namespaces of its own (run alone,
# it refuses: the guide's mounts would land in the machine's namespace).
#
# In docs/guide-guest.md's order:
#   1. debootstrap --variant=minbase bookworm; in the guest, as root,
#      `apt-get install ./velmora-guest_*.deb alsa-utils`
#   2. the relay outside the guest (the build's, the host engine writing WAVs),
#      its socket in <app>/files/run; a "chroot proot" block (a shell in the
#      guest) with each "chroot guest" block on its standard input; then the
#      "chroot" blocks as root outside
#   3. a user of the guest whose files get the "chroot file PATH" blocks
#   4. the "chroot guest" blocks in the guest: as root with
#      XDG_RUNTIME_DIR=/run/velmora (step 3's first way), then as the user
#      (its ~/.asoundrc, the second way); every stream they opened holds sound.
#      Then, checked against what was sent: aplay of a tone file (root: -D
#      velmora; the user: the default PCM), velmora-play --tone and velmora-rec
#      from the relay's microphone (the host engine's 1 kHz tone)
#   6. pulseaudio in the guest with the user's default.pa; paplay's tone
#   7. the relay restarted: aplay reaches the new one through the same binding
#   removing: apt-get purge velmora-guest leaves none of its files; the
#      "chroot leave" blocks unmount everything the steps mounted, and the
#      host's /dev keeps its mounts (they are shared here, as under systemd)
#
# Usage: guest-guide-steps.sh <work dir> <tree> <velmora-relay> <velmora-guest .deb> <mirror>
# Exit 0 all passed, 1 a check failed, 77 skipped (the archive cannot be reached).
set -uo pipefail
export LC_ALL=C
work=$1 tree=$2 relay=$3 deb=$4 mirror=$5
if [ $$ -ne 1 ]; then
  echo "guest-guide-steps.sh: run by scripts/check-guest-guide-chroot.sh, in namespaces of its own" >&2
  exit 2
fi
root=$work/root            # <guest root>
app=$work/app              # /data/data/<app>
blocks=$work/blocks
guest_user=reader
guest_home=/home/$guest_user
guest_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "PASS: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; return 1; fi; }
finish() { echo; echo "guest guide: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit $?; }

relay_pid=
stop_relay() {
  [ -n "$relay_pid" ] || return 0
  kill -TERM "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; relay_pid=
}
mounts_under_root() { findmnt -rn -o TARGET | awk -v r="$root" 'index($0, r "/") == 1' | sort -r; }
guest_processes() { # the processes whose root is the guest's (their /proc/PID/root)
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
}
cleanup() {
  local p m
  for p in $(guest_processes); do kill -KILL "$p" 2>/dev/null; done
  stop_relay
  # What the "chroot leave" blocks did not unmount (they did not run, or
  # failed): innermost first.
  for m in $(mounts_under_root); do umount "$m" 2>/dev/null || umount -l "$m"; done
}
trap cleanup EXIT

# Mounts shared as systemd sets up a host, so that the guide's blocks run where
# an unmount in the guest could reach the host's /dev (only this namespace's
# mounts: they are private copies of the machine's).
mount --make-rshared /
host_dev_mounts() { findmnt -rn -o TARGET | grep -E '^/dev(/|$)' | sort; }
host_dev_before=$(host_dev_mounts)

# --- the docs' blocks; which are the guest's
bash "$tree/scripts/check-doc-commands.sh" --tree "$tree" --extract "$blocks" ||
  { bad "extracting the docs' command blocks"; finish; }
blocks_marked() { # blocks_marked <marker regex>: "N<TAB>FILE:LINE<TAB>MARKER" of each block whose marker matches
  awk -F '\t' -v re="$1" '$3 ~ re { printf "%d\t%s:%s\t%s\n", NR, $1, $2, $3 }' "$blocks/index"
}
[ -n "$(blocks_marked '^chroot')" ] || bad "no block of the docs is marked chroot"
# A block as a reader pastes it, with what it names made real.
substituted() { sed -e "s|<guest root>|$root|g" -e "s|/data/data/<app>|$app|g" "$blocks/$1.sh"; }

# --- how the guest is run
# (apt in the guest reaches the archive as debootstrap did, through a proxy if this machine has one)
proxy_env=()
for v in http_proxy https_proxy no_proxy; do [ -n "${!v:-}" ] && proxy_env+=("$v=${!v}"); done
as_guest() { # as_guest root|user <seconds> <bash script>: in the guest, with a login's environment
  local who=$1 t=$2 as_user=() home=/root name=root envx=()
  if [ "$who" = user ]; then
    as_user=(--userspec="$guest_uid:$guest_uid"); home=$guest_home; name=$guest_user
  fi
  shift 2
  timeout -k 5 "$t" chroot "${as_user[@]}" "$root" /usr/bin/env -i PATH="$guest_path" HOME="$home" USER="$name" \
    LOGNAME="$name" TERM=dumb LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive ${guest_env:-} "${proxy_env[@]}" \
    /bin/bash -e -c "cd && $1" </dev/null
}

# --- what the relay played, from the host engine's files
out=
engine_idle() { # no output stream open: every WAV complete (up to 20 s)
  local i
  for i in $(seq 1 200); do
    socat -t 2 - "UNIX-CONNECT:$work/engine.ctl" <<<streams 2>/dev/null | grep -q ' output ' || return 0
    sleep 0.1
  done
  return 1
}
seen=$work/seen-wavs
: >"$seen"
new_wavs() { # the relay's WAVs since the last call, once complete
  engine_idle || echo "  the relay still has an output stream open after 20 s" >&2
  ls "$out"/output-*.wav 2>/dev/null | sort | comm -23 - "$seen"
  ls "$out"/output-*.wav 2>/dev/null | sort >"$seen.new"; sort -u "$seen" "$seen.new" -o "$seen"
}
sound_stat() { sox "$1" -n remix 1 silence 1 0.01 1% -1 0.01 1% stat 2>&1; }
holds_sound() { # holds_sound <wav>: at least 0.5 s that is not silence
  local s len rms
  s=$(sound_stat "$1"); len=$(awk '/^Length/ {print $3}' <<<"$s"); rms=$(awk '/^RMS +amplitude/ {print $3}' <<<"$s")
  awk -v l="${len:-0}" -v r="${rms:-0}" 'BEGIN { exit !(l >= 0.5 && r > 0.01) }' && return 0
  echo "  $1 holds ${len:-no} s of sound at RMS ${rms:-none}" >&2; return 1
}
is_tone() { # is_tone <wav> <hz> <seconds>: a sine of amplitude 0.5, at least 80 % of it
  local s len rms freq
  s=$(sound_stat "$1")
  len=$(awk '/^Length/ {print $3}' <<<"$s"); rms=$(awk '/^RMS +amplitude/ {print $3}' <<<"$s")
  freq=$(awk '/^Rough +frequency/ {print $3}' <<<"$s")
  awk -v l="${len:-0}" -v r="${rms:-0}" -v f="${freq:-0}" -v hz="$2" -v d="$3" \
    'BEGIN { exit !(l >= 0.8 * d && r > 0.30 && r < 0.40 && f > 0.9 * hz && f < 1.1 * hz) }' && return 0
  echo "  $1 holds ${len:-no} s of sound at RMS ${rms:-none}, ${freq:-no} Hz; not the $3 s tone of $2 Hz" >&2
  return 1
}
one_is_tone() { # one_is_tone <hz> <seconds> <wav>...: one of them holds the tone
  local hz=$1 d=$2 w; shift 2
  [ $# -gt 0 ] || { echo "  the relay played no stream" >&2; return 1; }
  for w in "$@"; do is_tone "$w" "$hz" "$d" 2>/dev/null && return 0; done
  for w in "$@"; do is_tone "$w" "$hz" "$d"; done; return 1
}
all_hold_sound() { # all_hold_sound <wav>...: at least one, each with sound
  local w rc=0
  [ $# -gt 0 ] || { echo "  the relay played no stream" >&2; return 1; }
  for w in "$@"; do holds_sound "$w" || rc=1; done; return $rc
}
start_relay() { # start_relay <out dir>: the relay outside the guest, socket in the app's directory
  out=$1; mkdir -p "$out" "$app/files/run"
  rm -f "$work/engine.ctl"
  AAUDIO_HOST_OUTPUT_DIR="$out" AAUDIO_HOST_CONTROL="$work/engine.ctl" AAUDIO_HOST_CAPTURE=tone:1000 \
    "$relay" --socket "$app/files/run/velmora-relay" --log >>"$work/relay.log" 2>&1 &
  relay_pid=$!
  local i
  for i in $(seq 1 400); do [ -S "$app/files/run/velmora-relay" ] && return 0; kill -0 "$relay_pid" || break; sleep 0.05; done
  tail -n 20 "$work/relay.log" | sed 's/^/  | /'; return 1
}
show_log() { tail -n "${2:-20}" "$1" | sed 's/^/  | /'; }

# --- 1. a minimal Debian 12 and the package, with apt
echo "=== guest guide: debootstrap --variant=minbase bookworm from $mirror"
# (apt in the guest needs the CA certificates for an https mirror; minbase has none)
include=(); [ "${mirror%%://*}" = https ] && include=(--include=ca-certificates)
if ! debootstrap --variant=minbase "${include[@]}" bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  if grep -qE "Failed getting release file|Couldn't download|Temporary failure resolving|Could not resolve" "$work/debootstrap.log"; then
    echo "guest guide: skipped: debootstrap cannot reach $mirror"; show_log "$work/debootstrap.log" 5
    exit 77
  fi
  show_log "$work/debootstrap.log"; bad "debootstrap --variant=minbase bookworm"; finish
fi
ok "debootstrap --variant=minbase bookworm"
cp "$deb" "$root/root/"
echo "=== guest guide: 1. apt-get install ./$(basename "$deb") alsa-utils"
if as_guest root 600 "apt-get update && apt-get install -y ./velmora-guest_*.deb alsa-utils" >"$work/apt.log" 2>&1; then
  ok "in the guest: apt-get install ./$(basename "$deb") alsa-utils"
else
  show_log "$work/apt.log"; bad "in the guest: apt-get install ./$(basename "$deb") alsa-utils"; finish
fi
check "the package linked /etc/alsa/conf.d/50-velmora.conf in the guest" \
  test "$(readlink "$root/etc/alsa/conf.d/50-velmora.conf")" = /usr/share/alsa/alsa.conf.d/50-velmora.conf

# The blocks of one marker that run as root outside the guest, each a test.
run_host_blocks() {
  local n where marker
  while IFS=$'\t' read -r n where marker; do
    if substituted "$n" | (cd "$work" && timeout -k 5 60 bash -e) >"$work/block-$n.log" 2>&1; then
      ok "$where (as root, outside the guest)"
    else
      substituted "$n" | sed 's/^/  > /'; show_log "$work/block-$n.log"; bad "$where (as root, outside the guest)"
    fi
  done < <(blocks_marked "$1")
}

# --- 2. the relay outside, its directory shared into the guest: with proot, then with mounts
echo "=== guest guide: 2. the relay outside the guest; proot; the chroot blocks"
check "velmora-relay listens at /data/data/<app>/files/run/velmora-relay" start_relay "$work/out1" || finish
# A proot block starts a shell in the guest: it gets each "chroot guest" block
# on its standard input, as a reader would type it (after a "set -e", so that
# every command must succeed), before anything is mounted.
while IFS=$'\t' read -r n where marker; do
  command -v proot >/dev/null || { bad "$where: proot is not installed (scripts/setup.sh installs it)"; break; }
  while IFS=$'\t' read -r g gwhere gmarker; do
    if (cd "$work" && timeout -k 5 120 env -i PATH="$guest_path" HOME=/root USER=root LOGNAME=root TERM=dumb \
          LANG=C.UTF-8 XDG_RUNTIME_DIR=/run/velmora "${proxy_env[@]}" bash -e -c "$(substituted "$n")" \
          < <(echo "set -e"; cat "$blocks/$g.sh")) >"$work/block-$n-$g.log" 2>&1; then
      ok "$gwhere (in a proot guest started as $where says, XDG_RUNTIME_DIR=/run/velmora)"
      mapfile -t wavs < <(new_wavs)
      check "every stream of $gwhere in proot holds sound" all_hold_sound "${wavs[@]}"
    else
      substituted "$n" | sed 's/^/  > /'; sed 's/^/  < /' "$blocks/$g.sh"; show_log "$work/block-$n-$g.log"
      bad "$gwhere (in a proot guest started as $where says)"; new_wavs >/dev/null
    fi
  done < <(blocks_marked '^chroot guest$')
done < <(blocks_marked '^chroot proot$')
run_host_blocks '^chroot$'
check "the guest sees the relay's socket at /run/velmora/velmora-relay" test -S "$root/run/velmora/velmora-relay"

# --- 3. a user of the guest and the files the guide has them write
as_guest root 30 "useradd --create-home --shell /bin/bash $guest_user" || bad "useradd $guest_user in the guest"
guest_uid=$(chroot "$root" id -u "$guest_user")
while IFS=$'\t' read -r n where marker; do
  f=${marker#chroot file }; f=$root${f/#\~/$guest_home}
  mkdir -p "$(dirname "$f")" && cat "$blocks/$n.sh" >>"$f"
done < <(blocks_marked '^chroot file ')
chown -R "$guest_uid:$guest_uid" "$root$guest_home"

# --- 4. the guide's tries, then the audio checked against what was sent
echo "=== guest guide: 4. the chroot guest blocks, as root and as $guest_user"
as_root_env="XDG_RUNTIME_DIR=/run/velmora"
while IFS=$'\t' read -r n where marker; do
  for who in root user; do
    label="$where (in the guest as $([ $who = root ] && echo "root, XDG_RUNTIME_DIR=/run/velmora" || echo "$guest_user, ~/.asoundrc"))"
    guest_env=$([ $who = root ] && echo "$as_root_env")
    if as_guest "$who" 120 "$(cat "$blocks/$n.sh")" >"$work/block-$n-$who.log" 2>&1; then
      ok "$label"
      mapfile -t wavs < <(new_wavs)
      check "every stream of $where as $who holds sound" all_hold_sound "${wavs[@]}"
    else
      sed 's/^/  > /' "$blocks/$n.sh"; show_log "$work/block-$n-$who.log"; bad "$label"
      new_wavs >/dev/null
    fi
  done
done < <(blocks_marked '^chroot guest$')
guest_env=

sox -q -n -r 48000 -c 2 -b 16 "$root$guest_home/tone.wav" synth 1 sine 440 vol 0.5 && chown "$guest_uid" "$root$guest_home/tone.wav"
guest_try() { # guest_try <root|user> <what> <hz> <seconds> <command>: it exits 0 and the relay played the tone
  local who=$1 what=$2 hz=$3 d=$4 cmd=$5 log
  log=$work/try-$passed-$failed.log
  if as_guest "$who" 60 "$cmd" >"$log" 2>&1; then
    mapfile -t wavs < <(new_wavs)
    check "$what: the relay played the $d s tone of $hz Hz" one_is_tone "$hz" "$d" "${wavs[@]}"
  else
    show_log "$log"; bad "$what: $cmd"; new_wavs >/dev/null
  fi
}
guest_env=$as_root_env
guest_try root "root: aplay -D velmora of a tone file" 440 1 "aplay -q -D velmora ~$guest_user/tone.wav"
guest_env=
guest_try user "$guest_user: aplay of a tone file on the default PCM" 440 1 "aplay -q tone.wav"
guest_try user "$guest_user: velmora-play --tone" 440 2 "velmora-play --tone --seconds 2 --quiet --socket /run/velmora/velmora-relay"
if as_guest user 60 "velmora-rec --seconds 2 --socket /run/velmora/velmora-relay rec.wav" >"$work/rec.log" 2>&1; then
  check "$guest_user: velmora-rec recorded the relay's microphone (the engine's 1 kHz tone)" is_tone "$root$guest_home/rec.wav" 1000 2
else
  show_log "$work/rec.log"; bad "$guest_user: velmora-rec --seconds 2"
fi

# --- 6. a guest PulseAudio on the plugin, with the guide's default.pa
echo "=== guest guide: 6. pulseaudio in the guest"
if as_guest root 600 "apt-get install -y --no-install-recommends pulseaudio pulseaudio-utils" >"$work/apt-pa.log" 2>&1; then
  ok "in the guest: apt-get install pulseaudio pulseaudio-utils"
  if as_guest user 30 "pulseaudio --start --log-target=file:\$HOME/pulse.log && for i in \$(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done; pactl info" >"$work/pa-start.log" 2>&1; then
    ok "$guest_user: pulseaudio --start with ~/.config/pulse/default.pa"
    check "the guest PulseAudio's default sink is velmora" grep -qx 'Default Sink: velmora' "$work/pa-start.log"
    check "the guest PulseAudio's default source is velmora_mic" grep -qx 'Default Source: velmora_mic' "$work/pa-start.log"
    as_guest user 30 "paplay tone.wav" >"$work/paplay.log" 2>&1; rc=$?
    as_guest user 30 "pulseaudio -k" >/dev/null 2>&1
    for i in $(seq 1 100); do [ -z "$(guest_processes)" ] && break; sleep 0.1; done
    if [ $rc -eq 0 ]; then
      mapfile -t wavs < <(new_wavs)
      check "$guest_user: paplay through the guest PulseAudio: the relay played the tone" one_is_tone 440 1 "${wavs[@]}"
    else
      show_log "$work/paplay.log"; bad "$guest_user: paplay tone.wav"; new_wavs >/dev/null
    fi
  else
    show_log "$work/pa-start.log"; show_log "$root$guest_home/pulse.log"; bad "$guest_user: pulseaudio --start"
  fi
  for p in $(guest_processes); do kill -TERM "$p" 2>/dev/null; done
else
  show_log "$work/apt-pa.log"; bad "in the guest: apt-get install pulseaudio pulseaudio-utils"
fi

# --- 7. the relay restarts; the binding of the directory shows its new socket
echo "=== guest guide: 7. the relay restarted"
stop_relay
if check "the relay starts again" start_relay "$work/out2"; then
  seen=$work/seen-wavs2; : >"$seen"
  guest_try user "after the restart, $guest_user: aplay of a tone file" 440 1 "aplay -q tone.wav"
fi
stop_relay

# --- removing it
echo "=== guest guide: removing it"
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^/usr$\|^/$')
if as_guest root 120 "apt-get purge -y velmora-guest" >"$work/purge.log" 2>&1; then
  ok "in the guest: apt-get purge velmora-guest"
  left=$(while read -r f; do
           if [ -L "$root$f" ] || [ -f "$root$f" ]; then echo "$f"
           elif [ -d "$root$f" ] && ! chroot "$root" dpkg-query -S "$f" >/dev/null 2>&1; then echo "$f"; fi
         done <<<"$files")
  check "no file of velmora-guest is left in the guest" test -z "$left"
  [ -z "$left" ] || echo "$left" | sed 's/^/  left: /'
  check "no /etc/alsa/conf.d/50-velmora.conf left in the guest" \
    test ! -e "$root/etc/alsa/conf.d/50-velmora.conf" -a ! -L "$root/etc/alsa/conf.d/50-velmora.conf"
else
  show_log "$work/purge.log"; bad "in the guest: apt-get purge velmora-guest"
fi
for p in $(guest_processes); do kill -KILL "$p" 2>/dev/null; done
run_host_blocks '^chroot leave$'
left=$(mounts_under_root)
check "nothing is mounted in the guest any more" test -z "$left"
[ -z "$left" ] || echo "$left" | sed 's/^/  mounted: /'
check "the host's /dev mounts are all still there" test "$(host_dev_mounts)" = "$host_dev_before"
finish
