#!/usr/bin/env bash
# A private PipeWire server with its PulseAudio-compatible front (pipewire-pulse) and
# its session manager (WirePlumber), holding the same devices as pulse-server.sh:
#   pipewire-server.sh start STATE_DIR   starts it and writes STATE_DIR/env
#   pipewire-server.sh stop STATE_DIR    stops it and removes STATE_DIR
# A null sink "vr_speakers" is the default sink; "vr_virtual_mic" (the default source)
# is a remap of the monitor of a second null sink "vr_mic_feed". No systemd and no
# D-Bus: HOME, XDG_RUNTIME_DIR and the configuration folders point into STATE_DIR,
# and WirePlumber's device monitors and portal are left out.
# (51-: after the packaged settings, before they are acted on.) Exits 77 when PipeWire is not installed.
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
export XDG_CONFIG_HOME="$state/config"
export XDG_STATE_HOME="$state/statehome"
export PULSE_RUNTIME_PATH="$state/run/pulse"
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
socket="$PULSE_RUNTIME_PATH/native"
export PULSE_SERVER="unix:$socket"

stop_server() {
  [ -d "$state" ] || return 0
  if [ -f "$state/pids" ]; then
    # Newest first: the PulseAudio front, the session manager, then PipeWire.
    tac "$state/pids" | while read -r pid; do
      kill "$pid" 2>/dev/null || continue
      for _ in $(seq 1 200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -9 "$pid" 2>/dev/null || true
    done
  fi
  rm -rf "$state"
}

case "$cmd" in
  start)
    for p in pipewire pipewire-pulse wireplumber; do
      command -v "$p" >/dev/null || { echo "$p is not installed" >&2; exit 77; }
    done
    stop_server
    trap 'rc=$?; if [ "$rc" -ne 0 ]; then stop_server; fi' EXIT
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME/wireplumber/main.lua.d"
    chmod 700 "$XDG_RUNTIME_DIR"
    # Only the main and policy parts of WirePlumber, without hardware or portals.
    cat > "$XDG_CONFIG_HOME/wireplumber/wireplumber.conf" <<'CONF'
context.properties = {
  log.level = 2
  wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.*       = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
CONF
    cat > "$XDG_CONFIG_HOME/wireplumber/main.lua.d/51-vr-test.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
LUA
    : > "$state/pids"
    pipewire >"$state/pipewire.log" 2>&1 &
    echo $! >> "$state/pids"
    for _ in $(seq 1 600); do
      [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
      sleep 0.05
    done
    wireplumber >"$state/wireplumber.log" 2>&1 &
    echo $! >> "$state/pids"
    pipewire-pulse >"$state/pipewire-pulse.log" 2>&1 &
    echo $! >> "$state/pids"
    for _ in $(seq 1 600); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.05
    done
    pactl info >/dev/null
    speakers="$(pactl load-module module-null-sink sink_name=vr_speakers \
      sink_properties=device.description=Speakers)"
    feed="$(pactl load-module module-null-sink sink_name=vr_mic_feed \
      sink_properties=device.description=MicrophoneFeed)"
    mic="$(pactl load-module module-remap-source master=vr_mic_feed.monitor source_name=vr_virtual_mic \
      source_properties=device.description=VirtualMicrophone)"
    # The session manager must see the new devices before it takes them as defaults.
    for _ in $(seq 1 200); do
      pactl set-default-sink vr_speakers 2>/dev/null && pactl set-default-source vr_virtual_mic 2>/dev/null &&
        [ "$(pactl get-default-sink)" = vr_speakers ] && [ "$(pactl get-default-source)" = vr_virtual_mic ] && break
      sleep 0.05
    done
    [ "$(pactl get-default-sink)" = vr_speakers ] && [ "$(pactl get-default-source)" = vr_virtual_mic ]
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
