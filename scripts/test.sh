#!/usr/bin/env bash
# Installs, builds and runs every test: unit and app-level tests on the headless
# backend, end-to-end tests of the real shell under Xvfb, the Windows compile check,
# and the Windows tests under Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"

# The Windows compile check: src/ and the platform layer's OS part with mingw-w64, and
# the Windows test programs.
cmake -S "$root" -B "$root/build-windows-check" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DOVELO_WINDOWS_CHECK=ON >/dev/null
cmake --build "$root/build-windows-check" -j "$(nproc)"
echo "Windows compile check: ok"

# Private folders for everything the shell and the tests write.
scratch="$(mktemp -d)"
trap 'WINEPREFIX="$scratch/wine" wineserver -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The Windows tests under Wine (no display needed), in a private prefix whose server runs
# persistently until this script ends, so each test program starts quickly.
export WINEPREFIX="$scratch/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
windows_status=0
(
  unset DISPLAY WAYLAND_DISPLAY
  wine wineboot -i >/dev/null 2>&1 </dev/null
  cd "$root/build-windows-check" && ctest --output-on-failure -j "$(nproc)" "$@"
) || windows_status=$?

cd "$root/build"
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \
  ctest --output-on-failure -j "$(nproc)" "$@"
exit "$windows_status"
