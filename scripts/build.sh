#!/usr/bin/env bash
# Installs what is missing, then configures and builds in ./build:
#   scripts/build.sh        the shell, its tests, benchmarks and package files (the test set)
#   scripts/build.sh run    only the shell with its web-process module and resources
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = run ]; then
  bash "$root/scripts/install-deps.sh" run
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build" -j "$(nproc)" --target ovelo-agent-desktop
else
  bash "$root/scripts/install-deps.sh" test
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
  cmake --build "$root/build" -j "$(nproc)"
fi
