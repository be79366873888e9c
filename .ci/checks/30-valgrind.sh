#!/usr/bin/env bash
# valgrind memcheck with full leak checking over the black-box suites' own
# tables: the harness runs every farvik of the chosen cases under the
# wrapper in FARVIK_TEST_WRAPPER, so a case added to one of these tables is
# checked here too. The cases cover the swallow paths (match, mismatch, end
# of input, no buffer), every forced failure of the fault table, relay
# runs with volume both ways, and the capture's records and its stops. Cases that measure CPU or time are left out:
# valgrind would distort them.
#
# Every case must pass as usual, no memcheck error and no leak of any kind:
# each farvik writes its own log (an empty one when clean), a run with an
# error also exits 99, and any log with something in it fails the check.
#
# Runs from anywhere; configures build/ with the default preset if it is not
# there yet, and builds in it what it needs.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS

build=build
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" -j2 --target farvik farvikfault nbstart \
    exchange_test relay_test fault_test stress_test flow_test piece_test launcher_test traceerr_test endfirst_test \
    capture_test splice_test >/dev/null

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# The words of the wrapper are split at blanks: the paths must hold none.
export FARVIK_TEST_WRAPPER="valgrind -q --error-exitcode=99 --leak-check=full \
--show-leak-kinds=all --errors-for-leak-kinds=all \
--soname-synonyms=somalloc=nouserintercepts \
--suppressions=$PWD/tests/fault/layer.supp --log-file=$logs/vg.%p.log"
# somalloc=nouserintercepts: the fault layer's malloc, which farvik calls,
# stays the layer's and passes on to the libc malloc memcheck replaces. The
# layer reaches farvik through valgrind, which hands LD_PRELOAD on to the
# program it runs; FAULT_TARGET keeps it idle in valgrind's own processes.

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

# One suite's cases, into its own output file; a failing suite leaves a
# .failed file next to it.
runsuite() {
    local suite=${1%% *} filter=${1#* }
    local out=$logs/${suite##*/}.out
    "$build/$suite" --gtest_filter="$filter" --gtest_brief=1 >"$out" 2>&1 || touch "$out.failed"
}

# Two lanes of about the same length, one per core.
{ runsuite "${cases[0]}"; runsuite "${cases[3]}"; runsuite "${cases[4]}"; } &
lane=$!
runsuite "${cases[1]}"
runsuite "${cases[2]}"
runsuite "${cases[5]}"
runsuite "${cases[6]}"
runsuite "${cases[7]}"
runsuite "${cases[8]}"
wait "$lane"

shopt -s nullglob
failures=0
for f in "$logs"/*.failed; do
    echo "30-valgrind: ${f##*/}: cases failed under valgrind:" >&2
    cat "${f%.failed}" >&2
    failures=$((failures + 1))
done

runs=("$logs"/vg.*.log)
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
if [ "$failures" -ne 0 ] || [ "$reports" -ne 0 ]; then
    echo "30-valgrind: $failures suite(s) failed, $reports of ${#runs[@]} runs with memcheck reports" >&2
    exit 1
fi
echo "30-valgrind: ${#runs[@]} runs clean in $((SECONDS - start)) s"
