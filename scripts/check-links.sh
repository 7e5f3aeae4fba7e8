#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the relative links and images of the project's Markdown pages: every
# *.md file of the tree (not under .git/, build/, out/ or .deps/). For each
# link or image whose target has no scheme (http:, https:, mailto:, ... are
# skipped, nothing is fetched) the target must exist, and a #anchor, on the same
# page or another Markdown page, must be a heading of that page by GitHub's
# rules: lower case, punctuation but '-' and '_' removed, spaces to '-', and a
# repeated heading gets -1, -2, ... Links in code spans and code blocks (fenced
# or indented) are not links and are ignored. Inline links, reference
# definitions ("[name]: target") and HTML href/src attributes are checked.
# Prints "FILE:LINE: broken link TARGET (reason)" for each broken link, then a
# summary line; exits 1 when a link is broken, 2 on a usage error.
# Usage: scripts/check-links.sh [TOP]   (TOP: the tree, default: this one)
set -uo pipefail
export LC_ALL=C

top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[ -d "$top" ] || { echo "check-links: $top: no such directory" >&2; exit 2; }
top=$(cd "$top" && pwd)
cd "$top" || exit 2

# One awk program reads the block structure of a page and, by MODE, prints its
# anchors ("anchors": one per line) or its links ("links": FILE TAB LINE TAB
# TARGET). Only POSIX awk: no interval expressions, no gawk extensions.
read -r -d '' scan <<'AWK'
function reset() {
  in_fence = 0; fence_ch = ""; fence_len = 0
  prev_blank = 1; prev_code = 0; list_indent = 0
  para = ""; para_n = 0; para_start = 0; para_list = 0
  for (k in seen) delete seen[k]
}
function indent_of(s) { match(s, /^ */); return RLENGTH }
function run_len(s, i, ch,    n) {
  n = 0
  while (substr(s, i + n, 1) == ch) n++
  return n
}
# The text of a page with its code spans blanked (newlines kept, so that line
# numbers stay right). A backtick run without a closing run of the same length
# is literal text.
function blank_code_spans(s,    out, i, L, c, n, j, m, found, seg) {
  out = ""; i = 1; L = length(s)
  while (i <= L) {
    c = substr(s, i, 1)
    if (c == "\\") { out = out substr(s, i, 2); i += 2; continue }
    if (c == "`") {
      n = run_len(s, i, "`")
      j = i + n; found = 0
      while (j <= L) {
        if (substr(s, j, 1) == "`") {
          m = run_len(s, j, "`")
          if (m == n) { found = 1; break }
          j += m
        } else j++
      }
      if (found) {
        seg = substr(s, i, j + n - i)
        gsub(/[^\n]/, " ", seg)
        out = out seg; i = j + n; continue
      }
      out = out substr(s, i, n); i += n; continue
    }
    out = out c; i++
  }
  return out
}
function blank_comments(s,    p, q, seg) {
  while ((p = index(s, "<!--")) > 0) {
    q = index(substr(s, p + 4), "-->")
    if (q == 0) { seg = substr(s, p); gsub(/[^\n]/, " ", seg); return substr(s, 1, p - 1) seg }
    seg = substr(s, p, q + 6); gsub(/[^\n]/, " ", seg)
    s = substr(s, 1, p - 1) seg substr(s, p + q + 6)
  }
  return s
}
function line_at(s, i,    t) {
  t = substr(s, 1, i)
  return para_start + gsub(/\n/, "", t)
}
function emit(target, line) { print cur_file "\t" line "\t" target }
# Parses a link destination that starts at j (just after "("). Sets DEST and
# DEST_END (the closing parenthesis); returns 0 when this is no inline link.
function parse_dest(s, j,    L, c, start, depth, q, k) {
  L = length(s)
  while (j <= L && (substr(s, j, 1) == " " || substr(s, j, 1) == "\n")) j++
  if (substr(s, j, 1) == "<") {
    k = index(substr(s, j + 1), ">")
    if (k == 0) return 0
    DEST = substr(s, j + 1, k - 1); j = j + k + 1
  } else {
    start = j; depth = 0
    while (j <= L) {
      c = substr(s, j, 1)
      if (c == "\\") { j += 2; continue }
      if (c == " " || c == "\n") break
      if (c == "(") depth++
      if (c == ")") { if (depth == 0) break; depth-- }
      j++
    }
    DEST = substr(s, start, j - start)
  }
  while (j <= L && (substr(s, j, 1) == " " || substr(s, j, 1) == "\n")) j++
  c = substr(s, j, 1)
  if (c == "\"" || c == "'") {
    k = index(substr(s, j + 1), c)
    if (k == 0) return 0
    j = j + k + 1
    while (j <= L && (substr(s, j, 1) == " " || substr(s, j, 1) == "\n")) j++
    c = substr(s, j, 1)
  }
  if (c != ")") return 0
  DEST_END = j
  return 1
}
function para_links(text,    s, L, i, c, sp, rest, off, v) {
  s = blank_comments(blank_code_spans(text))
  L = length(s); sp = 0
  for (i = 1; i <= L; i++) {
    c = substr(s, i, 1)
    if (c == "\\") { i++; continue }
    if (c == "[") { sp++; continue }
    if (c == "]" && sp > 0) {
      sp--
      if (substr(s, i + 1, 1) == "(" && parse_dest(s, i + 2)) {
        emit(DEST == "" ? "\001empty" : DEST, line_at(s, i))
        i = DEST_END
      }
    }
  }
  # HTML attributes
  off = 0; rest = s
  while (match(rest, /(href|src)="[^"]*"/)) {
    v = substr(rest, RSTART, RLENGTH); sub(/^[a-z]*="/, "", v); sub(/"$/, "", v)
    emit(v == "" ? "\001empty" : v, line_at(s, off + RSTART))
    off += RSTART + RLENGTH - 1; rest = substr(rest, RSTART + RLENGTH)
  }
}
function slug(t,    s, out, i, c) {
  s = t
  gsub(/\]\([^)]*\)/, "]", s)
  gsub(/<[^>]*>/, "", s)
  gsub(/^ +| +$/, "", s)
  s = tolower(s)
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (index("abcdefghijklmnopqrstuvwxyz0123456789_-", c) || c > "\177") out = out c
    else if (c == " ") out = out "-"
  }
  return out
}
function heading(t,    s) {
  s = slug(t)
  if (s in seen) { seen[s]++; s = s "-" seen[s] } else seen[s] = 0
  if (MODE == "anchors") print s
}
function flush() {
  if (para_n > 0 && MODE == "links") para_links(para)
  para = ""; para_n = 0; para_list = 0
}
function add_para(l) {
  if (para_n == 0) { para = l; para_start = FNR } else para = para "\n" l
  para_n++
}
FNR == 1 { if (NR > 1) flush(); reset(); cur_file = FILENAME }
{
  line = $0
  sub(/\r$/, "", line)
  gsub(/\t/, "    ", line)
  ind = indent_of(line); rest = substr(line, ind + 1)

  if (in_fence) {
    n = run_len(rest, 1, fence_ch)
    if (n >= fence_len && substr(rest, n + 1) ~ /^ *$/) in_fence = 0
    next
  }
  if (line ~ /^ *$/) { flush(); prev_blank = 1; next }

  # an indented code block: after a blank line (or more code), four columns
  # past the list item's content
  if ((prev_blank || prev_code) && para_n == 0 && ind >= list_indent + 4) {
    prev_code = 1; prev_blank = 0; next
  }
  was_blank = prev_blank; prev_code = 0; prev_blank = 0

  # a fence opens
  if (ind <= list_indent + 3 && (substr(rest, 1, 3) == "```" || substr(rest, 1, 3) == "~~~")) {
    c = substr(rest, 1, 1); n = run_len(rest, 1, c)
    if (!(c == "`" && index(substr(rest, n + 1), "`"))) {
      flush(); in_fence = 1; fence_ch = c; fence_len = n; next
    }
  }

  is_item = (rest ~ /^([-*+]|[0-9]+[.)])( |$)/)
  if (is_item) {
    flush()
    match(rest, /^([-*+]|[0-9]+[.)]) */)
    list_indent = ind + RLENGTH
    if (RLENGTH == length(rest)) list_indent = ind + RLENGTH + 1
  } else if (was_blank && ind < list_indent) {
    list_indent = ind
  }

  if (MODE == "anchors" && line ~ /<[a-zA-Z]/) {
    s = line
    while (match(s, /(id|name)="[^"]*"/)) {
      v = substr(s, RSTART, RLENGTH); sub(/^[a-z]*="/, "", v); sub(/"$/, "", v)
      print v
      s = substr(s, RSTART + RLENGTH)
    }
  }

  # an ATX heading
  if (!is_item && ind <= 3 && match(rest, /^#+( |$)/)) {
    n = run_len(rest, 1, "#")
    if (n <= 6) {
      flush()
      t = substr(rest, n + 1)
      sub(/ +#+ *$/, "", t); sub(/^#+ *$/, "", t)
      add_para(t); flush()
      heading(t)
      next
    }
  }
  # a setext underline turns the paragraph above into a heading
  if (para_n > 0 && !para_list && ind <= 3 && (rest ~ /^=+ *$/ || rest ~ /^-+ *$/)) {
    t = para; gsub(/\n/, " ", t)
    flush()
    heading(t)
    next
  }

  # a reference definition: [name]: target
  if (!is_item && ind <= 3 && match(rest, /^\[[^]]+\]: */)) {
    v = substr(rest, RLENGTH + 1); sub(/ .*/, "", v); sub(/^</, "", v); sub(/>$/, "", v)
    if (MODE == "links" && v != "") emit(v, FNR)
    next
  }

  if (para_n == 0 && is_item) para_list = 1
  add_para(line)
}
END { flush() }
AWK

