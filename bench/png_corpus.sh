#!/bin/sh
# flthost's default PNG against ImageMagick's and GraphicsMagick's default
# on pictures of the kinds people convert (bench/png_corpus.py), each first
# saved as RLE SGI by flthost. Writes a Markdown section on standard output.
#   bench/png_corpus.sh FLTHOST MAKE_PICTURE
set -eu
flthost=$1
make_picture=$2
python=/usr/bin/python3  # the system one, which has Pillow
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(dirname "$0")

"$make_picture" photo 4096 4096 3 "$work/photo.pam"
"$make_picture" flat 2048 2048 3 "$work/flat.pam"
"$python" "$here/png_corpus.py" "$work"

size() { wc -c < "$1" | tr -d ' '; }
gm_here=$(command -v gm > /dev/null && echo yes || echo no)

echo "## PNG default size across kinds of picture"
echo
echo "Each picture saved as RLE SGI by flthost, then converted to PNG at each program's default settings: \`flthost load IN.sgi OUT.png\`, \`convert IN.sgi OUT.png\` (ImageMagick), \`gm convert IN.sgi OUT.png\` (GraphicsMagick). flthost's default: pictures of at most 256 colours as a palette and black-and-white gray as 1 bit per pixel (as ImageMagick writes them), and zlib's run-length matching or its level-6 search, whichever gives the smaller first band of about 1 MiB. Goal: flthost's PNG at most 1.10x ImageMagick's on every picture."
echo
echo "| picture | size | flthost | ImageMagick | flthost / ImageMagick | GraphicsMagick | met |"
echo "|---|---|---|---|---|---|---|"
for name in photo plasma flat screenshot tiled gradient lineart; do
  in=$(ls "$work/$name".p?m)
  "$flthost" save "$in" "$work/$name.sgi" --rle
  "$flthost" load "$work/$name.sgi" "$work/$name-flthost.png"
  convert-im6.q16 "$work/$name.sgi" "$work/$name-im.png"
  ours=$(size "$work/$name-flthost.png")
  theirs=$(size "$work/$name-im.png")
  gm_size=-
  if [ "$gm_here" = yes ]; then
    gm convert "$work/$name.sgi" "$work/$name-gm.png"
    gm_size=$(size "$work/$name-gm.png")
  fi
  geometry=$("$flthost" info "$work/$name.sgi" | sed 's/^[^:]*: \([0-9]* x [0-9]*\), \([0-9]*\) bits.*/\1, \2-bit/')
  "$python" - "$name" "$geometry" "$ours" "$theirs" "$gm_size" <<'PY'
import sys
name, geometry, ours, theirs, gm = sys.argv[1:]
ratio = int(ours) / int(theirs)
print(f"| {name} | {geometry} | {int(ours):,} B | {int(theirs):,} B | {ratio:.3f}x | "
      f"{gm if gm == '-' else format(int(gm), ',') + ' B'} | {'met' if ratio <= 1.10 else 'not met'} |")
PY
done
