#!/usr/bin/env bash
# The same build and suite with clang++.
set -euo pipefail
cmake --workflow --preset clang
