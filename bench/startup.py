#!/usr/bin/env python3
"""Start-up bench: launches the real shell with the demo server N times under the
current display and prints the medians of the start-up figures from the desktop log
and the UI process's peak memory (VmHWM of the shell itself, not of its children).

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/startup.py [runs]
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHELL = os.environ.get("OVELO_SHELL", os.path.join(ROOT, "build", "src", "ovelo-agent-desktop"))
FIGURES = {
    "server ready": r"^startup timing: server ready \(\+(\d+)ms\)",
    "window built": r"^window built, hidden \(\+(\d+)ms\)",
    "page load finished": r"^page load finished \(\+(\d+)ms\)",
    "revealed": r"^main window revealed by .* \(\+(\d+)ms\)",
}


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def one_run():
    home = tempfile.mkdtemp(prefix="ovelo-bench-")
    env = dict(os.environ)
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        env[var] = os.path.join(home, var)
        os.makedirs(env[var], mode=0o700)
    log = os.path.join(env["XDG_DATA_HOME"], "com.tovrin.ovelo-agent", "logs", "desktop.log")
    proc = subprocess.Popen([SHELL], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    found = {}
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline and len(found) < len(FIGURES):
            time.sleep(0.02)
            try:
                text = open(log, encoding="utf-8").read()
            except OSError:
                continue
            for line in text.splitlines():
                msg = line.split(" ", 1)[-1]
                for name, rx in FIGURES.items():
                    m = re.search(rx, msg)
                    if m and name not in found:
                        found[name] = int(m.group(1))
        time.sleep(0.5)  # let the revealed page settle before reading the peak
        found["VmHWM MiB"] = vm_hwm_kib(proc.pid) / 1024
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=20)
        shutil.rmtree(home, ignore_errors=True)
    return found


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    results = [one_run() for _ in range(runs)]
    print(f"{runs} launches of {SHELL}")
    for name in list(FIGURES) + ["VmHWM MiB"]:
        values = [r[name] for r in results if name in r]
        if values:
            print(f"  {name:20s} median {statistics.median(values):8.1f}   (min {min(values)}, max {max(values)})")
        else:
            print(f"  {name:20s} not seen")


if __name__ == "__main__":
    main()
