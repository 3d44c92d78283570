#!/usr/bin/env python3
"""Start-up bench: the shell side by side with its peers, in interleaved rounds.

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- python3 bench/startup.py [rounds]

Each round runs, in an order that rotates from round to round:
  shell    the real shell with the demo server;
  minimal  build/bench/minimal-webkit: the least a WebKitGTK program does for the same job
           (spawn the same server, probe it every 25 ms, its web view created while Node
           boots, a hidden window shown on load, answering one IPC call);
  surf     Debian's surf (a minimal WebKitGTK browser, `bash bench/install-deps.sh`) opening
           the same page while the same server boots, started at the same moment.

The measure is exec -> the page's load event: the page's load handler fetches /loaded and
the server records the arrival on CLOCK_MONOTONIC (bench/loaded_hook.cjs); the start is
taken just before the program is started. The page is the demo page without its desktop
panel's script, which does work of its own before the load event only where the page has the
shell's bridge (the hook answers it with an empty script), so every program's page does the
same work. After the load the page makes one IPC call (shell and minimal), and 5 s later the
UI process's RSS and PSS are read.

Printed: the medians per program, the ratios as the median of the per-round ratios, the
UI processes' memory side by side, the shell's own desktop-log figures, and the load
average before and after (the machine may be shared: compare ratios, not times).

A stand-in status-notifier watcher (the tests' tray host, built with the tests) serves
on the session bus while the bench runs, so the shell's tray icon goes where it goes on a
desktop; without one (--no-tray-host, or not built) AppIndicator falls back to an X11
status icon, which loads the icon theme and image loaders into the UI process.

Every run gets fresh configuration, data and runtime folders; the cache folder is kept
between runs and between invocations (--cache-dir, default ~/.cache/ovelo-bench), so
Mesa's shader cache is warm as on a user's second launch. One warm-up round is not
counted.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from programs import BUILD, MINIMAL, NODE, ROOT, SERVER, SHELL
HOOK = os.path.join(ROOT, "bench", "loaded_hook.cjs")
WATCHER = os.path.join(BUILD, "tests", "e2e", "stand-in-tray-watcher")

LOG_FIGURES = {
    "server ready": r"^startup timing: server ready \(\+(\d+)ms\)",
    "window built": r"^window built, hidden \(\+(\d+)ms\)",
    "page load finished": r"^page load finished \(\+(\d+)ms\)",
    "revealed": r"^main window revealed by .* \(\+(\d+)ms\)",
}

PAGE_SCRIPT = """'use strict';
window.addEventListener('load', function () {
  fetch('/loaded', { cache: 'no-store' }).finally(function () {
    const bridge = window.__OVELO_DESKTOP__;
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (bridge) bridge.invoke('get_desktop_api_token').catch(function () {});
    else if (handlers && handlers.minimal) handlers.minimal.postMessage('get_desktop_api_token').catch(function () {});
  });
});
"""

KEEP_IN_CACHE = ("mesa_shader_cache", "com.tovrin.ovelo-agent")


def proc_children():
    """ppid -> [pid] for every process now."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        out.setdefault(ppid, []).append(int(name))
    return out


