#!/usr/bin/env bash
# The libFuzzer targets of tests/fuzz/ (the command line against a model of
# the option rules; the opening exchange and the relay loop over a scripted
# descriptor layer; the capture's formatter against a model of hexdump's
# lines), built with clang++ in build-fuzz/ and run side by side
# for FUZZ_SECONDS each (default 60), from a copy of their seed corpus: the
# tree's corpus never grows by itself. Any finding fails the check: a crash,
# a failed check of the layer or the model, a sanitizer report, a leak, a
# slow input. Its input is printed in hex, to become a named row of the
# suite. Runs by itself from a clean tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS

seconds=${FUZZ_SECONDS:-60}
targets=(options_fuzz relay_fuzz hexfmt_fuzz)
build=build-fuzz

tools/deps --checks
cmake -S tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# $1: the target. Its log, its corpus and any finding stay in $tmp.
runtarget() {
    local t=$1 corpus=$tmp/corpus-${1%_fuzz}
    cp -r "tests/fuzz/corpus/${t%_fuzz}" "$corpus"
    # -timeout: an input that runs this long is a hang; the relay layer
    # itself stops a run whose calls outgrow its script.
    "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$tmp/$t-" "$corpus" >"$tmp/$t.log" 2>&1
}

pids=()
for t in "${targets[@]}"; do
    runtarget "$t" &
    pids+=($!)
done
status=()
for pid in "${pids[@]}"; do
    s=0
    wait "$pid" || s=$?
    status+=("$s")
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    log=$tmp/$t.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    cov=$(printf '%s\n' "$done_line" | grep -o -E 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+' || true)
    if [ "${status[$i]}" -eq 0 ] && [ -n "$runs" ]; then
        echo "70-fuzz: $t: ${runs} runs, ${cov:-no coverage line}"
        continue
    fi
    failed=$((failed + 1))
    echo "=== $t: finding (status ${status[$i]})" >&2
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|RELOAD)' "$log" | tail -n 60 >&2
    shopt -s nullglob
    for f in "$tmp/$t-"*; do
        echo "--- input ${f##*/} ($(wc -c <"$f") bytes):" >&2
        od -An -tx1 -v "$f" | head -n 40 >&2
    done
    shopt -u nullglob
done
[ "$failed" -eq 0 ] || { echo "70-fuzz: $failed target(s) with findings" >&2; exit 1; }
echo "70-fuzz: ${#targets[@]} targets clean, ${seconds} s each, in $((SECONDS - start)) s"
