#!/bin/sh
# make bench: the row functions (bench/row_bench.cpp: callgrind's counts
# natively; times on both builds, in bench/wine.sh), the whole-process jobs
# against their floor and the peers (bench/jobs.sh) and the Windows build
# per file (bench/wine.sh), then the page (bench/report.py).
#   bench/run.sh NATIVE_BUILD WIN32_BENCH_BUILD RESULTS PAGE.md [LAST.tsv]
#     RESULTS  a folder for the raw figures (emptied first)
#     LAST.tsv the ratios of the run before (read, then rewritten); the page
#              shows how far each ratio moved since
#   BENCH=quick   the photo pictures only, and the counts of photo rows
set -eu
native=$1 win32=$2 results=$3 page=$4 last=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$native/bin" && pwd)
for tool in hyperfine /usr/bin/time /usr/bin/python3; do
  command -v "$tool" > /dev/null || { echo "run.sh: needs $tool" >&2; exit 2; }
done
rm -rf "$results"
mkdir -p "$results"
results=$(cd "$results" && pwd)
# Inputs on disk, in the page cache; outputs on tmpfs: a file renamed over
# another on ext4 forces its writeback, which no program here would pay for
# on a user's disk alike. tmpfs is memory the system cannot reclaim, so
# only the outputs go there.
work=$(mktemp -d "${TMPDIR:-/tmp}/sgiflt-bench.XXXXXX")
outputs=$(mktemp -d -p /dev/shm sgiflt-bench.XXXXXX)
trap 'rm -rf "$work" "$outputs"' EXIT
start=$(date +%s)
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit=$(git -C "$here" rev-parse --short HEAD 2> /dev/null || echo unknown)"
  echo "bench=${BENCH:-full}"
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "cores=$(nproc)"
  echo "memory=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "system=$(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r)"
  echo "compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$native/CMakeCache.txt" | head -n 1 | xargs -I{} sh -c '{} --version' | head -n 1)"
  echo "imagemagick=$(convert-im6.q16 -version 2> /dev/null | head -n 1 | sed 's/^Version: //; s/ http.*//')"
  echo "graphicsmagick=$(gm version 2> /dev/null | head -n 1 | sed 's/ http.*//')"
  echo "netpbm=$(sgitopnm --version 2>&1 | sed -n 's/.*Netpbm Version: //p' | head -n 1)"
  echo "pillow=$(/usr/bin/python3 -c 'import PIL; print(PIL.__version__)' 2> /dev/null)"
  echo "hyperfine=$(hyperfine --version)"
  echo "load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)"
} > "$results/machine.txt"

kinds="photo flat noisy"
# Fewer rounds for a quick look: the ratios spread more.
[ "${BENCH:-}" = quick ] && kinds=photo && export ROUNDS=${ROUNDS:-7} COPIES=${COPIES:-5} ROW_ROUNDS=${ROW_ROUNDS:-3}
echo "run.sh: pictures" >&2
mkdir -p "$work/1"
for kind in $kinds; do
  for shape in rgb rgba; do
    n=3
    [ $shape = rgba ] && n=4
    "$bin/make_picture" "$kind" 4096 4096 $n "$work/1/$kind-$shape.pam"
    "$bin/flthost" save "$work/1/$kind-$shape.pam" "$work/1/$kind-$shape-rle.sgi" --rle
    printf '%s\t%s\n' "$kind-$shape-rle.sgi" "$(wc -c < "$work/1/$kind-$shape-rle.sgi")"
  done
done > "$results/sizes.tsv"

echo "run.sh: row functions counted" >&2
# Instructions and branch misses per sample inside RunWork, each path.
"$bin/row_bench" list | while IFS='	' read -r work top; do
  [ "${BENCH:-}" = quick ] && case $work in *photo* | interleave* | extract*) ;; *) continue ;; esac
  for path in avx2 sse portable; do
    [ $path = avx2 ] && [ "$top" != avx2 ] && continue
    valgrind --tool=callgrind --branch-sim=yes --toggle-collect=RunWork \
      --callgrind-out-file="$results/callgrind.out" "$bin/row_bench" count "$work" $path \
      < /dev/null > "$results/count.txt" 2> /dev/null
    samples=$(sed -n 's/^\([0-9]*\) samples.*/\1/p' "$results/count.txt")
    # events: Ir Bc Bcm Bi Bim
    sed -n 's/^summary: //p' "$results/callgrind.out" |
      awk -v w="$work" -v p=$path -v n="$samples" '$1 > 0 {
        printf "%s\t%s\t%.3f\t%.4f\n", w, p, $1 / n, ($3 + $5) / n }'
  done
done > "$results/counts.tsv"
rm -f "$results/callgrind.out" "$results/count.txt"
[ -s "$results/counts.tsv" ] || { echo "run.sh: callgrind counted nothing" >&2; exit 1; }

echo "run.sh: whole-process jobs" >&2
KINDS=$kinds sh "$here/jobs.sh" "$bin" "$work" "$outputs" "$results"
echo "run.sh: row functions timed, and under Wine" >&2
sh "$here/wine.sh" "$win32/bin" "$bin" "$work" "$outputs" "$results"
echo "load_end=$(cut -d ' ' -f 1-3 /proc/loadavg)" >> "$results/machine.txt"
echo "seconds=$(($(date +%s) - start))" >> "$results/machine.txt"

/usr/bin/python3 "$here/report.py" "$results" "$last" > "$page.tmp"
[ -n "$last" ] && cp "$results/ratios.tsv" "$last"
mv "$page.tmp" "$page"
echo "run.sh: wrote $page" >&2
