#!/usr/bin/env bash
# Installs, builds and runs the shell with the demo server. Without a display the shell
# runs headless (no window; it still starts and supervises the server). Ctrl-C quits.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
exec "$root/build/src/ovelo-agent-desktop" "$@"
