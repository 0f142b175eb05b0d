#!/usr/bin/env bash
# Tries the program in its window against the stand-in service and browser, with
# nothing of the user's own account, data, keyring or browser:
#   scripts/try.sh [BUILD_DIR]        (what `make try` runs, after building)
# - the tests' fake service (build/bin/dev-fake-service) on a free 127.0.0.1 port,
#   reached through VELMORANTH_API_URL; each request it answers is printed here;
# - the fake browser (build/tests/fake-browser) as the desktop's web browser, so
#   "Sign in to Velmoranth" signs in at once as the service's test user;
# - a private home, data, config and runtime folder, and a private D-Bus session with
#   an unlocked keyring for the token's key (tests/account/keyring-session.sh);
# - the desktop's sound server when one answers (what plays is the tutor, the default
#   input the student), else a private one (tests/pulse/pulse-server.sh) with a null
#   output and a virtual microphone; VR_TRY_PRIVATE_SOUND=1 asks for the private one.
# Closing the window (or Ctrl-C) stops everything and removes the private folder,
# recordings included. Without DISPLAY (nor WAYLAND_DISPLAY) it starts nothing.
set -euo pipefail

build="${1:-build}"
root="$(cd "$(dirname "$0")/.." && pwd)"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
program="$build/bin/velmoranth-recorder"
for f in "$program" "$build/bin/dev-fake-service" "$build/tests/fake-browser"; do
  if [ ! -x "$f" ]; then
    echo "try: $f is missing: run \`make try\`" >&2
    exit 1
  fi
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "try: no display (DISPLAY or WAYLAND_DISPLAY) to open the window on" >&2
  exit 1
fi

dir="$(mktemp -d "${TMPDIR:-/tmp}/velmoranth-try.XXXXXX")"
chmod 700 "$dir"
echo "try: private folder $dir (removed at the end)"
service_pid=""
private_sound=""
program_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$program_pid" ]; then
    # The program itself; the keyring session around it then ends its keyring and bus.
    if [ -s "$dir/program.pid" ]; then kill "$(cat "$dir/program.pid")" 2>/dev/null || true; fi
    wait "$program_pid" 2>/dev/null || true
  fi
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [ -n "$private_sound" ]; then "$root/tests/pulse/pulse-server.sh" stop "$dir/pulse" || true; fi
  # The web view's helper processes end a moment after the program and may still write
  # their caches meanwhile.
  for _ in $(seq 1 100); do
    rm -rf "$dir" 2>/dev/null && break
    sleep 0.1
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The stand-in service; its request log goes to our standard error.
"$build/bin/dev-fake-service" --env-file "$dir/service.env" > /dev/null \
  2> >(sed -u 's/^/service: /' >&2) &
service_pid=$!
for _ in $(seq 1 200); do
  [ -s "$dir/service.env" ] && break
  kill -0 "$service_pid" 2>/dev/null || { echo "try: the fake service did not start" >&2; exit 1; }
  sleep 0.05
done
# shellcheck disable=SC1091
. "$dir/service.env"
[ -n "${VELMORANTH_API_URL:-}" ] || { echo "try: the fake service gave no address" >&2; exit 1; }

# The sound server: the desktop's, named explicitly (the program's runtime folder is
# private), else a private one.
sound=""
if [ -z "${VR_TRY_PRIVATE_SOUND:-}" ] && command -v pactl >/dev/null && pactl info >/dev/null 2>&1; then
  sound="$(pactl info | sed -n 's/^Server String: //p')"
  case "$sound" in /*) sound="unix:$sound" ;; esac
  cookie="${PULSE_COOKIE:-$HOME/.config/pulse/cookie}"
  [ -f "$cookie" ] && export PULSE_COOKIE="$cookie"
  echo "try: recording from your sound server ($sound): what plays is the tutor, the default input the student"
else
  private_sound=1
  "$root/tests/pulse/pulse-server.sh" start "$dir/pulse"
  sound="$(sed -n 's/^PULSE_SERVER=//p' "$dir/pulse/env")"
  echo "try: a private sound server with a silent output and a virtual microphone; play into it with"
  echo "     PULSE_SERVER=$sound paplay FILE   (the tutor)"
  echo "     PULSE_SERVER=$sound paplay --device=vr_mic_feed FILE   (the student)"
fi

# The desktop's display, reached from the private folders.
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  case "$WAYLAND_DISPLAY" in /*) ;; *) export WAYLAND_DISPLAY="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY" ;; esac
fi
if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi

# Private folders, and the fake browser as the desktop's web browser.
mkdir -p "$dir/home" "$dir/data/applications" "$dir/config" "$dir/cache" "$dir/run" "$dir/tmp"
chmod 700 "$dir/run" "$dir/tmp"
cat > "$dir/config/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=velmoranth-try-browser.desktop
x-scheme-handler/https=velmoranth-try-browser.desktop
EOF
cat > "$dir/data/applications/velmoranth-try-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Stand-in browser
Exec=$build/tests/fake-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF

echo "try: the window talks to the stand-in service at $VELMORANTH_API_URL; close it to end"
# A session of its own: a Ctrl-C here reaches this script, which ends the program,
# not the keyring session around it halfway.
setsid -w env -u BROWSER -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u XDG_CONFIG_DIRS -u PULSE_RUNTIME_PATH \
  -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
  XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp" PULSE_SERVER="$sound" VELMORANTH_API_URL="$VELMORANTH_API_URL" \
  VR_FAKE_BROWSER_LOG="$dir/browser.log" NO_AT_BRIDGE=1 \
  "$root/tests/account/keyring-session.sh" sh -c 'echo $$ > "$0"; exec "$@"' "$dir/program.pid" "$program" &
program_pid=$!
status=0
wait "$program_pid" || status=$?
program_pid=""
exit "$status"
