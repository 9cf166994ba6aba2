#!/bin/sh
# flthost against peer SGI readers and writers on the same 4096 x 4096
# files, in one run: median wall time (hyperfine) and peak resident memory
# (GNU time) of each, as ratios to ours, written as Markdown with the
# machine it ran on: SGI loads and saves, PNG to SGI and SGI to PNG, and
# flthost's PNG output at each --png-level. Also records the row-function
# figures (Google Benchmark) and their instruction counts (callgrind).
#   bench/compare.sh [BUILD_DIR] [OUT.md]
#     BUILD_DIR  a native-bench build (default build/native-bench)
#     OUT.md     default docs/performance.md
#   RUNS=N       timed runs per command (default 10, after 2 warm-ups)
#   ROUNDS=N     the loads and saves in N rounds, every program of every file
#                in turn within each, RUNS / N runs a round (default 3)
#   LEVEL_RUNS=N the same for the --png-level table (default 3)
#   WINE_RUNS=N  the same under Wine, in rounds of 5 (default 30)
#   WIN32_BUILD=DIR     a win32 build whose flthost.exe runs under Wine
#                       (default build/win32; skipped when missing)
#   WIN32_BASELINE=REV  the commit whose flthost.exe and sgiflt.dll are
#                       "before" in the Wine tables, built in a temporary
#                       folder (default: the last one before the Windows
#                       file caching; empty: none)
#   LAYER_BASELINE=REV  the commit whose native and Windows builds are
#                       "before" in the per-file and module tables (default:
#                       the last one before the one file layer; empty: none)
#   WIN32_BENCH_BUILD=DIR  a win32 build with SGIFLT_BENCH=ON, for
#                       module_times.exe and row_times.exe (default
#                       build/win32-bench)
#   PER_FILE_ROUNDS=N, PER_FILE_COPIES=N  for bench/per_file.py (5 and 5)
# Needs hyperfine and GNU time (Debian packages "hyperfine", "time"); peers
# that are not installed are reported as missing.
set -eu
build=${1:-build/native-bench}
out=${2:-docs/performance.md}
runs=${RUNS:-10}
rounds=${ROUNDS:-3}
round=1
level_runs=${LEVEL_RUNS:-3}
wine_runs=${WINE_RUNS:-30}
bin=$build/bin
python=/usr/bin/python3  # the system one, which has Pillow
gnu_time=/usr/bin/time

for tool in hyperfine "$gnu_time" "$python"; do
  command -v "$tool" > /dev/null || { echo "compare.sh: needs $tool" >&2; exit 2; }
done
for program in flthost make_picture codec_bench; do
  [ -x "$bin/$program" ] || {
    echo "compare.sh: no $bin/$program; build first:" >&2
    echo "  cmake --preset native-bench -B $build && cmake --build $build" >&2
    exit 2
  }
done
# Every command writes its output there: a regular file in its place (left
# by a tool that renames over its output) would time the page cache.
[ -c /dev/null ] || { echo "compare.sh: /dev/null is not a device" >&2; exit 2; }
flthost=$(cd "$bin" && pwd)/flthost
repo=$(cd "$(dirname "$0")/.." && pwd)
win32=${WIN32_BUILD:-build/win32}
win32_baseline=${WIN32_BASELINE-ed917b3}
layer_baseline=${LAYER_BASELINE-f4ce0b9}
win32_bench=${WIN32_BENCH_BUILD:-build/win32-bench}

work=$(mktemp -d)
wine_prefix=""
cleanup() {
  [ -n "$wine_prefix" ] && WINEPREFIX=$wine_prefix wineserver -k 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
results=$work/results.tsv
: > "$results"
load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)

have() { command -v "$1" > /dev/null 2>&1; }
have_pillow() { "$python" -c 'import PIL.Image' 2> /dev/null; }

