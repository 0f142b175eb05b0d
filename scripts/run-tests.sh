#!/usr/bin/env bash
# Runs every test of a build tree through CTest.
set -euo pipefail
# Usage: run-tests.sh [build-dir] [extra ctest arguments...]
build="${1:-build}"
shift || true
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
