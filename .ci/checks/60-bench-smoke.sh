#!/usr/bin/env bash
# The benchmark runs end to end: a few MiB each way, one round, every wiring
# (the echo one included, which a relay that can deadlock does not finish;
# the bulk ones with 16 MiB one way; the capture one with 4 MiB each way,
# its run with -d reported as not available where farvik does not take -d),
# every relay and yardstick, every byte checked, and 20 two-write answers
# per relay. Its figures are not judged here (a target MISSED does not fail
# it: a loaded CI machine says nothing about them, and farvik need not
# splice yet); a run that fails does. Builds the benchmark first when run
# alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -f build/CMakeCache.txt ]; then
    tools/deps --checks
    cmake --preset default >/dev/null
fi
cmake --build --preset default --target farvik-bench >/dev/null
build/bench/farvik-bench -n 2m -B 16m -C 4m -K -r 1 -p 200 -s 20 -a 20
