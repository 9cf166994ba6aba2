#!/bin/sh
# Instructions per sample of the codec's row functions, counted by callgrind:
# a figure that does not move with the machine's load, unlike the times of
# the Google Benchmark suites.
#   bench/instructions.sh [BIN_DIR]     (default build/native-bench/bin)
set -eu
bin=${1:-build/native-bench/bin}
command -v valgrind > /dev/null || { echo "needs valgrind" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count WORK WHAT FUNCTION: instructions inside FUNCTION per sample.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" --toggle-collect="$3*" \
    "$bin/row_work" "$1" "$2" > "$work/stdout" 2> "$work/stderr" || { cat "$work/stderr"; exit 1; }
  samples=$(sed -n 's/^\([0-9]*\) samples.*/\1/p' "$work/stdout")
  ir=$(sed -n 's/^summary: //p' "$work/out")
  # Nothing collected means FUNCTION names no function (a rename).
  [ "${ir:-0}" -gt 0 ] || { echo "instructions.sh: no instructions inside $3" >&2; exit 1; }
  awk -v w="$1 $2" -v ir="$ir" -v n="$samples" 'BEGIN { printf "| %-17s | %7.2f |\n", w, ir / n }'
}

echo "| row function, rows | instructions per sample |"
echo "|---|---:|"
for content in noise photo flat mixed; do count decode "$content" FltRleDecodeRow; done
for content in noise photo flat mixed; do count pack "$content" FltPackRleRow; done
count interleave-three 3 sgi::InterleaveThree
for n in 1 3 4; do count extract "$n" sgi::ExtractChannel; done
