#!/bin/sh
# Remakes samples/sample.sgi (RLE, 3 channels) from the generated picture,
# written by the project's own flthost.  Usage: samples/make_sample.sh BIN_DIR
set -eu
bin=${1:-build/native/bin}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 "$here/picture.py" > "$tmp/picture.ppm"
"$bin/flthost" save "$tmp/picture.ppm" "$here/sample.sgi" --rle
"$bin/flthost" info "$here/sample.sgi"
