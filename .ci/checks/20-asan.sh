#!/usr/bin/env bash
# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (farvik and the tests alike). A report ends the process that makes it with
# a failing status; the reports also go to files, so that one from a child
# whose status no test looks at still fails the check.
set -euo pipefail
cd "$(dirname "$0")/../.."

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"

status=0
cmake --workflow --preset asan || status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
    for f in "${found[@]}"; do
        echo "=== sanitizer report ${f##*/}" >&2
        cat "$f" >&2
    done
    echo "20-asan: ${#found[@]} sanitizer report(s)" >&2
    exit 1
fi
exit "$status"