# ---- Inputs ------------------------------------------------------------------
# Photographic: smooth light, noise, clipped highlights. Flat: the same scene
# posterised to four levels. Noisy: the scene under noise strong enough that
# its RLE storage is larger than verbatim. Each as RGB, gray and RGBA, each
# stored as RLE and as verbatim by our writer; the peers read exactly these
# files. ImageMagick by its versioned name: `convert` on PATH can be another
# program (a wrapper before it slows every figure).
magick=convert-im6.q16
kinds="photo flat noisy"
shapes="rgb gray rgba"
channels_of() { case $1 in rgb) echo 3 ;; gray) echo 1 ;; rgba) echo 4 ;; esac; }
echo "compare.sh: making the pictures in $work" >&2
for kind in $kinds; do
  for shape in $shapes; do
    name=$kind-$shape
    "$bin/make_picture" "$kind" 4096 4096 "$(channels_of "$shape")" "$work/$name.pam"
    "$flthost" save "$work/$name.pam" "$work/$name-rle.sgi" --rle
    "$flthost" save "$work/$name.pam" "$work/$name-verbatim.sgi"
    # OpenImageIO reads no PAM: the same pixels as PPM or PGM for its saves
    # (there is none for RGBA).
    case $shape in
      rgb) "$flthost" load "$work/$name-rle.sgi" "$work/$name.ppm" ;;
      gray) "$flthost" load "$work/$name-rle.sgi" "$work/$name.pgm" ;;
    esac
  done
done
for kind in photo flat; do
  # PNG input as users most often have it: ImageMagick's default output.
  if have "$magick"; then
    "$magick" "$work/$kind-rgb.pam" "$work/$kind-rgb.png"
  else
    "$flthost" load "$work/$kind-rgb-rle.sgi" "$work/$kind-rgb.png" --png-level 6
  fi
done

# The smallest file, whose load is all start-up.
"$bin/make_picture" photo 1 1 3 "$work/one-pixel.pam"
"$flthost" save "$work/one-pixel.pam" "$work/one-pixel.sgi" --rle

# ---- Measuring -----------------------------------------------------------------
# measure OP FILE TOOL [--writes PATH] [--stdout] -- COMMAND...: appends
#   OP FILE TOOL median_seconds peak_kib written_bytes
# --writes: the command writes PATH, which is removed before every run, so
# nobody pays for deleting the last one, and whose size is recorded; --stdout: it writes PATH as its
# standard output (otherwise standard output is /dev/null). Wall time is
# hyperfine's median; memory is the median of three GNU time runs. A
# command that fails on the file is recorded as failed.
measure() {
  op=$1 file=$2 tool=$3
  shift 3
  written="" stdout=/dev/null
  while [ "$1" != -- ]; do
    case $1 in
      --writes) written=$2; shift 2 ;;
      --stdout) stdout=$written; shift ;;
    esac
  done
  shift
  prepare=true
  [ -n "$written" ] && prepare="rm -f $written"
  rm -f $written
  if ! "$@" > "$stdout" 2> "$work/err"; then
    printf '%s\t%s\t%s\tfailed\tfailed\t-\n' "$op" "$file" "$tool" >> "$results"
    echo "compare.sh: $tool fails on $file: $(head -c 200 "$work/err")" >&2
    return 0
  fi
  output=null
  [ "$stdout" != /dev/null ] && output=$stdout
  warmup=2
  [ "$round" -gt 1 ] && warmup=1
  hyperfine -N --style none --warmup "$warmup" --runs "$runs" --output "$output" \
    --prepare "$prepare" --export-json "$work/run.json" -- "$(quote "$@")" > /dev/null 2>&1
  seconds=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' \
    "$work/run.json")
  kib=-
  if [ "$round" -eq 1 ]; then
    kib=""
    for i in 1 2 3; do
      rm -f $written
      "$gnu_time" -f %M -o "$work/rss" "$@" > "$stdout" 2> /dev/null
      kib="$kib $(tail -n 1 "$work/rss")"
    done
    kib=$(echo $kib | tr ' ' '\n' | sort -n | sed -n 2p)
  fi
  bytes=-
  [ -n "$written" ] && [ -f "$written" ] && bytes=$(wc -c < "$written")
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$op" "$file" "$tool" "$seconds" "$kib" "$bytes" >> "$results"
  echo "  $op $file $tool: $seconds s, $kib KiB, $bytes bytes" >&2
}

