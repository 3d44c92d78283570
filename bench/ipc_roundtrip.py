#!/usr/bin/env python3
"""IPC round-trip bench: launches the real shell with the demo server under the current
display; a page script calls get_desktop_api_token N times one after the other, timing
each call from invoke to answer with performance.now(), and the bench prints the median,
95th percentile and maximum.

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/ipc_roundtrip.py [calls]
"""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHELL = os.environ.get("OVELO_SHELL", os.path.join(ROOT, "build", "src", "ovelo-agent-desktop"))
QUIET = 100   # calls in a row under 5 ms before measuring

PAGE_SCRIPT = """
'use strict';
(async function () {
  const bridge = window.__OVELO_DESKTOP__;
  const report = (body) => fetch('/demo/report', { method: 'POST', body: JSON.stringify(body) });
  try {
    // Measure once the window shows the page and has drawn it, and the window has
    // settled: the first seconds after it is shown can hold animation frames (overlay
    // scroll bars fading) that keep the UI thread busy, tens of ms each with software GL.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const settleStart = performance.now();
    for (let quiet = 0; quiet < %(quiet)d && performance.now() - settleStart < 15000;) {
      const start = performance.now();
      await bridge.invoke('get_desktop_api_token');
      quiet = performance.now() - start < 5 ? quiet + 1 : 0;
    }
    const settled = performance.now() - settleStart;
    const samples = [];
    const first = performance.now();
    for (let i = 0; i < %(calls)d; i++) {
      const start = performance.now();
      await bridge.invoke('get_desktop_api_token');
      samples.push(performance.now() - start);
    }
    await report({ samples, total: performance.now() - first, settled });
  } catch (e) {
    await report({ error: String(e) });
  }
})();
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def run(calls):
    home = tempfile.mkdtemp(prefix="ovelo-bench-ipc-")
    env = dict(os.environ)
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        env[var] = os.path.join(home, var)
        os.makedirs(env[var], mode=0o700)
    script = os.path.join(home, "roundtrip.js")
    report = os.path.join(home, "report.jsonl")
    with open(script, "w") as f:
        f.write(PAGE_SCRIPT % {"calls": calls, "quiet": QUIET})
    env["OVELO_DEMO_SCRIPT"] = script
    env["OVELO_DEMO_REPORT"] = report
    proc = subprocess.Popen([SHELL], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with open(report) as f:
                    line = f.readline()
                if line.endswith("\n"):
                    return json.loads(line)
            except OSError:
                pass
            time.sleep(0.1)
        return {"error": "no result from the page within 120 s" if proc.poll() is None
                else f"the shell ended with {proc.returncode}"}
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=20)
        shutil.rmtree(home, ignore_errors=True)


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    result = run(calls)
    if "samples" not in result:
        print(f"bench failed: {result.get('error')}", file=sys.stderr)
        return 1
    ms = result["samples"]
    print(f"{len(ms)} sequential get_desktop_api_token calls from the page ({SHELL}),")
    print(f"  measured after {result['settled']:.0f} ms of warm-up until {QUIET} calls in a row took under 5 ms")
    print(f"  median {statistics.median(ms):7.3f} ms")
    print(f"  p95    {percentile(ms, 95):7.3f} ms")
    print(f"  max    {max(ms):7.3f} ms")
    print(f"  mean   {result['total'] / len(ms):7.3f} ms (whole loop / calls)")
    steps = sorted({round(v, 6) for v in ms if v > 0})
    if steps and steps[0] >= 0.5:
        print(f"  (the page's clock ticks in steps of {steps[0]:g} ms; single calls below it read as 0)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
