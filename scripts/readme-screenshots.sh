#!/usr/bin/env bash
# Makes the README's screenshots, docs/screenshots/*.png: runs the first-run
# acceptance scenario (tests/acceptance) in the light theme and keeps the screenshot
# it takes of each view. Usage: scripts/readme-screenshots.sh [build-dir]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
GTK_THEME=Adwaita VR_ACCEPTANCE_OUTPUT="$out" \
  "$build/tests/acceptance_test" --gtest_filter='Acceptance.FirstRun*' >"$out/run.log" 2>&1 ||
  { tail -n 40 "$out/run.log"; exit 1; }
mkdir -p "$ROOT/docs/screenshots"
rm -f "$ROOT"/docs/screenshots/*.png
for f in "$out"/FirstRun*/[0-9][0-9]-*.png; do
  name="$(basename "$f")"
  cp "$f" "$ROOT/docs/screenshots/${name#[0-9][0-9]-}"
done
ls -l "$ROOT/docs/screenshots"
