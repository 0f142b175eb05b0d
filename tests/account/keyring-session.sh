#!/bin/sh
# keyring-session.sh COMMAND [ARG...]
# Runs COMMAND in a private D-Bus session with an unlocked gnome-keyring secret
# service (password "test"), then stops that keyring daemon by its process id.
# HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR must point to private folders: the keyring
# files and sockets go there.
set -eu
if [ -z "${DBUS_SESSION_BUS_ADDRESS_FOR_KEYRING:-}" ]; then
  export DBUS_SESSION_BUS_ADDRESS_FOR_KEYRING=1
  exec dbus-run-session -- "$0" "$@"
fi
# The first call starts the daemon and creates or unlocks the login keyring; the second
# has it take the Secret Service name on this bus.
printf test | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
owner_pid() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ {print $2}'
}
pid="$(owner_pid)"
status=0
"$@" || status=$?
if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
exit "$status"
