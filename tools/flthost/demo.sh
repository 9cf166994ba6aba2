#!/bin/sh
# The README's demo: flthost on the bundled sample, there and back again.
#   tools/flthost/demo.sh BIN_DIR      (make demo builds and runs it)
set -eu
bin=$(cd "${1:?usage: demo.sh BIN_DIR}" && pwd)
cd "$(dirname "$0")/../.."
out=build/demo
flthost=$bin/flthost
mkdir -p "$out"

say() { printf '\n$ %s\n' "$*"; }
run() { say "flthost $*"; "$flthost" "$@"; }

run info samples/sample.sgi
run load samples/sample.sgi "$out/sample.png"
run save "$out/sample.png" "$out/sample-rle.sgi" --rle
run save "$out/sample.png" "$out/sample-verbatim.sgi"
run info "$out/sample-rle.sgi" "$out/sample-verbatim.sgi"

# Same pixels? Each SGI file loads to PAM; the PNG's pixels are those of
# the sample, and both saves started from the PNG.
say "compare the pixels"
"$flthost" load samples/sample.sgi "$out/sample.pam"
status=0
for name in sample-rle sample-verbatim; do
  "$flthost" load "$out/$name.sgi" "$out/$name.pam"
  if cmp -s "$out/sample.pam" "$out/$name.pam"; then
    echo "$name.sgi: same pixels as the PNG ($(wc -c < "$out/$name.sgi") bytes)"
  else
    echo "$name.sgi: PIXELS DIFFER from the PNG"
    status=1
  fi
done
echo "sample.sgi: $(wc -c < samples/sample.sgi) bytes; the picture is $out/sample.png"
exit $status
