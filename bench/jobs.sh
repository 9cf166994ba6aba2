#!/bin/sh
# Whole-process jobs: flthost beside the floor of each job (bench/floor.cpp)
# and the peer readers and writers, every program of a job in turn within a
# round (hyperfine, one run each, the order turned by one each round), so
# the machine's drift falls on all of them alike; each ratio is then the
# median over the rounds. One further run each under GNU time gives the
# peak memory and checks that the command works at all. Each input is read
# from one of three copies, a different one each round: how fast a file's
# pages copy depends on where they lie, which differs from copy to copy and
# from run to run, and would otherwise fall on one run's figures alone.
#   bench/jobs.sh BIN_DIR WORK OUTPUTS OUT
#     WORK     the pictures (bench/run.sh): 1/KIND-SHAPE.pam, 1/KIND-SHAPE-rle.sgi
#     OUTPUTS  where the programs write (tmpfs)
#     OUT      results: json/JOB.ROUND.json (hyperfine's exports),
#              memory.tsv, commands.tsv
#   KINDS="photo flat noisy" SHAPES="rgb rgba" ROUNDS=15
set -eu
bin=$1 work=$2 o=$3 out=$4
rounds=${ROUNDS:-15}
kinds=${KINDS:-photo flat noisy}
shapes=${SHAPES:-rgb rgba}
python=/usr/bin/python3  # the system one, which has Pillow
gnu_time=/usr/bin/time
# By its versioned name: `convert` on PATH may be a wrapper.
magick=convert-im6.q16
for k in 2 3; do
  mkdir -p "$work/$k"
  for kind in $kinds; do
    for shape in $shapes; do
      cp "$work/1/$kind-$shape-rle.sgi" "$work/1/$kind-$shape.pam" "$work/$k/"
    done
  done
done
# Every program on one thread, as flthost works on a file: threads that
# ImageMagick and GraphicsMagick would start get whatever the machine's
# other work leaves, which moves from run to run.
export OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1
mkdir -p "$out/json" "$o"
: > "$out/memory.tsv"
: > "$out/commands.tsv"
have() { command -v "$1" > /dev/null 2>&1; }

# add JOB NAME COMMAND: COMMAND (one line, quoted as for a shell, its
# standard output going to $o/NAME.out, or /dev/null in loads) joins JOB
# when it works; its peak memory is recorded. The run also warms the cache.
add() {
  job=$1 name=$2 cmd=$3
  eval "set -- $(echo "$cmd" | sed 's#/@K@/#/1/#g')"
  stdout=$o/$name.out
  case $job in load-*) stdout=/dev/null ;; esac
  if "$gnu_time" -f %M -o "$o/rss" "$@" > "$stdout" 2> "$o/err"; then
    printf '%s\t%s\t%s\n' "$job" "$name" "$cmd" >> "$out/commands.tsv"
    printf '%s\t%s\t%s\n' "$job" "$name" "$(tail -n 1 "$o/rss")" >> "$out/memory.tsv"
  else
    echo "jobs.sh: $name fails on $job: $(head -c 200 "$o/err")" >&2
  fi
}
size() { wc -c < "$1" | tr -d ' '; }
channels() { case $1 in rgb) echo 3 ;; rgba) echo 4 ;; esac; }

have_pillow=$("$python" -c 'import PIL' 2> /dev/null && echo yes || echo no)
pillow="$python -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).load()'"
for kind in $kinds; do
  for shape in $shapes; do
    in=$work/@K@/$kind-$shape-rle.sgi job=load-$kind-$shape
    add "$job" flthost "$bin/flthost load $in $o/flthost.pam"
    add "$job" floor "$bin/floor $in $o/floor.pam $(size "$o/flthost.pam")"
    # Beside the peers, all of which decode to /dev/null (Pillow into its
    # memory alone): the decoding, without the writing of a new file.
    add "$job" flthost-null "$bin/flthost load $in -"
    have "$magick" && add "$job" ImageMagick "$magick $in pam:/dev/null"
    have gm && add "$job" GraphicsMagick "gm convert $in pam:/dev/null"
    have sgitopnm && add "$job" netpbm "sgitopnm $in"
    [ "$have_pillow" = yes ] && add "$job" Pillow "$pillow $in"

    in=$work/@K@/$kind-$shape.pam job=save-$kind-$shape n=$(channels "$shape")
    add "$job" flthost "$bin/flthost save $in $o/flthost.sgi --rle"
    add "$job" floor "$bin/floor $in $o/floor.sgi $(size "$o/flthost.sgi") $((4096 * n)) $((4096 * n))"
    have "$magick" && add "$job" ImageMagick "$magick $in -depth 8 -compress RLE sgi:$o/magick.sgi"
    have gm && add "$job" GraphicsMagick "gm convert $in -depth 8 -compress RLE sgi:$o/gm.sgi"
    have pnmtosgi && add "$job" netpbm "pnmtosgi -rle $in"
  done
done

jobs=$(cut -f 1 "$out/commands.tsv" | uniq)
for round in $(seq "$rounds"); do
  echo "jobs.sh: round $round of $rounds" >&2
  for job in $jobs; do
    # The job's commands, starting at a different one each round.
    count=$(awk -F '\t' -v j="$job" '$1 == j' "$out/commands.tsv" | wc -l)
    set --
    for i in $(seq 0 $((count - 1))); do
      k=$(((i + round) % count + 1))
      line=$(awk -F '\t' -v j="$job" -v k="$k" '$1 == j && ++n == k' "$out/commands.tsv")
      name=$(printf '%s' "$line" | cut -f 2)
      set -- "$@" -n "$name" "$(printf '%s' "$line" | cut -f 3 | sed "s#/@K@/#/$((round % 3 + 1))/#g")"
    done
    # A load's standard output is decoded pixels; a save's, netpbm's file.
    output=/dev/null
    case $job in save-*) output=$o/netpbm.out ;; esac
    hyperfine -N --style none --runs 1 --output "$output" \
      --export-json "$out/json/$job.$round.json" "$@" > /dev/null
  done
done
