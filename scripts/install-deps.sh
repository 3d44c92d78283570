#!/usr/bin/env bash
# Installs the Debian packages the shell needs to build, run and test.
# Quick when everything is already there: apt is only touched for missing packages.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libgl1-mesa-dri
  nlohmann-json3-dev libfmt-dev libbrotli-dev libgtest-dev libgmock-dev
  libsodium-dev minisign
  nodejs python3
  xvfb xauth dbus dbus-x11 xdotool imagemagick procps
  g++-mingw-w64-x86-64-posix
  googletest wine64 wine libpng-dev
  libgdk-pixbuf-2.0-dev
  libx11-dev
  file desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