# One argument list as a single command line for hyperfine, which splits it
# again by shell quoting rules.
quote() {
  line=""
  for arg in "$@"; do
    line="$line '$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")'"
  done
  printf '%s' "${line# }"
}

pillow_load='import sys; from PIL import Image; Image.open(sys.argv[1]).load()'

echo "compare.sh: start-up" >&2
# A 1 x 1 load is all start-up: held against a process that does nothing and
# one that reads the same tiny file.
measure startup one-pixel.sgi true -- true
measure startup one-pixel.sgi cat -- cat "$work/one-pixel.sgi"
measure startup one-pixel.sgi flthost -- "$flthost" load "$work/one-pixel.sgi" -

# The loads and the saves in rounds: the machine's speed drifts by tens of
# percent over minutes, and a slow stretch that fell on one program's runs
# alone would decide its ratio.
all_runs=$runs
runs=$(((all_runs + rounds - 1) / rounds))
for round in $(seq "$rounds"); do
echo "compare.sh: loads, round $round of $rounds" >&2
for kind in $kinds; do
  for shape in $shapes; do
    for storage in rle verbatim; do
      f=$kind-$shape-$storage.sgi
      p=$work/$f
      measure load "$f" cat -- cat "$p"
      measure load "$f" flthost -- "$flthost" load "$p" -
      have "$magick" && measure load "$f" ImageMagick -- "$magick" "$p" pam:/dev/null
      have gm && measure load "$f" GraphicsMagick -- gm convert "$p" pam:/dev/null
      have sgitopnm && measure load "$f" netpbm -- sgitopnm "$p"
      have_pillow && measure load "$f" Pillow -- "$python" -c "$pillow_load" "$p"
      # Never "-o /dev/null": oiiotool writes a temporary file and renames
      # it over its output, which would replace the device with a file.
      have oiiotool && measure load "$f" OpenImageIO --writes "$work/oiio.ppm" -- oiiotool --native "$p" -o "$work/oiio.ppm"
    done
  done
done

echo "compare.sh: saves, round $round of $rounds" >&2
for kind in $kinds; do
  for shape in $shapes; do
    f=$kind-$shape.pam
    p=$work/$f
    o=$work/out.sgi
    measure save "$f" cat -- cat "$p"
    measure save "$f" flthost --writes "$o" -- "$flthost" save "$p" "$o" --rle
    measure save "$f" "flthost, verbatim" --writes "$o" -- "$flthost" save "$p" "$o"
    have "$magick" && measure save "$f" ImageMagick --writes "$o" -- "$magick" "$p" -depth 8 -compress RLE "sgi:$o"
    have gm && measure save "$f" GraphicsMagick --writes "$o" -- gm convert "$p" -depth 8 -compress RLE "sgi:$o"
    have pnmtosgi && measure save "$f" netpbm --writes "$o" --stdout -- pnmtosgi -rle "$p"
    # It writes verbatim storage only.
    case $shape in rgb) pnm=$work/$kind-$shape.ppm ;; gray) pnm=$work/$kind-$shape.pgm ;; *) pnm="" ;; esac
    if [ -n "$pnm" ]; then
      have oiiotool && measure save "$f" OpenImageIO --writes "$o" -- oiiotool --native "$pnm" -d uint8 -o "$o"
    else
      have oiiotool && printf 'save\t%s\tOpenImageIO\tn/a\tn/a\t-\n' "$f" >> "$results"
    fi
  done
done
done
round=1
runs=$all_runs

