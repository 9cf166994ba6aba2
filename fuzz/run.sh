#!/bin/bash
# Runs every fuzz target (or those named) for SECONDS each, in parallel, over
# a corpus kept in the build tree plus fresh seeds and the committed
# regressions. Writes one stats file per target for fuzz/report.sh and exits
# non-zero when any target found something (inputs in BUILD/findings).
#   usage: fuzz/run.sh BUILD SECONDS [TARGET...]
set -u
build=$(cd "$1" && pwd) secs=$2
shift 2
src=$(cd "$(dirname "$0")" && pwd)
targets=${*:-$(sed -n 's/^set(SGIFLT_FUZZ_TARGETS \(.*\))$/\1/p' "$src/targets.cmake")}
jobs=${FUZZ_JOBS:-$(nproc)}
# The sources as they are when the run starts (the binaries' build).
commit=$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo unknown)
declare -A maxlen=([fuzz_header]=1024 [fuzz_rle_decode]=4096 [fuzz_rle_roundtrip]=8192
                   [fuzz_load]=16384 [fuzz_save]=8192 [fuzz_image_readers]=16384)
# Memory a run may take (libFuzzer's default elsewhere): the image readers
# must stay bounded by the picture, whatever a length field claims.
declare -A rss=([fuzz_image_readers]=512)

flthost=${FLTHOST:-$src/../build/native/bin/flthost}
seedargs=()
[ -x "$flthost" ] && seedargs=(--flthost "$flthost")
/usr/bin/python3 "$src/make_seeds.py" "$build/seeds" "${seedargs[@]}" >/dev/null || exit 1
stats=$build/${FUZZ_STATS:-fuzz-stats}
mkdir -p "$build/corpus" "$build/findings" "$build/fuzz-logs" "$stats"

run_one() {
    local t=$1 log=$build/fuzz-logs/$1.log
    mkdir -p "$build/corpus/$t"
    local dirs=("$build/corpus/$t" "$build/seeds/$t")
    [ -d "$src/regressions/$t" ] && dirs+=("$src/regressions/$t")
    "$build/bin/$t" -max_total_time="$secs" -max_len="${maxlen[$t]}" -timeout=20 \
        -rss_limit_mb="${rss[$t]:-2048}" \
        -print_final_stats=1 -artifact_prefix="$build/findings/$t-" "${dirs[@]}" >"$log" 2>&1
    local rc=$?
    local execs units bytes corp cov rate
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    # libFuzzer's own last word on the corpus it holds and the coverage.
    corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | sed 's/corp: //')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | sed 's/cov: //')
    rate=$(grep -o 'exec/s: [0-9]*' "$log" | tail -1 | sed 's/exec\/s: //')
    units=$(find "$build/corpus/$t" -type f | wc -l)
    bytes=$(find "$build/corpus/$t" -type f -printf "%s\n" | awk "{s+=\$1} END {print s+0}")
    {
        echo "target=$t"
        echo "seconds=$secs"
        echo "executions=${execs:-0}"
        echo "corpus_files=$units"
        echo "corpus_bytes=$bytes"
        echo "seeds=$(find "$build/seeds/$t" -type f | wc -l)"
        echo "corpus_held=${corp:-?}"
        echo "coverage=${cov:-?}"
        echo "exec_per_second=${rate:-?}"
        echo "result=$([ $rc = 0 ] && echo clean || echo finding)"
        echo "commit=$commit"
        echo "date=$(date -u +%Y-%m-%dT%H:%MZ)"
    } >"$stats/$t.txt"
    return $rc
}

pids=() names=()
for t in $targets; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
    run_one "$t" &
    pids+=($!) names+=("$t")
done
fail=""
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || fail="$fail ${names[$i]}"
done
for t in $targets; do
    printf '%-20s %s\n' "$t" "$(tr '\n' ' ' <"$stats/$t.txt" | sed 's/target=[^ ]* //')"
done
if [ -n "$fail" ]; then
    echo "fuzz findings in:$fail (inputs under $build/findings, logs under $build/fuzz-logs)"
    exit 1
fi
