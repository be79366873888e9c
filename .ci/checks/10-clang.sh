#!/usr/bin/env bash
# The same build and suite with clang++, in build-clang/ (configured and
# built here; warnings are errors, as in every preset).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset clang
