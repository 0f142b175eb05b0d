#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need, and
# fetches Debian's libwebm source package (for mkvmuxer) into the build tree.
# Idempotent and quiet when everything is already present.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev ccache lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libopus-dev libsoxr-dev libwebm-dev libicu-dev libpulse-dev libsodium-dev
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev
  pulseaudio pulseaudio-utils sox espeak-ng ffmpeg xdg-utils
  libsodium-dev libsecret-1-dev libssl-dev zlib1g-dev libbrotli-dev
  gnome-keyring dbus-daemon dbus-bin curl
  nodejs chromium
  # The language list shows its flags as colour emoji: without such a font they are
  # empty boxes, in the window and in the browser tests alike.
  fonts-noto-color-emoji
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev libsodium-dev
  webkit2gtk-driver xvfb x11-utils xdotool
  libarchive-dev minisign openssl
)

# `setup.sh clang`: also clang 14 with its sanitizer and fuzzer runtimes, which the
# sanitizer passes and the fuzz targets compile with.
if [ "${1:-}" = "clang" ]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev)
fi
# `setup.sh pipewire`: also PipeWire with its PulseAudio-compatible server, which the
# sound tests also run against (they skip without it). Not part of the plain set-up:
# on a desktop, installing it can make it the session's sound server at the next login.
if [ "${1:-}" = "pipewire" ]; then
  PACKAGES+=(pipewire pipewire-pulse wireplumber)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# mkvmuxer (the WebM writer) is not in libwebm-dev: build it from Debian's own
# source package. The deb-src list is derived from the machine's apt sources so
# that no mirror address is written down here.
WEBM_SRC="$BUILD_DIR/third_party/libwebm"
if [ ! -f "$WEBM_SRC/mkvmuxer/mkvmuxer.cc" ]; then
  echo "setup: fetching the libwebm source package"
  work="$BUILD_DIR/third_party/apt"
  mkdir -p "$work/lists/partial" "$work/src"
  : > "$work/sources.list"
  if [ -d /etc/apt/sources.list.d ]; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed -e 's/^Types:.*/Types: deb-src/' "$f" > "$work/$(basename "$f")"
    done
  fi
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >> "$work/sources.list" || true
  fi
  mkdir -p "$work/parts"
  mv "$work"/*.sources "$work/parts/" 2>/dev/null || true
  APT_OPTS=(-o "Dir::Etc::SourceList=$work/sources.list"
            -o "Dir::Etc::SourceParts=$work/parts"
            -o "Dir::State::Lists=$work/lists"
            -o "APT::Get::List-Cleanup=0" -o "APT::Sandbox::User=root")
  apt-get "${APT_OPTS[@]}" update -qq
  ( cd "$work/src" && apt-get "${APT_OPTS[@]}" source -qq --download-only libwebm >/dev/null )
  rm -rf "$work/extract"
  mkdir -p "$work/extract"
  dsc=$(ls "$work/src"/libwebm_*.dsc | head -n 1)
  ( cd "$work/extract" && dpkg-source --no-check -x "$dsc" pkg >/dev/null )
  rm -rf "$WEBM_SRC"
  mkdir -p "$(dirname "$WEBM_SRC")"
  mv "$work/extract/pkg" "$WEBM_SRC"
fi

# The front end's npm packages, from its lock file. Debian's npm package conflicts
# with a nodejs that ships its own npm, so it is installed only when npm is missing.
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing npm"
  $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
FRONTEND="$ROOT/frontend"
lock_sum="$(sha256sum "$FRONTEND/package-lock.json" | cut -d' ' -f1)"
stamp="$FRONTEND/node_modules/.installed-lock-sha256"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  echo "setup: installing the front end's npm packages (npm ci)"
  ( cd "$FRONTEND" && npm ci --no-audit --no-fund --loglevel=error >/dev/null )
  echo "$lock_sum" > "$stamp"
fi
