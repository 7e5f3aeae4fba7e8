#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Turns a ring statistics CSV of velmora-play --stats-csv
# (time_s,target_fill,device_buffer,burst,underruns,fill) into a PNG with
# gnuplot: the ring's target fill, the device buffer and the ring's fill in
# milliseconds over time, and the underrun count on the right axis.
#
# Usage: scripts/plot-ring-stats.sh STATS.csv OUT.png [TITLE] [MARKS [MARKS_TITLE]]
#   MARKS: optional file with one time in seconds per line (on the CSV's time
#   axis), e.g. when xruns were injected; drawn as dashed vertical lines and
#   named MARKS_TITLE in the key (default "marked events").
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 5 ]; then
  echo "usage: $0 STATS.csv OUT.png [TITLE] [MARKS [MARKS_TITLE]]" >&2
  exit 2
fi
csv=$1
png=$2
title=${3:-velmora ring statistics}
marks=${4:-}
marks_title=${5:-marked events}

command -v gnuplot >/dev/null || { echo "$0: gnuplot not found (Debian package gnuplot-nox)" >&2; exit 1; }
[ -r "$csv" ] || { echo "$0: cannot read $csv" >&2; exit 1; }
[ "$(wc -l <"$csv")" -ge 2 ] || { echo "$0: $csv has no rows" >&2; exit 1; }
[ -z "$marks" ] || [ -r "$marks" ] || { echo "$0: cannot read $marks" >&2; exit 1; }

# Strings reach gnuplot as variables, never spliced into its script.
q() { printf "'%s'" "${1//\'/\'\'}"; }  # a gnuplot single-quoted string
gnuplot -e "csv=$(q "$csv"); png=$(q "$png"); title=$(q "$title"); marks=$(q "$marks"); marks_title=$(q "$marks_title")" \
  /dev/stdin <<'GNUPLOT'
set terminal pngcairo size 1200,600 font "Sans,10"
set output png
set datafile separator ","
mark_style = 'nohead dt 2 lw 1 lc rgb "#d62728"'
# Before the key settings: with columnhead the first mark would be taken for a header.
if (marks ne "") {
  stats marks using 1 nooutput
  do for [i = 0:STATS_records - 1] {
    stats marks every ::i::i using 1 nooutput
    eval sprintf("set arrow from %.6f, graph 0 to %.6f, graph 1 %s", STATS_min, STATS_min, mark_style)
  }
}

set key autotitle columnhead
set title title
set xlabel "time (s)"
set ylabel "milliseconds (frames / 48)"
set y2label "underruns (total)"
set ytics nomirror
set y2tics
set grid xtics ytics
set key below horizontal
set bmargin 5.5
set yrange [0:*]
set y2range [0:*]

plot csv using 1:($6/48.0) with lines lw 1 lc rgb "#b0b0b0" title "ring fill", \
     csv using 1:($2/48.0) with steps lw 2 lc rgb "#1f77b4" title "ring target fill", \
     csv using 1:($3/48.0) with steps lw 2 lc rgb "#2ca02c" title "device buffer", \
     csv using 1:5 axes x1y2 with steps lw 1 lc rgb "#ff7f0e" title "underruns (right axis)", \
     for [k = 1:(marks ne "" ? 1 : 0)] keyentry with lines dt 2 lw 1 lc rgb "#d62728" title marks_title
GNUPLOT
echo "$png"
