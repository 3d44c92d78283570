#!/usr/bin/env bash
# What the benchmarks need beyond scripts/install-deps.sh: surf, the peer browser of
# bench/startup.py. Not needed to build or test the shell.
set -euo pipefail
bash "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/install-deps.sh"
if ! dpkg-query -W -f='${Status}' surf 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends surf
fi
