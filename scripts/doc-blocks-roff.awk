# SPDX-License-Identifier: MIT
# The command blocks of a man page's EXAMPLES section, for
# scripts/check-doc-commands.sh: each .nf ... .fi block, its roff escapes
# undone, into out/N.sh with "file<TAB>line<TAB>marker" in out/index; the
# marker is the text of a '.\" doc-test: ...' comment before the block.
# Only POSIX awk.
function unroff(s) {
  gsub(/\\f[BIRP]/, "", s); gsub(/\\-/, "-", s); gsub(/\\\(aq/, "'", s); gsub(/\\\(dq/, "\"", s)
  gsub(/\\&/, "", s); gsub(/\\e/, "\\", s)
  return s
}
/^\.SH/ { examples = ($0 ~ /^\.SH +"?EXAMPLES?"?$/); marker = ""; next }
!examples { next }
/^\.\\" doc-test: / { marker = $0; sub(/^\.\\" doc-test: /, "", marker); next }
/^\.nf/ { in_block = 1; count++; name = out "/" (start + count) ".sh"; printf "" > name
  printf "%s\t%d\t%s\n", file, NR + 1, marker >> (out "/index"); marker = ""; next }
/^\.fi/ { if (in_block) close(name); in_block = 0; next }
in_block && /^\./ { next }
in_block { print unroff($0) >> name }
