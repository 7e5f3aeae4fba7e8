#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the doc command check on pages made here: working blocks pass; a block
# naming a program that is not there, a loop that never ends (cut by its
# time-out) and a man page example that fails are each reported with their
# page and line; skipped blocks, configuration fences and text are not run.
# Usage: check_sees_broken_commands.sh CHECK_SCRIPT BUILD_DIR
set -uo pipefail
check=$1
bdir=$2
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/docs/man"
cat >"$work/tree/README.md" <<'EOF2'
# Page

A block that works, with the installed tools on PATH:

    velmora-play --version
    test -x build/plain/client/tools/velmora-play

A block naming a path that is not there:

    build/plain/client/velmora-rec --version

1. In a list:

   <!-- doc-test: timeout 3 -->

       until [ -S "$XDG_RUNTIME_DIR/nothing-listens" ]; do sleep 0.1; done

<!-- doc-test: skip (would fail: not run) -->

    false

```text
false
```

```sh
test -n "$HOME" && test -d "$XDG_RUNTIME_DIR"
```
EOF2
cat >"$work/tree/docs/man/tool.1" <<'EOF2'
.TH TOOL 1
.SH DESCRIPTION
.nf
false
.fi
.SH EXAMPLES
.\" doc-test: relay
.nf
.RS
velmora\-play \-\-tone \-\-seconds 1 \-\-quiet
.RE
.fi
.PP
.nf
.RS
velmora\-play \-\-no\-such\-option
.RE
.fi
EOF2
mkdir -p "$work/tree/build"
ln -s "$bdir" "$work/tree/build/plain"
out=$(bash "$check" --tree "$work/tree" --build "$bdir" README.md docs/man/tool.1 2>&1)
rc=$?
failures=0
expect() { grep -qF -- "$1" <<<"$out" || { echo "FAIL the report does not say '$1'"; failures=$((failures + 1)); }; }
refuse() { ! grep -qF -- "$1" <<<"$out" || { echo "FAIL the report says '$1'"; failures=$((failures + 1)); }; }
[ $rc -eq 1 ] || { echo "FAIL exit $rc, expected 1"; failures=$((failures + 1)); }
user=$(id -un)
expect "ok   README.md:5 (as $user)"
expect "FAIL README.md:10 (as $user): exit 127"
expect "FAIL README.md:16 (as $user): still running after 3 s"
expect "ok   README.md:27 (as $user)"
expect "ok   docs/man/tool.1:9 (as $user)"
expect "FAIL docs/man/tool.1:15 (as $user): exit 2"
refuse "README.md:20"
refuse "README.md:23"
refuse "tool.1:4"
users=1; [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null && users=2
expect "doc commands: $((3 * users)) passed, $((3 * users)) failed, 1 skipped"
[ $failures -eq 0 ] && { echo "ok   the check names each broken block and passes the rest"; exit 0; }
echo "$out"
exit 1
