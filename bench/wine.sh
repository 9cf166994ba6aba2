#!/bin/sh
# The Windows build under Wine beside the native one, per file: each build's
# flthost converts COPIES copies of a file in one process and one copy in
# another (convert -j 1), every command in turn within a round (hyperfine,
# one run each, the order turned each round); the difference over COPIES - 1
# is what one more file costs, start-up left out. Also the row functions of
# both builds (row_bench, row_bench.exe), the two taking turns, and the
# Windows file calls the module itself makes per load and save, counted
# from Wine's relay log.
#   bench/wine.sh WIN32_BIN NATIVE_BIN WORK OUTPUTS OUT
#     WORK  holds 1/photo-rgb-rle.sgi and 1/photo-rgb.pam; OUTPUTS is where
#           the programs write (tmpfs); OUT gets
#           rows-BUILD.N.tsv, calls.tsv, json/file-*.json and wine.txt
#   ROUNDS=15 COPIES=5 ROW_ROUNDS=7
set -eu
win32=$(cd "$1" && pwd) native=$(cd "$2" && pwd) work=$3 outputs=$4 out=$5
rounds=${ROUNDS:-15}
copies=${COPIES:-5}
row_rounds=${ROW_ROUNDS:-7}
wine=yes
command -v wine > /dev/null || { echo "wine.sh: no wine: no Windows figures" >&2; wine=no; }
[ -f "$win32/flthost.exe" ] || { echo "wine.sh: no $win32/flthost.exe: no Windows figures" >&2; wine=no; }
if [ $wine = no ]; then
  for round in $(seq "$row_rounds"); do "$native/row_bench" > "$out/rows-x86-64.$round.tsv"; done
  exit 0
fi
export WINEPREFIX="$win32/../bench-wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
# Wine's own processes keep the streams they inherit: none of ours.
wineboot -i < /dev/null > /dev/null 2>&1
wineserver -w
wineserver -p < /dev/null > /dev/null 2>&1
trap 'wineserver -k 2> /dev/null || true' EXIT
mkdir -p "$out/json"
wine --version > "$out/wine.txt"

echo "wine.sh: row functions" >&2
for round in $(seq "$row_rounds"); do
  "$native/row_bench" > "$out/rows-x86-64.$round.tsv"
  wine "$win32/row_bench.exe" < /dev/null > "$out/rows-i686.$round.tsv" 2> /dev/null ||
    echo "wine.sh: row_bench.exe fails" >&2
done

# Commands for one job: 1 and $copies files, each build.
pf=$work/per-file
for job in "load photo-rgb-rle.sgi --to pam" "save photo-rgb.pam --to sgi --rle"; do
  set -- $job
  op=$1 file=$2
  shift 2
  mkdir -p "$pf/$op"
  files=""
  for i in $(seq "$copies"); do
    # Copies, not links: where a file's pages lie moves its read time.
    cp "$work/1/$file" "$pf/$op/$i-$file"
    files="$files $pf/$op/$i-$file"
  done
  one=${files%% $pf/$op/2-*}
  # -n NAME COMMAND pairs; turned by one each round.
  : > "$pf/$op.tsv"
  for build in native wine; do
    exe=$native/flthost
    [ $build = wine ] && exe="wine $win32/flthost.exe"
    for n in 1 "$copies"; do
      list=$one
      [ "$n" = 1 ] || list=$files
      # Both builds write the same names, over each other's: less tmpfs.
      mkdir -p "$outputs/$op-$n"
      printf '%s-%s\t%s convert -j 1 %s%s -o %s\n' "$build" "$n" "$exe" "$*" "$list" \
        "$outputs/$op-$n" >> "$pf/$op.tsv"
    done
  done
  # One untimed run each: the page cache, and the outputs already there.
  while IFS='	' read -r name cmd; do
    $cmd < /dev/null > /dev/null 2>&1 || echo "wine.sh: $name fails: $cmd" >&2
  done < "$pf/$op.tsv"
done
for round in $(seq "$rounds"); do
  echo "wine.sh: round $round of $rounds" >&2
  for op in load save; do
    count=$(wc -l < "$pf/$op.tsv")
    set --
    for i in $(seq 0 $((count - 1))); do
      line=$(sed -n "$(((i + round) % count + 1))p" "$pf/$op.tsv")
      set -- "$@" -n "$(printf '%s' "$line" | cut -f 1)" "$(printf '%s' "$line" | cut -f 2)"
    done
    hyperfine -N --style none --runs 1 --export-json "$out/json/file-$op.$round.json" "$@" > /dev/null
  done
done
echo "copies=$copies" >> "$out/wine.txt"

# calls DLL -- COMMAND...: "FUNCTION COUNT" for the Windows file calls whose
# return address lies inside DLL, wherever the loader put it; the host's
# own calls are not counted. The relay log slows the run about tenfold.
calls() {
  dll=$1
  shift 2
  size=$(i686-w64-mingw32-objdump -p "$dll" | awk '$1 == "SizeOfImage" { print $2 }')
  WINEDEBUG=+relay,+loaddll "$@" 2>&1 > /dev/null < /dev/null | awk -v name="$(basename "$dll")" -v size="$size" '
    function hex(s,   i, c, v) {
      v = 0
      s = tolower(s)
      for (i = 1; i <= length(s); i++) {
        c = index("0123456789abcdef", substr(s, i, 1))
        if (c == 0) break
        v = v * 16 + c - 1
      }
      return v
    }
    BEGIN {
      split("ReadFile WriteFile SetFilePointer SetFilePointerEx SetEndOfFile GetFileSizeEx GetFileSize CreateFileA CloseHandle CreateFileMappingA MapViewOfFile UnmapViewOfFile", list, " ")
      for (i in list) count[list[i]] = 0
      base = -1
      limit = hex(size)
    }
    /trace:loaddll:/ && index(tolower($0), tolower(name)) {
      for (i = 1; i <= NF; i++) if ($i == "at") base = hex($(i + 1))
      next
    }
    base >= 0 && /:Call KERNEL32\./ {
      f = $0
      sub(/.*:Call KERNEL32\./, "", f)
      sub(/\(.*/, "", f)
      if (!(f in count)) next
      r = $0
      sub(/.* ret=/, "", r)
      a = hex(r)
      if (a >= base && a < base + limit) count[f]++
    }
    END {
      if (base < 0) { print "wine.sh: the module was never loaded" > "/dev/stderr"; exit 1 }
      for (i = 1; i in list; i++) print list[i], count[list[i]]
    }'
}
{
  calls "$win32/sgiflt.dll" -- wine "$win32/flthost.exe" load "$work/1/photo-rgb-rle.sgi" "$outputs/calls.pam" |
    sed 's/^/load /'
  calls "$win32/sgiflt.dll" -- wine "$win32/flthost.exe" save "$work/1/photo-rgb.pam" "$outputs/calls.sgi" --rle |
    sed 's/^/save /'
} > "$out/calls.tsv"
rm -rf "$pf" "$outputs"/load-* "$outputs"/save-*
