#!/usr/bin/env bash
# valgrind memcheck with full leak checking over the black-box suites' own
# tables: the harness runs every farvik of the chosen cases under the
# wrapper in FARVIK_TEST_WRAPPER, so a case added to one of these tables is
# checked here too. The cases cover the swallow paths (match, mismatch, end
# of input, no buffer), every forced failure of the fault table, relay
# runs with volume both ways, the capture's records and its stops, and pieces
# moved by splice. Cases that measure CPU or time are left out:
# valgrind would distort them.
#
# Every case of the table runs (side by side, one per core) and must pass as
# usual, with no memcheck error and no leak of any kind: each farvik writes
# its own log (an empty one when clean), a run with an error also exits 99,
# and any log with something in it fails the check. So does a case that ran
# no test or no farvik under valgrind.
#
# Runs from anywhere; configures build/ with the default preset if it is not
# there yet, and builds in it what it needs.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS

build=build
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# SUITE FILTER: the gtest filter of the cases run from one suite. A case
# with descriptor 0 or 1 closed is left out: valgrind opens files of its own
# as it starts, and one of them lands on the lowest free descriptor.
cases=(
    "tests/exchange_test Steps/Order.*:Inputs/Swallow.*:Inputs/SwallowFails.*:Options/EmptyText.*:GreetingAndTrace.*:-*FailedGreetingOnOne"
    "tests/fault/fault_test Table/Faults.*:FaultLayer.*"
    "tests/relay_test Channels/Bulk.*:Outputs/BothEnded.*:Outputs/TraceWithData.*:Directions/HalfClose.*"
    "tests/robust/stress_test Wirings/RandomPieces.*"
    "tests/flow_test Wirings/EchoingPeer.*:Channels/StalledReader.*:WaitingPiece.*:-*Stopped*"
    "tests/piece_test Values/*"
    "tests/robust/launcher_test WaysOut/ModesGivenBack.*:Directions/PipeEnd.*:PipeEnd.*"
    "tests/traceerr_test Runs/StderrTrace.*:Wirings/TraceOnStderr.*:-*Limit*"
    "tests/endfirst_test Directions/FirstEnd.*:Directions/LastPiece.*:-*Limit*"
    "tests/capture_test Capture.*:Paths/*:-*ClosedOne*"
    "tests/splice_test LargePieces/*:Choice/*"
)

[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
suites=()
for c in "${cases[@]}"; do
    suite=${c%% *}
    suites+=("${suite##*/}")
done
cmake --build "$build" --target farvik farvikfault nbstart "${suites[@]}" >/dev/null

# Case $1 of the table: its suite's output goes to case$1.out, its farviks'
# logs to vg$1/; a failing suite leaves case$1.failed.
runcase() {
    local i=$1 suite=${cases[$1]%% *} filter=${cases[$1]#* }
    mkdir "$logs/vg$i"
    # The words of the wrapper are split at blanks: the paths must hold none.
    # somalloc=nouserintercepts: the fault layer's malloc, which farvik
    # calls, stays the layer's and passes on to the libc malloc memcheck
    # replaces. The layer reaches farvik through valgrind, which hands
    # LD_PRELOAD on to the program it runs; FAULT_TARGET keeps it idle in
    # valgrind's own processes.
    FARVIK_TEST_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full \
--show-leak-kinds=all --errors-for-leak-kinds=all \
--soname-synonyms=somalloc=nouserintercepts \
--suppressions=$PWD/tests/fault/layer.supp --log-file=$logs/vg$i/vg.%p.log" \
        "$build/$suite" --gtest_filter="$filter" --gtest_brief=1 >"$logs/case$i.out" 2>&1 ||
        touch "$logs/case$i.failed"
}

# Every case of the table, as many at a time as there are cores.
lanes=$(nproc)
for i in "${!cases[@]}"; do
    while [ "$(jobs -r -p | wc -l)" -ge "$lanes" ]; do
        wait -n || true
    done
    runcase "$i" &
done
wait

# A case counts only if it ran: its suite ran at least one test, and at
# least one farvik of it ran under valgrind. A filter that matches nothing
# after a rename, or a suite that stopped going through the wrapper, would
# otherwise pass unseen.
shopt -s nullglob
failures=0
notrun=0
for i in "${!cases[@]}"; do
    out=$logs/case$i.out
    ran=$(sed -n 's/^\[==========\] \([0-9][0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$out" 2>/dev/null | tail -n 1)
    vg=("$logs/vg$i"/vg.*.log)
    if [ -z "$ran" ] || [ "$ran" -eq 0 ] || [ "${#vg[@]}" -eq 0 ]; then
        echo "30-valgrind: case $i (${cases[$i]}) did not run: ${ran:-no} tests, ${#vg[@]} farvik runs" >&2
        [ -f "$out" ] && cat "$out" >&2
        notrun=$((notrun + 1))
        continue
    fi
    if [ -f "$logs/case$i.failed" ]; then
        echo "30-valgrind: case $i (${cases[$i]%% *}): cases failed under valgrind:" >&2
        cat "$out" >&2
        failures=$((failures + 1))
    fi
done

runs=("$logs"/vg*/vg.*.log)
if [ "${#runs[@]}" -eq 0 ]; then
    echo "30-valgrind: no farvik ran under valgrind" >&2
    exit 1
fi
reports=0
for f in "${runs[@]}"; do
    if [ -s "$f" ]; then
        echo "=== memcheck report ${f##*/}" >&2
        cat "$f" >&2
        reports=$((reports + 1))
    fi
done
if [ "$failures" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$notrun" -ne 0 ]; then
    echo "30-valgrind: $notrun of ${#cases[@]} cases did not run, $failures failed, $reports of ${#runs[@]} runs with memcheck reports" >&2
    exit 1
fi
echo "30-valgrind: ${#cases[@]} cases, ${#runs[@]} runs clean in $((SECONDS - start)) s"
