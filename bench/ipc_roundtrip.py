#!/usr/bin/env python3
"""IPC round-trip bench: the shell's page bridge against the floor, in interleaved rounds.

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/ipc_roundtrip.py [rounds] [--calls N] [--burst N]

In each round the same page script runs in two programs, in alternating order:
  shell    the real shell: window.__OVELO_DESKTOP__.invoke('get_desktop_api_token');
  floor    build/bench/minimal-webkit: a bare WebKit script-message round trip
           (window.webkit.messageHandlers.minimal.postMessage, answered at once with a
           64-character text, as long as the token).
The script first calls for a few seconds (--warm-up, 5 s: the first seconds of calls come
with seconds of compositor frames, which take the CPUs from whichever program is measured
then) and waits until the page has settled (100 calls in a row under 5 ms), then times
1,000 calls one after the other (mean per call = whole loop / calls: the page's clock
steps in 1 ms), five times (--repeats), and then a burst of 10,000 calls made at once
(Promise.all, whole burst), five times; it keeps each one's median for the run. The
sequential runs come first because a burst leaves its garbage to the calls after it. In a burst the
shell's bridge sends the first call alone and the rest in messages of up to 1,000 calls,
while the floor makes one round trip per call, as a page using WebKit's channel directly
would.

Printed: the medians per program and the shell / floor ratios as the median of the
per-round ratios, with the load average (the machine may be shared: compare ratios).
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from programs import MINIMAL, NODE, SERVER, SHELL
QUIET = 100   # calls in a row under 5 ms before measuring

PAGE_SCRIPT = """
'use strict';
(async function () {
  const report = (body) => fetch('/demo/report', { method: 'POST', body: JSON.stringify(body) });
  const bridge = window.__OVELO_DESKTOP__;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const call = bridge ? () => bridge.invoke('get_desktop_api_token')
                      : () => handlers.minimal.postMessage('get_desktop_api_token');
  try {
    // Measure once the window shows the page and has drawn it, and the window has
    // settled: the first seconds after it is shown can hold animation frames (overlay
    // scroll bars fading) that keep the UI thread busy, tens of ms each with software GL.
    await new Promise((resolve) => window.addEventListener('load', resolve));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const settleStart = performance.now();
    // The first calls after the page has drawn come with seconds of compositor frames
    // (in both programs), each keeping llvmpipe's threads busy: call through them first.
    while (performance.now() - settleStart < %(warmup)d) await call();
    for (let quiet = 0; quiet < %(quiet)d && performance.now() - settleStart < 15000;) {
      const start = performance.now();
      await call();
      quiet = performance.now() - start < 5 ? quiet + 1 : 0;
    }
    const settled = performance.now() - settleStart;
    // Each measure is taken several times in the run and its median kept: one burst
    // alone swings with whatever else the machine does in that quarter second.
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const sequentials = [];
    const bursts = [];
    // The sequential runs first, then the bursts: a burst leaves thousands of promises and
    // answers for the collector, and the calls right after it would pay for them.
    for (let repeat = 0; repeat < %(repeats)d; repeat++) {
      const first = performance.now();
      for (let i = 0; i < %(calls)d; i++) await call();
      sequentials.push(performance.now() - first);
    }
    for (let repeat = 0; repeat < %(repeats)d; repeat++) {
      const burstStart = performance.now();
      const answers = await Promise.all(Array.from({ length: %(burst)d }, call));
      bursts.push(performance.now() - burstStart);
      if (answers.some((a) => typeof a !== 'string' || a.length !== 64)) throw new Error('wrong answer');
    }
    const sequential = median(sequentials);
    const burst = median(bursts);
    await report({ sequential, burst, settled });
  } catch (e) {
    await report({ error: String(e) });
  }
})();
"""


def run(program, args):
    home = tempfile.mkdtemp(prefix="ovelo-bench-ipc-")
    env = dict(os.environ)
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        env[var] = os.path.join(home, var)
        os.makedirs(env[var], mode=0o700)
    script = os.path.join(home, "roundtrip.js")
    report = os.path.join(home, "report.jsonl")
    with open(script, "w") as f:
        f.write(PAGE_SCRIPT % {"calls": args.calls, "burst": args.burst, "quiet": QUIET, "repeats": args.repeats,
                               "warmup": round(args.warm_up * 1000)})
    env["OVELO_DEMO_SCRIPT"] = script
    env["OVELO_DEMO_REPORT"] = report
    argv = [SHELL] if program == "shell" else [MINIMAL, NODE, SERVER]
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with open(report) as f:
                    line = f.readline()
                if line.endswith("\n"):
                    return json.loads(line)
            except OSError:
                pass
            time.sleep(0.1)
        return {"error": "no result from the page within 180 s" if proc.poll() is None
                else f"{program} ended with {proc.returncode}"}
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=20)
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rounds", nargs="?", type=int, default=5)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--burst", type=int, default=10000)
    parser.add_argument("--repeats", type=int, default=5, help="times each measure is taken in a run (its median is kept)")
    parser.add_argument("--warm-up", type=float, default=5.0, help="seconds of calls before the page is checked for quiet")
    args = parser.parse_args()
    if not os.access(MINIMAL, os.X_OK):
        print(f"{MINIMAL} is not built", file=sys.stderr)
        return 1

    load_before = os.getloadavg()
    rounds = []
    for i in range(args.rounds):
        order = ["shell", "floor"] if i % 2 == 0 else ["floor", "shell"]
        results = {p: run(p, args) for p in order}
        for p in order:
            if "error" in results[p]:
                print(f"bench failed ({p}): {results[p]['error']}", file=sys.stderr)
                return 1
        rounds.append(results)
        print(f"round {i + 1}: " + ", ".join(
            f"{p} {results[p]['sequential'] / args.calls:.3f} ms/call, burst {results[p]['burst']:.0f} ms"
            for p in order), file=sys.stderr, flush=True)
    load_after = os.getloadavg()

    print(f"{len(rounds)} interleaved rounds, get_desktop_api_token from the page against a bare WebKit "
          f"script-message round trip; {os.cpu_count()} CPUs, load average {load_before[0]:.1f} before, "
          f"{load_after[0]:.1f} after")
    for p in ("shell", "floor"):
        mean = [r[p]["sequential"] / args.calls for r in rounds]
        burst = [r[p]["burst"] for r in rounds]
        print(f"  {p:6s} {args.calls} sequential: mean {statistics.median(mean):.3f} ms/call; "
              f"{args.burst} at once: {statistics.median(burst):.0f} ms")
    seq = statistics.median(r["shell"]["sequential"] / r["floor"]["sequential"] for r in rounds)
    burst = statistics.median(r["shell"]["burst"] / r["floor"]["burst"] for r in rounds)
    print(f"  shell / floor: sequential {seq:.3f}, burst {burst:.3f} (medians of per-round ratios)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
