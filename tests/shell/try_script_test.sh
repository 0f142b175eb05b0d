#!/usr/bin/env bash
# `make try`'s script (scripts/try.sh) under a private Xvfb: the window comes up, a
# keyboard sign-in goes through the stand-in browser to the stand-in service, and the
# script stops everything it started and removes its folder, both when the program
# ends and when the script itself is told to end.
#   try_script_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/vr-try-test.XXXXXX")"
xvfb_pid=""
try_pid=""
finish() {
  if [ -n "$try_pid" ]; then kill "$try_pid" 2>/dev/null || true; wait "$try_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- the script's output" >&2
  cat "$work/try.log" >&2 || true
  exit 1
}

# Polls `condition` (a command) every 0.1 s, for at most `limit` seconds (a hang guard).
until_true() {
  local limit="$1"
  shift
  local i
  for ((i = 0; i < limit * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
xvfb_pid=$!
until_true 20 test -s "$work/display" || fail "no X server: $(cat "$work/xvfb.log")"
export DISPLAY=":$(cat "$work/display")"

in_log() { grep -q -- "$1" "$work/try.log"; }
window() { xdotool search --onlyvisible --name '^Velmoranth Recorder$' 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window)" ]; }
private_dir() { sed -n 's/^try: private folder \(.*\) (removed at the end)$/\1/p' "$work/try.log"; }
# Nothing that the run started is left: no process names its folder, and the folder is gone.
left_over() { ps -eo args= | grep -F -- "$1" | grep -v grep || true; }
all_gone() { [ ! -e "$1" ] && [ -z "$(left_over "$1")" ]; }

start_try() {
  : > "$work/try.log"
  env -u PULSE_SERVER -u XDG_CURRENT_DESKTOP VR_TRY_PRIVATE_SOUND=1 \
    bash "$src/scripts/try.sh" "$build" > "$work/try.log" 2>&1 &
  try_pid=$!
  until_true 90 has_window || fail "the window never came up"
}

# 1. Signed in from the keyboard through the stand-in browser; the program ends.
start_try
dir="$(private_dir)"
[ -n "$dir" ] && [ -d "$dir" ] || fail "no private folder named"
in_log 'try: the window talks to the stand-in service at http://127.0.0.1:' || fail "no stand-in service"
until_true 60 in_log 'check_auth_status called' || fail "the page never asked for the sign-in state"
signed_in() { in_log 'code exchange' && in_log 'store_credentials: stored'; }
for attempt in 1 2 3; do
  w="$(window)"
  xdotool windowfocus --sync "$w" key --clearmodifiers Tab Return 2>/dev/null || true
  if until_true 15 signed_in; then break; fi
  [ "$attempt" -lt 3 ] || fail "the sign-in never reached the stand-in service"
done
in_log 'service: .* (sign-in page' || fail "the stand-in browser never opened the sign-in page"
[ -s "$dir/program.pid" ] || fail "no program id"
kill "$(cat "$dir/program.pid")"
status=0
until_true 30 bash -c "! kill -0 $try_pid 2>/dev/null" || fail "the script went on after the program ended"
wait "$try_pid" || status=$?
try_pid=""
until_true 10 all_gone "$dir" || fail "left behind after the program ended: $(left_over "$dir")"

# 2. The script itself is told to end while the window is open.
start_try
dir="$(private_dir)"
[ -n "$dir" ] || fail "no private folder named"
kill -TERM "$try_pid"
wait "$try_pid" || true
try_pid=""
until_true 30 all_gone "$dir" || fail "left behind after the script was ended: $(left_over "$dir")"
echo "ok (exit status after the program was ended: $status)"
