#!/usr/bin/env bash
# The project's Markdown as a reader gets it: a text that went through an escape-interpreting
# step (a "\n" in `DOMAIN\name` read as a line break, "\\" as one backslash) breaks a table
# row in two and leaves a code span open at the end of the line, or leaves a control
# character in the text. Outside fenced blocks every table row holds whole code spans and
# ends with its last cell's "|"; no code span names a UNC path with one leading backslash
# (`\server\share`); no file holds a control character but the line end.
# usage: check-markdown.sh <file.md>...
set -u
status=0
for f in "$@"; do
  [ -f "$f" ] || { echo "FAIL: no $f"; status=1; continue; }
  bad=$(awk '
    /^[ ]*```/ { fenced = !fenced; next }
    fenced { next }
    /^\|/ {
      line = $0
      ticks = gsub(/`/, "`", line)
      if (ticks % 2 == 1) { print FILENAME ":" NR ": a code span ends with the line: " substr($0, 1, 120); next }
      if ($0 !~ /\|[ ]*$/) print FILENAME ":" NR ": a table row without its closing |: " substr($0, 1, 120)
    }
    # A code span `\a\b`: a UNC name that lost one of its two leading backslashes.
    { line = $0
      while (match(line, /`\\[^\\`][^`]*\\[^`]*`/)) {
        print FILENAME ":" NR ": a UNC name with one leading backslash: " substr(line, RSTART, RLENGTH)
        line = substr(line, RSTART + RLENGTH)
      } }' "$f")
  if [ -n "$bad" ]; then printf 'FAIL: %s\n' "$bad"; status=1; fi
  if LC_ALL=C grep -nP '[\x00-\x08\x0b-\x1f\x7f]' "$f" | head -n 5 | grep .; then
    echo "FAIL: $f holds control characters (above)"
    status=1
  fi
done
[ $status -eq 0 ] && echo "PASS: $# files"
exit $status