echo "compare.sh: PNG to RLE SGI" >&2
for kind in photo flat; do
  f=$kind-rgb.png
  p=$work/$f
  o=$work/out.sgi
  measure pngread "$f" flthost --writes "$o" -- "$flthost" save "$p" "$o" --rle
  # The same with every decoded row in the temporary file instead of memory.
  measure pngread "$f" "flthost, rows spooled" --writes "$o" -- \
    env FLTHOST_ROW_MEMORY=0 "$flthost" save "$p" "$o" --rle
  have "$magick" && measure pngread "$f" ImageMagick --writes "$o" -- "$magick" "$p" -depth 8 -compress RLE "sgi:$o"
  have gm && measure pngread "$f" GraphicsMagick --writes "$o" -- gm convert "$p" -depth 8 -compress RLE "sgi:$o"
done

echo "compare.sh: SGI to PNG" >&2
for kind in photo flat; do
  f=$kind-rgb-rle.sgi
  p=$work/$f
  o=$work/out.png
  measure pngwrite "$f" flthost --writes "$o" -- "$flthost" load "$p" "$o"
  have "$magick" && measure pngwrite "$f" ImageMagick --writes "$o" -- "$magick" "$p" "$o"
  have gm && measure pngwrite "$f" GraphicsMagick --writes "$o" -- gm convert "$p" "$o"
done

echo "compare.sh: --png-level table" >&2
saved_runs=$runs
runs=$level_runs
for kind in photo flat; do
  f=$kind-rgb-rle.sgi
  o=$work/out.png
  measure pnglevel "$f" default --writes "$o" -- "$flthost" load "$work/$f" "$o"
  for level in 0 1 2 3 4 5 6 7 8 9; do
    measure pnglevel "$f" "$level" --writes "$o" -- "$flthost" load "$work/$f" "$o" --png-level "$level"
  done
done
runs=$saved_runs

