#!/usr/bin/env bash
# valgrind memcheck with full leak checking over the swallow paths (match,
# mismatch, end of input, no buffer) and over relay runs: every run must end
# with its own status and output, no memcheck error and no leak of any kind.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" --target farvik farvikfault >/dev/null
farvik=$PWD/$build/farvik
layer=$PWD/$build/tests/fault/libfarvikfault.so

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
runs=0

fail() {
    echo "30-valgrind: $1: $2" >&2
    failures=$((failures + 1))
}

# vg NAME STATUS STDERR OUT1 OUT7 IN0 IN6 [NAME=VALUE...] -- ARGS...
# OUT1 may end in '*': then descriptor 1 must start with what comes before
# it (the trace lines follow).
vg() {
    local name=$1 status=$2 err=$3 out1=$4 out7=$5 in0=$6 in6=$7
    shift 7
    local envs=()
    while [ "$1" != "--" ]; do
        envs+=("$1")
        shift
    done
    shift
    local d=$tmp/$name
    mkdir -p "$d"
    printf '%s' "$in0" >"$d/in0"
    printf '%s' "$in6" >"$d/in6"
    local got=0
    env "${envs[@]}" valgrind -q --log-file="$d/vg.log" --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=all --errors-for-leak-kinds=all --soname-synonyms=somalloc=nouserintercepts \
        "$farvik" "$@" <"$d/in0" >"$d/out1" 2>"$d/err" 6<"$d/in6" 7>"$d/out7" || got=$?
    runs=$((runs + 1))
    if [ -s "$d/vg.log" ] || [ "$got" -eq 99 ]; then
        fail "$name" "memcheck reports:"$'\n'"$(cat "$d/vg.log")"
        return
    fi
    [ "$got" -eq "$status" ] || fail "$name" "exit status $got, want $status"
    [ "$(cat "$d/err")" = "$err" ] || fail "$name" "stderr '$(cat "$d/err")', want '$err'"
    [ "$(cat "$d/out7")" = "$out7" ] || fail "$name" "descriptor 7 '$(cat "$d/out7")', want '$out7'"
    case $out1 in
    *\*) [[ "$(cat "$d/out1")" == "${out1%\*}"* ]] || fail "$name" "descriptor 1 '$(cat "$d/out1")', want '$out1'" ;;
    *) [ "$(cat "$d/out1")" = "$out1" ] || fail "$name" "descriptor 1 '$(cat "$d/out1")', want '$out1'" ;;
    esac
}

nomem="farvik error: doit: out of memory"
nomatch="farvik error: doit: swallow string not matched"
noinput="farvik error: doit: no more to read"
preload="LD_PRELOAD=$layer"

#  name                 status stderr      out1          out7         in0              in6
vg match0               0 ""         ""            ", world"    "hello, world"   ""          -- -qq -S hello
vg match6traced         0 ""         "yo xyz*"     "hiabc"      "abc"            "there xyz" -- -M yo -m hi -s there
vg matchboth            0 ""         "6"           "0"          "hello0"         "there6"    -- -qq -S hello -s there
vg mismatch0            9 "$nomatch" ""            ""           "help"           ""          -- -qq -S hello
vg mismatch6after0      9 "$nomatch" ""            ""           "hello"          "thorn"     -- -qq -S hello -s there
vg endofinput0          6 "$noinput" ""            ""           "hel"            ""          -- -qq -S hello
vg endofinput6          6 "$noinput" ""            ""           ""               "th"        -- -qq -s there
vg nobuffer0            1 "$nomem"   ""            ""           "hello"          ""          "$preload" FAULT_RULES=malloc@5#1=e12 -- -qq -S hello
vg nobuffer6after0      1 "$nomem"   ""            ""           "hello"          "there!"    "$preload" FAULT_RULES=malloc@6#1=e12 -- -qq -S hello -s there!
vg relaytraced          0 ""         "from six*"   "from zero"  "from zero"      "from six"  -- -v

# A relay run with some volume in both directions, through pipes on 6 and 7.
head -c 300000 /dev/urandom >"$tmp/big0"
head -c 200000 /dev/urandom >"$tmp/big6"
mkfifo "$tmp/fifo6" "$tmp/fifo7"
cat "$tmp/big6" >"$tmp/fifo6" &
feeder=$!
cat "$tmp/fifo7" >"$tmp/big7" &
reader=$!
got=0
valgrind -q --log-file="$tmp/big.log" --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
    --errors-for-leak-kinds=all "$farvik" -qq <"$tmp/big0" 6<"$tmp/fifo6" 7>"$tmp/fifo7" \
    >"$tmp/big1" 2>"$tmp/bigerr" || got=$?
wait "$feeder" "$reader"
runs=$((runs + 1))
if [ -s "$tmp/big.log" ] || [ "$got" -ne 0 ]; then
    fail relaypipes "status $got; memcheck: $(cat "$tmp/big.log")"
fi
cmp -s "$tmp/big0" "$tmp/big7" || fail relaypipes "bytes from 0 to 7 differ"
cmp -s "$tmp/big6" "$tmp/big1" || fail relaypipes "bytes from 6 to 1 differ"
[ ! -s "$tmp/bigerr" ] || fail relaypipes "stderr: $(cat "$tmp/bigerr")"

if [ "$failures" -ne 0 ]; then
    echo "30-valgrind: $failures of $runs runs failed" >&2
    exit 1
fi
echo "30-valgrind: $runs runs clean"
