#!/usr/bin/env bash
# Installs, builds and runs every test: unit and app-level tests on the headless
# backend, end-to-end tests of the real shell under Xvfb, and the Windows compile check.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"

# The Windows compile check: src/ and the platform layer's OS part with mingw-w64.
cmake -S "$root" -B "$root/build-windows-check" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DOVELO_WINDOWS_CHECK=ON >/dev/null
cmake --build "$root/build-windows-check" -j "$(nproc)"
echo "Windows compile check: ok"

# Private folders for everything the shell and the tests write.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

cd "$root/build"
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  ctest --output-on-failure -j "$(nproc)" "$@"
