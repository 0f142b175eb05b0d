#!/usr/bin/env bash
# A private PulseAudio server for the integration tests.
#   pulse-server.sh start STATE_DIR   starts it and writes STATE_DIR/env
#   pulse-server.sh stop STATE_DIR    unloads its modules, stops it, removes STATE_DIR
# The server has a null sink as the default sink ("vr_speakers") and a virtual
# microphone ("vr_virtual_mic", the default source): module-remap-source over the
# monitor of a second null sink ("vr_mic_feed"), so whatever paplay plays into
# vr_mic_feed is captured from the microphone in real time. Works as root without a
# desktop: HOME and XDG_RUNTIME_DIR point into STATE_DIR.
set -euo pipefail
. "$(dirname "$0")/server-env.sh"

cmd="${1:-}"
state="${2:-}"
if [ -z "$cmd" ] || [ -z "$state" ]; then
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
fi

export HOME="$state/home"
export XDG_RUNTIME_DIR="$state/run"
export PULSE_RUNTIME_PATH="$state/run/pulse"
socket="$PULSE_RUNTIME_PATH/native"
export PULSE_SERVER="unix:$socket"

stop_server() {
  [ -d "$state" ] || return 0
  if [ -f "$state/modules" ]; then
    # Unload what we loaded, newest first, by index.
    tac "$state/modules" | while read -r idx; do
      pactl unload-module "$idx" >/dev/null 2>&1 || true
    done
  fi
  pactl exit >/dev/null 2>&1 || true
  if [ -f "$PULSE_RUNTIME_PATH/pid" ]; then
    pid="$(cat "$PULSE_RUNTIME_PATH/pid" 2>/dev/null || true)"
    if [ -n "$pid" ]; then
      # Each wait ends as soon as the server is gone; the limits are for a starved
      # machine, where an exit can take seconds. Then a TERM, then a KILL, each waited for.
      gone() {
        for _ in $(seq 1 "$1"); do
          kill -0 "$pid" 2>/dev/null || return 0
          sleep 0.05
        done
        ! kill -0 "$pid" 2>/dev/null
      }
      gone 400 || { kill "$pid" 2>/dev/null; gone 200; } || { kill -9 "$pid" 2>/dev/null; gone 200; } || true
    fi
  fi
  rm -rf "$state"
}

load() {
  local idx
  idx="$(pactl load-module "$@")" || return 1
  echo "$idx" >> "$state/modules"
  echo "$idx"
}

case "$cmd" in
  start)
    stop_server
    # A start that fails halfway stops what it started.
    trap 'rc=$?; if [ "$rc" -ne 0 ]; then stop_server; fi' EXIT
    mkdir -p "$HOME" "$PULSE_RUNTIME_PATH"
    chmod 700 "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH"
    : > "$state/modules"
    pulseaudio --daemonize=yes --system=false --exit-idle-time=-1 -n \
      --use-pid-file=yes --log-target=file:"$state/pulse.log" \
      --load="module-native-protocol-unix socket=$socket auth-anonymous=1" 2>>"$state/pulse.log"
    # Ready within a moment here; up to 30 s on a starved machine.
    for _ in $(seq 1 600); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.05
    done
    pactl info >/dev/null
    speakers="$(load module-null-sink sink_name=vr_speakers norewinds=1 \
      sink_properties=device.description=Speakers)"
    feed="$(load module-null-sink sink_name=vr_mic_feed norewinds=1 \
      sink_properties=device.description=MicrophoneFeed)"
    mic="$(load module-remap-source master=vr_mic_feed.monitor source_name=vr_virtual_mic \
      source_properties=device.description=VirtualMicrophone)"
    pactl set-default-sink vr_speakers
    pactl set-default-source vr_virtual_mic
    write_server_env "$state" "$speakers" "$feed" "$mic"
    trap - EXIT
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
