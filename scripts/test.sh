#!/usr/bin/env bash
# Installs, builds and runs every test: the format check, unit and app-level tests on
# the headless backend, end-to-end tests of the real shell under Xvfb, the Windows compile
# check, the Windows tests under Wine, the unit and app-level tests again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target briefly.
# Warnings are errors in every build made here.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" test
bash "$root/scripts/check-format.sh"
bash "$root/scripts/build.sh" test -DOVELO_WERROR=ON

# The Windows compile check: src/ and the platform layer's OS part with mingw-w64, and
# the Windows test programs.
cmake -S "$root" -B "$root/build-windows-check" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DOVELO_WINDOWS_CHECK=ON -DOVELO_WERROR=ON >/dev/null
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

in_session() { xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"; }
(cd "$root/build" && in_session ctest --output-on-failure -j "$(nproc)" "$@")

# The unit and app-level tests once more, with AddressSanitizer and
# UndefinedBehaviorSanitizer (the web-process module stays without: it runs inside WebKit).
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVELO_SANITIZE=ON \
  -DOVELO_WERROR=ON >/dev/null
cmake --build "$root/build-asan" -j "$(nproc)"
(cd "$root/build-asan" &&
  ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  in_session ctest --output-on-failure -j "$(nproc)" -L unit "$@")

# Each fuzz target for a few seconds: what the seeds and a short run reach still holds.
FUZZ_OUT="$scratch/fuzz" bash "$root/fuzz/run.sh" "${OVELO_CI_FUZZ_SECONDS:-10}"
exit "$windows_status"
