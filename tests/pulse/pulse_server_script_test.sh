#!/usr/bin/env bash
# The private server script leaves no server running when its start fails halfway
# (here: the virtual microphone's module cannot be loaded).
set -u
script="$1"
work="$(mktemp -d)"
state="$work/state"
mkdir -p "$work/bin"
real_pactl="$(command -v pactl)"
cat > "$work/bin/pactl" <<PACTL
#!/bin/sh
if [ "\$1" = load-module ] && [ "\$2" = module-remap-source ]; then
  echo "Failure: Module initialization failed" >&2
  exit 1
fi
exec "$real_pactl" "\$@"
PACTL
chmod +x "$work/bin/pactl"

status=0
if PATH="$work/bin:$PATH" "$script" start "$state" >/dev/null 2>&1; then
  echo "start succeeded although a module failed to load" >&2
  status=1
fi
# Whatever still runs from this test's state folder is a leak: report it and end it.
left=""
for cmdline in /proc/[0-9]*/cmdline; do
  if tr '\0' ' ' < "$cmdline" 2>/dev/null | grep -q -- "$work/"; then
    pid="${cmdline#/proc/}"
    left="$left ${pid%/cmdline}"
  fi
done
if [ -n "$left" ]; then
  echo "server left running after a failed start: $left" >&2
  for pid in $left; do kill "$pid" 2>/dev/null || true; done
  status=1
fi
if [ -d "$state" ]; then
  echo "state folder left behind after a failed start" >&2
  status=1
fi
rm -rf "$work"
exit $status