pages=()
while IFS= read -r f; do pages+=("$f"); done < <(
  find . \( -path ./.git -o -path ./build -o -path ./out -o -path ./.deps \) -prune \
       -o -type f -name '*.md' -print | sed 's|^\./||' | sort)
if [ ${#pages[@]} -eq 0 ]; then
  echo "check-links: no Markdown pages under $top" >&2
  exit 2
fi

declare -A anchors=() scanned=()
anchors_of() {   # anchors_of PAGE: loads PAGE's anchors once
  [ -n "${scanned[$1]:-}" ] && return
  scanned[$1]=1
  local a
  while IFS= read -r a; do anchors["$1#$a"]=1; done < <(awk -v MODE=anchors "$scan" "$1")
}
decode() {   # %XX escapes
  local s=${1//\\/\\\\}
  printf '%b' "${s//%/\\x}"
}

checked=0 broken=0
fail() { echo "$file:$line: broken link $target ($1)"; broken=$((broken + 1)); }
while IFS=$'\t' read -r file line target; do
  checked=$((checked + 1))
  if [ "$target" = $'\001empty' ]; then target='()'; fail "empty target"; continue; fi
  # a scheme (http:, mailto:, ...) or a network path: not ours to check
  if [[ $target =~ ^[A-Za-z][A-Za-z0-9+.-]*: || $target == //* ]]; then
    checked=$((checked - 1)); continue
  fi
  path=${target%%#*} anchor=
  [[ $target == *'#'* ]] && anchor=${target#*#}
  path=${path%%\?*}
  path=$(decode "$path"); anchor=$(decode "$anchor")
  if [ -z "$path" ]; then
    rel=$file
  else
    if [[ $path == /* ]]; then full="$top$path"; else full="$top/$(dirname "$file")/$path"; fi
    rel=$(realpath -m --relative-to="$top" "$full")
    if [[ $rel == ../* || $rel == .. ]]; then fail "outside the tree"; continue; fi
    if [ ! -e "$top/$rel" ]; then fail "no such file: $rel"; continue; fi
  fi
  if [ -n "$anchor" ]; then
    if [ -d "$top/$rel" ]; then fail "an anchor on a directory"; continue; fi
    case $rel in
      *.md|*.MD|*.markdown)
        anchors_of "$rel"
        [ -n "${anchors[$rel#$anchor]:-}" ] || fail "no heading for #$anchor in $rel" ;;
    esac
  fi
done < <(awk -v MODE=links "$scan" "${pages[@]}")

echo "check-links: ${#pages[@]} pages, $checked relative links checked, $broken broken"
[ "$broken" -eq 0 ]
