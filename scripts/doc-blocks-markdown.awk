# SPDX-License-Identifier: MIT
# The command blocks of a Markdown page, for scripts/check-doc-commands.sh:
# indented code blocks (four spaces past the text they belong to, so seven in
# "1. " list items) and ```sh, ```bash and ```shell fences. Each goes into
# out/N.sh (N counting on from `start`) with "file<TAB>line<TAB>marker" in
# out/index; the marker is the text of a "<!-- doc-test: ... -->" comment
# right before the block. Only POSIX awk.
function indent_of(s) { match(s, /^ */); return RLENGTH }
function begin_block(at) { count++; name = out "/" (start + count) ".sh"; printf "" > name
  printf "%s\t%d\t%s\n", file, at, marker >> (out "/index"); marker = ""; pending = "" }
function add(s) { print s >> name }
function end_block() { close(name); in_code = 0; in_fence = 0 }
BEGIN { content = 0; prev_blank = 1 }
{
  line = $0
  if (in_fence) {
    if (line ~ /^ *(```|~~~)/) { if (fence_runs) end_block(); else in_fence = 0; prev_blank = 0; next }
    if (fence_runs) add(substr(line, fence_indent + 1))
    next
  }
  if (in_code) {
    if (line ~ /^ *$/) { pending = pending "\n"; next }
    if (indent_of(line) >= code_indent) { if (pending != "") { printf "%s", pending >> name; pending = "" }
      add(substr(line, code_indent + 1)); next }
    end_block()
  }
  if (line ~ /^ *(```|~~~)/) {
    fence_indent = indent_of(line)
    lang = line; sub(/^ *(```|~~~)[`~]*/, "", lang); sub(/[ {].*$/, "", lang)
    fence_runs = (lang == "sh" || lang == "bash" || lang == "shell")
    in_fence = 1
    if (fence_runs) begin_block(NR + 1); else marker = ""
    next
  }
  if (line ~ /^ *$/) { prev_blank = 1; next }
  if (prev_blank && indent_of(line) >= content + 4) {
    code_indent = indent_of(line); in_code = 1; begin_block(NR); add(substr(line, code_indent + 1)); next
  }
  if (line ~ /^ *<!-- doc-test: .* -->$/) {
    if (indent_of(line) < content) content = indent_of(line)
    marker = line; sub(/^ *<!-- doc-test: /, "", marker); sub(/ -->$/, "", marker); prev_blank = 0; next
  }
  marker = ""
  if (match(line, /^ *([-*+]|[0-9]+[.)]) +/)) content = RLENGTH
  else if (prev_blank) content = indent_of(line)
  prev_blank = 0
}
END { if (in_code || (in_fence && fence_runs)) close(name) }
