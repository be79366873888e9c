#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) and cppcheck over src/: no findings.
set -euo pipefail
cd "$(dirname "$0")/../.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The compile commands of the product itself, as clang++ would build it in
# CI (warnings as errors), so that clang-tidy sees the project's own flags and
# definitions. Configuring is enough: nothing is built, and no other build
# directory is used.
cmake -S . -B "$tmp/build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DFARVIK_TESTS=OFF -DFARVIK_BENCH=OFF >/dev/null

mapfile -t sources < <(find src -name '*.cpp' | LC_ALL=C sort)
echo "clang-tidy: ${#sources[@]} files"
clang-tidy --quiet -p "$tmp/build" "${sources[@]}" 2> >(grep -v 'warnings\? generated' >&2)

echo "cppcheck: src/"
cppcheck --enable=all --std=c++20 --language=c++ -Isrc --inline-suppr --error-exitcode=1 --quiet \
    --suppress=missingIncludeSystem --suppress=unmatchedSuppression src/
echo "lint: no findings"
