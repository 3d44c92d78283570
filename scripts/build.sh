#!/usr/bin/env bash
# Installs what is missing, then configures and builds in ./build:
#   scripts/build.sh        the shell, its tests, benchmarks and package files (the test set)
#   scripts/build.sh run    only the shell with its web-process module and resources
# Further arguments go to CMake's configure step (scripts/test.sh adds -DOVELO_WERROR=ON).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
set_name="${1:-test}"
shift || true
if [ "$set_name" = run ]; then
  bash "$root/scripts/install-deps.sh" run
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$root/build" -j "$(nproc)" --target ovelo-agent-desktop
else
  bash "$root/scripts/install-deps.sh" test
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$root/build" -j "$(nproc)"
fi