# ---- flthost.exe under Wine ------------------------------------------------------
# The Windows build against itself before the file caching, on a warm
# wineserver: start-up (flthost.exe loading a 1 x 1 SGI file: the process,
# the module and its first call, which under Wine also starts the desktop
# process for the module's window) is measured by itself, and each figure's excess over it is the work. The
# module's own file calls are counted from Wine's relay log.
win32_exe() { [ -f "$1/bin/flthost.exe" ] && [ -f "$1/bin/sgiflt.dll" ]; }
if have wine && win32_exe "$win32"; then
  echo "compare.sh: flthost.exe under Wine" >&2
  wine_prefix=$work/wineprefix
  export WINEPREFIX="$wine_prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  wineboot -i > /dev/null 2>&1
  wineserver -w
  wineserver -p
  builds="now=$(cd "$win32" && pwd)"
  if [ -n "$win32_baseline" ]; then
    base=$work/baseline
    mkdir -p "$base"
    if git -C "$repo" archive "$win32_baseline" | tar -x -C "$base" 2> /dev/null &&
       (cd "$base" && cmake --preset win32 -DSGIFLT_TESTS=OFF > "$work/baseline.log" 2>&1 &&
        cmake --build --preset win32 -j 8 --target flthost sgiflt >> "$work/baseline.log" 2>&1); then
      builds="$builds before=$base/build/win32"
      echo "win32_baseline=$(git -C "$repo" rev-parse --short "$win32_baseline")" > "$work/wine.txt"
    else
      echo "compare.sh: cannot build $win32_baseline for Windows: $(tail -n 3 "$work/baseline.log" 2> /dev/null)" >&2
    fi
  fi
  echo "wine=$(wine --version)" >> "$work/wine.txt"
  : > "$work/calls.tsv"
  # Every command of both builds in rounds (bench/wine_rounds.py): a start
  # under Wine drifts by tens of milliseconds over minutes, and the figures
  # are differences of medians.
  : > "$work/wine-commands.tsv"
  o=$work/out.sgi
  for b in $builds; do
    label=${b%%=*} dir=${b#*=}
    exe=$dir/bin/flthost.exe
    printf 'start\t-\twine %s\t-\twine\t%s\tload\t%s\t-\n' "$label" "$exe" "$work/one-pixel.sgi"
    for f in photo-rgb-rle.sgi photo-rgb-verbatim.sgi flat-rgb-rle.sgi; do
      printf 'load\t%s\twine %s\t-\twine\t%s\tload\t%s\t-\n' "$f" "$label" "$exe" "$work/$f"
    done
    printf 'save\tphoto-rgb.pam\twine %s\t%s\twine\t%s\tsave\t%s\t%s\t--rle\n' \
      "$label" "$o" "$exe" "$work/photo-rgb.pam" "$o"
  done > "$work/wine-commands.tsv"
  per_round=5
  "$python" "$(dirname "$0")/wine_rounds.py" $(((wine_runs + per_round - 1) / per_round)) "$per_round" \
    "$work/wine-commands.tsv" "$results"
  for b in $builds; do
    label=${b%%=*} dir=${b#*=}
    exe=$dir/bin/flthost.exe
    sh "$(dirname "$0")/win32_calls.sh" "$dir/bin/sgiflt.dll" -- wine "$exe" load "$work/photo-rgb-rle.sgi" - |
      sed "s/ /\t/; s/^/load\twine $label\t/" >> "$work/calls.tsv"
    rm -f "$o"
    sh "$(dirname "$0")/win32_calls.sh" "$dir/bin/sgiflt.dll" -- wine "$exe" save "$work/photo-rgb.pam" "$o" --rle |
      sed "s/ /\t/; s/^/save\twine $label\t/" >> "$work/calls.tsv"
  done
  wineserver -k
  wine_prefix=""
else
  echo "compare.sh: no wine or no $win32/bin/flthost.exe: no Windows figures" >&2
fi

# ---- The file layer: per file and call by call, both builds -------------------
# Each build's flthost converts several copies of a file in one process and
# one copy in another (bench/per_file.py): the difference is what one more
# file costs, start-up amortised. module_times calls the module itself, no
# process start-up at all. "before" is the commit before the one file layer,
# built for the run; the native build runs the same programs.
: > "$work/modtimes.tsv"
: > "$work/perfile.tsv"
if have wine && win32_exe "$win32" && [ -x "$win32_bench/bin/module_times.exe" ]; then
  echo "compare.sh: the file layer, native and under Wine" >&2
  wine_prefix=$work/wineprefix-layer
  export WINEPREFIX="$wine_prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  wineboot -i > /dev/null 2>&1
  wineserver -w
  wineserver -p
  win32_abs=$(cd "$win32" && pwd)
  set -- "native=$flthost" "wine=wine $win32_abs/bin/flthost.exe"
  modules="native=$(cd "$bin" && pwd)/libsgiflt.so wine=$win32_abs/bin/sgiflt.dll"
  if [ -n "$layer_baseline" ]; then
    lbase=$work/layer-baseline
    mkdir -p "$lbase"
    if git -C "$repo" archive "$layer_baseline" | tar -x -C "$lbase" 2> /dev/null &&
       (cd "$lbase" && cmake --preset demo > "$work/layer.log" 2>&1 &&
        cmake --build --preset demo -j 8 --target flthost sgiflt >> "$work/layer.log" 2>&1 &&
        cmake --preset win32 -DSGIFLT_TESTS=OFF >> "$work/layer.log" 2>&1 &&
        cmake --build --preset win32 -j 8 --target flthost sgiflt >> "$work/layer.log" 2>&1); then
      set -- "$@" "native-before=$lbase/build/native/bin/flthost" "wine-before=wine $lbase/build/win32/bin/flthost.exe"
      modules="$modules native-before=$lbase/build/native/bin/libsgiflt.so wine-before=$lbase/build/win32/bin/sgiflt.dll"
      echo "layer_baseline=$(git -C "$repo" rev-parse --short "$layer_baseline")" >> "$work/wine.txt"
    else
      echo "compare.sh: cannot build $layer_baseline: $(tail -n 3 "$work/layer.log" 2> /dev/null)" >&2
    fi
  fi
  printf 'load\t%s\t--to pam\nload\t%s\t--to pam\nsave\t%s\t--to sgi --rle\n' \
    "$work/photo-rgb-rle.sgi" "$work/photo-rgb-verbatim.sgi" "$work/photo-rgb.pam" |
    "$python" "$(dirname "$0")/per_file.py" "${PER_FILE_ROUNDS:-5}" "${PER_FILE_COPIES:-5}" \
      "$work/per-file" "$work/perfile.tsv" "$@"
  rm -rf "$work/per-file"
  # Three rounds of 7 calls, every module in turn within each: the machine's
  # speed drifts by tens of percent over minutes, and the figures are
  # compared across modules.
  for round in 1 2 3; do
    for m in $modules; do
      label=${m%%=*} module=${m#*=}
      case $label in
        native*) runner="$bin/module_times $module" ;;
        *) runner="wine $win32_bench/bin/module_times.exe $module" ;;
      esac
      $runner "$work/module-out.sgi" 7 "$work/photo-rgb-rle.sgi" "$work/photo-rgb-verbatim.sgi" \
        "$work/flat-rgb-rle.sgi" 2> /dev/null | sed "s/^/$label\t/" >> "$work/modtimes.tsv" ||
        echo "compare.sh: module_times fails for $label" >&2
    done
  done
  rm -f "$work/module-out.sgi"
  wine "$win32_bench/bin/row_times.exe" > "$work/row-times-i686.md" 2> /dev/null || true
  wineserver -k
  wine_prefix=""
fi
[ -x "$bin/row_times" ] && "$bin/row_times" > "$work/row-times-x86-64.md" 2> /dev/null || true

# ---- Row functions -------------------------------------------------------------
echo "compare.sh: row functions" >&2
"$bin/codec_bench" --benchmark_format=json --benchmark_min_time=0.5 \
  --benchmark_filter='BM_(RleDecodeRow|PackRleRow)' > "$work/codec.json" 2> /dev/null
if have valgrind && [ -x "$bin/row_work" ]; then
  sh "$(dirname "$0")/instructions.sh" "$bin" > "$work/instructions.md"
else
  echo "(valgrind or row_work missing: no counts)" > "$work/instructions.md"
fi

# ---- Machine -------------------------------------------------------------------
{
  echo "cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "cores=$(nproc)"
  echo "memory=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "system=$(. /etc/os-release 2> /dev/null && echo "$PRETTY_NAME"), Linux $(uname -r)"
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" | head -n 1)
  echo "build=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" | head -n 1), $("$cxx" --version | head -n 1)"
  echo "imagemagick=$(have "$magick" && "$magick" -version | head -n 1 | sed 's/^Version: //; s/ http.*//')"
  echo "graphicsmagick=$(have gm && gm version | head -n 1 | sed 's/ http.*//')"
  echo "netpbm=$(have sgitopnm && sgitopnm --version 2>&1 | sed -n 's/.*Netpbm Version: //p' | head -n 1)"
  echo "pillow=$(have_pillow && "$python" -c 'import PIL; print(PIL.__version__)')"
  echo "openimageio=$(have oiiotool && oiiotool --version 2>&1 | head -n 1)"
  [ -f "$work/wine.txt" ] && cat "$work/wine.txt"
  echo "hyperfine=$(hyperfine --version)"
  echo "load_start=$load_start"
  echo "load_end=$(cut -d ' ' -f 1-3 /proc/loadavg)"
  echo "runs=$runs"
  echo "rounds=$rounds"
  echo "level_runs=$level_runs"
  echo "wine_runs=$wine_runs"
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit=$(git -C "$(dirname "$0")" rev-parse --short HEAD 2> /dev/null || echo unknown)"
} > "$work/machine.txt"
rm -f "$work/out.sgi" "$work/out.png"
for f in "$work"/*.sgi "$work"/*.pam "$work"/*.png; do
  printf '%s\t%s\n' "$(basename "$f")" "$(wc -c < "$f")"
done > "$work/sizes.tsv"

mkdir -p "$(dirname "$out")"
"$python" "$(dirname "$0")/compare_report.py" "$work" > "$out.tmp"
echo >> "$out.tmp"
"$(dirname "$0")/png_corpus.sh" "$flthost" "$bin/make_picture" >> "$out.tmp"
mv "$out.tmp" "$out"
echo "compare.sh: wrote $out" >&2
