#!/usr/bin/env bash
# Installs the Debian packages of one set, with what is missing of it only:
#   run   what building and running the shell needs (scripts/run.sh)
#   test  all of that, and what the tests, the Windows check and the package checks need
#         (scripts/build.sh, scripts/test.sh; the default)
# Quick when everything is already there: apt is only touched for missing packages.
set -euo pipefail

set_name="${1:-test}"

run_packages=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libgl1-mesa-dri
  nlohmann-json3-dev libfmt-dev libbrotli-dev libsodium-dev
  libgdk-pixbuf-2.0-dev libx11-dev libpng-dev
  nodejs
)
test_packages=(
  ccache
  libgtest-dev libgmock-dev minisign
  python3 xvfb xauth dbus dbus-x11 xdotool imagemagick procps
  g++-mingw-w64-x86-64-posix
  googletest wine64 wine
  file desktop-file-utils appstream lintian man-db
  clang libclang-rt-14-dev clang-format
)

case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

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
