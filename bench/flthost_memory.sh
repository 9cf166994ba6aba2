#!/bin/sh
# Peak resident memory of flthost on a 4096 x 4096 RGB RLE image: loading
# must stay under 16 MiB whatever the output, since rows stream through.
#   bench/flthost_memory.sh [BIN_DIR]     (default build/native/bin)
# Needs GNU time (Debian package "time") and python3 for the picture.
set -eu
bin=${1:-build/native/bin}
limit_kib=16384
gnu_time=/usr/bin/time
[ -x "$gnu_time" ] || { echo "needs GNU time: apt-get install time" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A picture with flat stretches, gradients and noise: RLE rows of all sizes.
python3 - "$work/big.ppm" <<'PY'
import random, sys
w = h = 4096
random.seed(7)
noise = random.randbytes(w * 3 * 8)
with open(sys.argv[1], "wb") as out:
    out.write(b"P6\n%d %d\n255\n" % (w, h))
    flat = bytes([200, 120, 40]) * (w // 2)
    for y in range(h):
        band = y % 256
        ramp = bytes((x + y) & 255 for x in range(w // 4 * 3))
        start = (y * 97) % (len(noise) - w * 3)
        row = flat + ramp + noise[start:start + (w * 3 - len(flat) - len(ramp))]
        out.write(row if band < 200 else bytes([band]) * (w * 3))
PY
"$bin/flthost" save "$work/big.ppm" "$work/big.sgi" --rle
"$bin/flthost" info "$work/big.sgi"

# Prints "label: N KiB" and fails past the limit when asked to check.
measure() {
  label=$1 check=$2
  shift 2
  "$gnu_time" -v -o "$work/time.txt" "$@" > "$work/stdout" 2>&1 || { cat "$work/stdout"; exit 1; }
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  secs=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")
  verdict=""
  if [ "$check" = check ]; then
    if [ "$kib" -lt "$limit_kib" ]; then verdict="  (under $limit_kib KiB: ok)"
    else verdict="  (OVER $limit_kib KiB)"; failed=1; fi
  fi
  printf '%-34s %8s KiB  %s s%s\n' "$label" "$kib" "$secs" "$verdict"
}

failed=0
echo "big.sgi: $(wc -c < "$work/big.sgi") bytes"
measure "load to PAM on standard output" check sh -c "'$bin/flthost' load '$work/big.sgi' - > /dev/null"
measure "load to PPM file" check "$bin/flthost" load "$work/big.sgi" "$work/out.ppm"
if "$bin/flthost" load "$work/big.sgi" "$work/probe.png" 2>/dev/null; then
  measure "load to PNG file" check "$bin/flthost" load "$work/big.sgi" "$work/out.png"
fi
measure "save RLE from PPM (for reference)" info "$bin/flthost" save "$work/big.ppm" "$work/again.sgi" --rle
exit $failed
