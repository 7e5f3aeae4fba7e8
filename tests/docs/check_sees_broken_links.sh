#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the link check on a small tree of pages made here: as made it must pass
# (its links in code spans and code blocks point nowhere and must be ignored;
# its good links use duplicate headings, punctuation, another page's anchors
# and an image), and with broken links put in it must fail and name each one.
# Usage: check_sees_broken_links.sh CHECK_SCRIPT
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/docs" "$work/tree/build"
  printf 'not a picture\n' >"$work/tree/docs/plot.png"
  cat >"$work/tree/README.md" <<'EOF'
# Front page

See the [guide](docs/guide.md), its [options](docs/guide.md#options-and---flags),
the second [Notes](docs/guide.md#notes-1) and the [third](docs/guide.md#notes-2),
[Setext one](docs/guide.md#a-setext-heading), back to [the top](#front-page).
An [external page](https://example.invalid/nothing.md) and [mail](mailto:nobody@example.invalid)
are not fetched. ![A plot](docs/plot.png "with a title")

Not links: `[code](docs/missing-in-span.md)` and ``[two](docs/missing-in-double-span.md)``.

```sh
echo "[fenced](docs/missing-in-fence.md)"
```

~~~
[tilde](docs/missing-in-tilde-fence.md)
~~~

    [indented](docs/missing-in-indented-code.md)

1. A list item

       [indented in a list](docs/missing-in-list-code.md)

[ref]: docs/guide.md#notes
EOF
  cat >"$work/tree/docs/guide.md" <<'EOF'
# Guide

(Back to the [front page](../README.md#front-page).)

## Options, and `--flags`

## Notes

## Notes

## Notes

A setext heading
----------------

See [options](#options-and---flags) and the [plot](plot.png).
EOF
  # a page under build/ is not checked
  printf '[nowhere](missing.md)\n' >"$work/tree/build/ignored.md"
}

failures=0
run_check() { out=$(bash "$check" "$work/tree" 2>&1); rc=$?; }

fresh_tree
run_check
if [ "$rc" -ne 0 ]; then
  echo "FAIL the tree as made: exit $rc, expected 0"; echo "$out"; failures=$((failures + 1))
else
  echo "ok   the tree as made passes"
fi

# name | what to do to the tree | text the report must contain
cases=(
  "missing page|echo 'A [lost page](docs/missing.md).' >>README.md|README.md:26: broken link docs/missing.md (no such file"
  "anchor on another page|echo 'The [lost part](../README.md#no-such-heading).' >>docs/guide.md|docs/guide.md:17: broken link ../README.md#no-such-heading (no heading"
  "anchor on the same page|echo 'The [lost part](#optionsand--flags).' >>docs/guide.md|docs/guide.md:17: broken link #optionsand--flags (no heading"
  "one duplicate too many|echo 'The [fourth](docs/guide.md#notes-3).' >>README.md|README.md:26: broken link docs/guide.md#notes-3 (no heading"
  "missing image|echo '![lost](lost.png)' >>docs/guide.md|docs/guide.md:17: broken link lost.png (no such file"
  "outside the tree|echo '[up](../../elsewhere.md)' >>docs/guide.md|docs/guide.md:17: broken link ../../elsewhere.md (outside the tree"
  "broken reference definition|echo '[gone]: docs/gone.md' >>README.md|README.md:26: broken link docs/gone.md (no such file"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name action expect <<<"$c"
  fresh_tree
  (cd "$work/tree" && eval "$action")
  run_check
  if [ "$rc" -ne 1 ]; then
    echo "FAIL $name: exit $rc, expected 1"; echo "$out"; failures=$((failures + 1))
  elif ! grep -qF -- "$expect" <<<"$out"; then
    echo "FAIL $name: the report does not say '$expect'"; echo "$out"; failures=$((failures + 1))
  elif [ "$(grep -c ': broken link ' <<<"$out")" -ne 1 ]; then
    echo "FAIL $name: more than the one broken link reported"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done

# A broken link and a broken anchor at once: both named, the count says two.
fresh_tree
echo 'A [lost page](docs/missing.md).' >>"$work/tree/README.md"
echo 'The [lost part](../README.md#no-such-heading).' >>"$work/tree/docs/guide.md"
run_check
if [ "$rc" -ne 1 ] \
   || ! grep -qF 'README.md:26: broken link docs/missing.md (' <<<"$out" \
   || ! grep -qF 'docs/guide.md:17: broken link ../README.md#no-such-heading (' <<<"$out" \
   || ! grep -q ', 2 broken$' <<<"$out"; then
  echo "FAIL a broken link and a broken anchor: exit $rc"; echo "$out"; failures=$((failures + 1))
else
  echo "ok   a broken link and a broken anchor are both named"
fi
[ "$failures" -eq 0 ]
