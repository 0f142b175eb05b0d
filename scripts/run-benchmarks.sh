#!/usr/bin/env bash
# Runs every benchmark binary of a build tree.
set -euo pipefail
build="${1:-build}"
shopt -s nullglob
for b in "$build"/bin/bench_*; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done

# The front end's level path (frontend/tests/bench), when its packages are installed.
if [ -d frontend/node_modules ]; then
  echo "== frontend level path"
  (cd frontend && NO_COLOR=1 npx vitest run --config vitest.bench.config.ts --silent=false --reporter=dot 2>&1 | grep -E 'msg/s|messages per row')
fi
