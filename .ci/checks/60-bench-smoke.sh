#!/usr/bin/env bash
# The benchmark runs end to end: a few MiB each way, one round, every byte
# checked. Its figures are not judged here; a loaded CI machine says nothing
# about them.
set -euo pipefail
cd "$(dirname "$0")/../.."
build/bench/farvik-bench -n 2m -r 1 -p 200 -s 20