def descendants(pid):
    tree, found, todo = proc_children(), [], [pid]
    while todo:
        for child in tree.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def memory_kib(pid):
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def start_tray_host():
    """A desktop's tray on the session bus (the tests' stand-in status-notifier watcher), so
    that the shell's tray icon takes the way it takes on a desktop; None when not built."""
    if not os.access(WATCHER, os.X_OK):
        return None
    proc = subprocess.Popen([WATCHER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if proc.stdout.readline().strip() == b"ready":
        return proc
    stop_tray_host(proc)
    return None


def stop_tray_host(proc):
    proc.stdin.close()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


class Bench:
    def __init__(self, args):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="ovelo-bench-")
        self.cache = args.cache_dir
        os.makedirs(self.cache, exist_ok=True)
        self.script = os.path.join(self.root, "page.js")
        with open(self.script, "w") as f:
            f.write(PAGE_SCRIPT)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def environment(self, home):
        # The cache folder stays (shader and compile caches); anything else in it goes.
        for entry in os.listdir(self.cache):
            if entry not in KEEP_IN_CACHE:
                path = os.path.join(self.cache, entry)
                shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.unlink(path)
        env = dict(os.environ)
        env["HOME"] = home
        for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
            env[var] = os.path.join(home, var)
            os.makedirs(env[var], mode=0o700)
        env["XDG_CACHE_HOME"] = self.cache
        env["OVELO_DEMO_SCRIPT"] = self.script
        env["OVELO_BENCH_LOADED"] = os.path.join(home, "loaded")
        env["NODE_OPTIONS"] = (env.get("NODE_OPTIONS", "") + f" --require {HOOK}").strip()
        return env

    def run(self, program):
        home = tempfile.mkdtemp(prefix=program + "-", dir=self.root)
        env = self.environment(home)
        loaded = env["OVELO_BENCH_LOADED"]
        extra = []   # processes the bench itself started besides the program
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        result = {}
        start = time.monotonic_ns()
        if program == "shell":
            proc = subprocess.Popen([SHELL], **quiet)
        elif program == "minimal":
            proc = subprocess.Popen([MINIMAL, NODE, SERVER], **quiet)
        else:
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(128)
            port = listener.getsockname()[1]
            env.update(PORT=str(port), HOSTNAME="127.0.0.1", OVELO_DESKTOP_INSTANCE_ID="0" * 64,
                       OVELO_BENCH_LISTEN_FD=str(listener.fileno()))
            start = time.monotonic_ns()
            extra.append(subprocess.Popen([NODE, SERVER], pass_fds=(listener.fileno(),), **quiet))
            proc = subprocess.Popen(["surf", f"http://127.0.0.1:{port}/"], **quiet)
            listener.close()
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    with open(loaded) as f:
                        line = f.readline()
                    if line.endswith("\n"):
                        result["load ms"] = (int(line) - start) / 1e6
                        break
                except OSError:
                    pass
                time.sleep(0.005)
            if "load ms" in result and self.args.settle > 0:
                time.sleep(self.args.settle)
                result["rss"], result["pss"] = memory_kib(proc.pid)
        finally:
            tree = descendants(proc.pid) + [p.pid for p in extra]
            for p in [proc] + extra:
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
            for p in [proc] + extra:
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for pid in tree:   # whatever outlived its parent
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if program == "shell":
            log = os.path.join(env["XDG_DATA_HOME"], "com.tovrin.ovelo-agent", "logs", "desktop.log")
            try:
                text = open(log, encoding="utf-8").read()
            except OSError:
                text = ""
            for line in text.splitlines():
                msg = line.split(" ", 1)[-1]
                for name, rx in LOG_FIGURES.items():
                    m = re.search(rx, msg)
                    if m and name not in result:
                        result[name] = int(m.group(1))
        shutil.rmtree(home, ignore_errors=True)
        return result


def median_ratio(rounds, a, b, key):
    ratios = [r[a][key] / r[b][key] for r in rounds if key in r.get(a, {}) and r.get(b, {}).get(key)]
    return (statistics.median(ratios), len(ratios)) if ratios else (None, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("rounds", nargs="?", type=int, default=15)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after load before memory is read (0: none)")
    parser.add_argument("--cache-dir", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "ovelo-bench"))
    parser.add_argument("--programs", default="shell,minimal,surf")
    parser.add_argument("--no-tray-host", action="store_true",
                        help="no status-notifier host on the bus: the shell's tray icon falls back to an X11 status icon")
    args = parser.parse_args()

    programs = [p for p in args.programs.split(",") if p]
    if "surf" in programs and not shutil.which("surf"):
        print("surf is not installed (bash bench/install-deps.sh): left out", file=sys.stderr)
        programs.remove("surf")
    if "minimal" in programs and not os.access(MINIMAL, os.X_OK):
        print(f"{MINIMAL} is not built: left out", file=sys.stderr)
        programs.remove("minimal")

    tray = None if args.no_tray_host else start_tray_host()
    if not args.no_tray_host and tray is None:
        print(f"{WATCHER} is not built: no tray host", file=sys.stderr)
    bench = Bench(args)
    load_before = os.getloadavg()
    rounds = []
    try:
        for i in range(args.rounds + 1):
            order = programs[i % len(programs):] + programs[:i % len(programs)]
            results = {p: bench.run(p) for p in order}
            if i > 0:   # round 0 warms the caches
                rounds.append(results)
            print(f"round {i}{' (warm-up)' if i == 0 else ''}: " +
                  ", ".join(f"{p} {results[p].get('load ms', float('nan')):.0f} ms" for p in order),
                  file=sys.stderr, flush=True)
    finally:
        bench.close()
        if tray:
            stop_tray_host(tray)
    load_after = os.getloadavg()

    print(f"{len(rounds)} interleaved rounds (exec -> page load event at the server), "
          f"{os.cpu_count()} CPUs, load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    print("  tray host: " + ("a stand-in status-notifier watcher, as on a desktop" if tray else
                             "none (the shell's tray icon falls back to an X11 status icon)"))
    for p in programs:
        times = [r[p]["load ms"] for r in rounds if "load ms" in r[p]]
        if times:
            print(f"  {p:8s} median {statistics.median(times):7.1f} ms  (min {min(times):.0f}, max {max(times):.0f}, "
                  f"{len(times)} runs)")
        else:
            print(f"  {p:8s} no load seen")
    for other in programs[1:] if programs and programs[0] == "shell" else []:
        ratio, n = median_ratio(rounds, "shell", other, "load ms")
        if ratio:
            print(f"  shell / {other:8s} {ratio:5.3f}  (median of {n} per-round ratios)")

    if args.settle > 0:
        print(f"UI process memory {args.settle:g} s after load (MiB, medians)")
        for p in programs:
            rss = [r[p]["rss"] / 1024 for r in rounds if r[p].get("rss")]
            pss = [r[p]["pss"] / 1024 for r in rounds if r[p].get("pss")]
            if rss:
                print(f"  {p:8s} RSS {statistics.median(rss):6.1f}   PSS {statistics.median(pss):6.1f}")
        for other in programs[1:] if programs and programs[0] == "shell" else []:
            ratio, n = median_ratio(rounds, "shell", other, "rss")
            if ratio:
                print(f"  shell / {other:8s} RSS {ratio:5.3f}  (median of {n} per-round ratios)")

    if "shell" in programs:
        print("the shell's desktop-log figures (medians, ms since its start)")
        for name in LOG_FIGURES:
            values = [r["shell"][name] for r in rounds if name in r["shell"]]
            if values:
                print(f"  {name:20s} {statistics.median(values):7.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
