#!/usr/bin/env bash
# Installs, builds and runs the shell with the demo server. It needs a display (without
# one it says "cannot open display" and exits with 1). Ctrl-C quits.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
exec "$root/build/src/ovelo-agent-desktop" "$@"
