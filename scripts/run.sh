#!/usr/bin/env bash
# Installs what building and running the shell needs, builds only the shell, and runs it
# with the demo server. It needs a display (without one it says "cannot open display"
# and exits with 1). Ctrl-C quits.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" run
exec "$root/build/src/ovelo-agent-desktop" "$@"
