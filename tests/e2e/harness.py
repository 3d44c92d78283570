"""Helpers for end-to-end tests of the real shell: private folders, launching,
waiting on the desktop log, process trees, screenshots, a desktop's tray, and the demo
page driven by a script of the test's own."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

SHELL = os.environ["OVELO_SHELL"]
IDENTIFIER = "com.tovrin.ovelo-agent"
TITLE = "^Ovelo Durer$"


def children_of(pid):
    """Every process below pid (any depth)."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            found.append(k)
            todo.append(k)
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def free_port():
    """A loopback port free right now, outside the shell's default ports (38471 to 38503)."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if not 38471 <= port <= 38503:
            return port


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Shell:
    """One launch of the shell with its own configuration, data and cache folders."""

    def __init__(self, home, args=(), env=None, exe=SHELL):
        self.home = home
        self.exe = exe
        self.env = dict(os.environ)
        self.env.update({
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        })
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.env.update(env or {})
        self.args = list(args)
        self.proc = None

    @property
    def log_dir(self):
        return os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER, "logs")

    @property
    def config_dir(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], IDENTIFIER)

    def start(self):
        self.seed_server_port()
        self.proc = subprocess.Popen([self.exe] + self.args, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return self

    def seed_server_port(self):
        """A first launch starts from a saved free port outside the default ports, as after an
        earlier run, so shells of test runs side by side never race for the same default port."""
        prefs = os.path.join(self.config_dir, "ui-prefs.json")
        if os.path.exists(prefs):
            return
        os.makedirs(self.config_dir, exist_ok=True)
        with open(prefs, "w", encoding="utf-8") as f:
            json.dump({"serverPort": free_port()}, f)

    def log(self):
        try:
            with open(os.path.join(self.log_dir, "desktop.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def messages(self):
        """Log entries without their timestamps (first lines only)."""
        return [line.split(" ", 1)[1] for line in self.log().splitlines()
                if re.match(r"^\d{4}-\d\d-\d\dT", line) and " " in line]

    def wait_log(self, pattern, timeout=30.0):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < deadline:
            for m in self.messages():
                if rx.search(m):
                    return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no log line matching {pattern!r}; log:\n{self.log()}\noutput:\n{self.output()}")

    def output(self):
        if self.proc and self.proc.poll() is not None and self.proc.stdout and not self.proc.stdout.closed:
            return self.proc.stdout.read().decode(errors="replace")
        return "(still running)"

    def tree(self):
        return children_of(self.proc.pid)

    def server_pids(self):
        return [p for p in self.tree() if comm(p) == "node"]

    def wait_exit(self, timeout=20.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait_exit(10) is None:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True)
    return path


def pixel_colors(path, region):
    """Distinct colours of a region "WxH+X+Y" of a screenshot, as text lines."""
    out = subprocess.run(["convert", path, "-crop", region, "+repage", "-unique-colors", "txt:-"],
                         check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines()[1:] if line.strip()]


class TrayHost:
    """A desktop's tray on the session bus: a stand-in status-notifier watcher with a host
    registered (OVELO_TRAY_WATCHER), serving while its stdin stays open."""

    def __init__(self):
        self.proc = subprocess.Popen([os.environ["OVELO_TRAY_WATCHER"]], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            self.proc.stdin.close()
            error = self.proc.stderr.read().decode(errors="replace")
            self.stop()
            raise AssertionError(f"no stand-in tray on the session bus: {error}")

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class ShellTestCase(unittest.TestCase):
    # Whether the session bus offers a status-notifier host (a desktop with a tray) while the
    # test runs; the bus of the test command has none.
    tray_host = False

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ovelo-e2e-")
        self.shells = []
        self.tray = TrayHost() if self.tray_host else None

    def tearDown(self):
        for s in self.shells:
            s.stop()
        if self.tray:
            self.tray.stop()
        if os.environ.get("OVELO_KEEP_E2E") is None:
            shutil.rmtree(self.home, ignore_errors=True)

    def install_copy(self, script):
        """A copy of the executable in a folder of its own, with the system's node and, unless
        `script` is None, that text as the bundled server. Gives the copy's path."""
        folder = os.path.join(self.home, "app")
        os.makedirs(os.path.join(folder, "resources", "node"))
        os.makedirs(os.path.join(folder, "resources", "server"))
        exe = os.path.join(folder, "ovelo-agent-desktop")
        shutil.copy2(SHELL, exe)
        os.symlink(shutil.which("node"), os.path.join(folder, "resources", "node", "node"))
        if script is not None:
            with open(os.path.join(folder, "resources", "server", "desktop-server.cjs"), "w") as f:
                f.write(script)
        return exe

    def launch(self, args=(), env=None, home=None, exe=SHELL):
        s = Shell(home or self.home, args, env, exe).start()
        self.shells.append(s)
        return s

    def read_json(self, path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)


# Stands in for gio and xdg-open: records what the shell handed to the desktop.
HANDOFF_STUB = """#!/bin/sh
printf '%s\\n' "$*" >> "$(dirname "$0")/handed-off.txt"
"""


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True)


def click(window, x, y, button=1):
    """A real pointer click at (x, y) inside `window`."""
    xdotool("mousemove", "--window", window, int(x), int(y))
    xdotool("click", button)


# What every page script of DemoPageTestCase has: the bridge, a report of one step as a
# JSON line { step, ... }, and a call that settles to { ok, value } instead of rejecting.
PAGE_HELPERS = r"""
'use strict';
const bridge = window.__OVELO_DESKTOP__;
const report = (step, data) =>
  fetch('/demo/report', { method: 'POST', body: JSON.stringify({ step, ...data }) });
const call = (cmd, args) =>
  bridge.invoke(cmd, args).then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
"""


class DemoPageTestCase(ShellTestCase):
    """The demo page with a script of the test's own (OVELO_DEMO_SCRIPT) that posts what
    the page saw as JSON lines { step, ... } to a report file (OVELO_DEMO_REPORT); the
    desktop hand-offs are recorded instead of run."""

    def setUp(self):
        super().setUp()
        self.report_path = os.path.join(self.home, "report.jsonl")
        self.stubs = os.path.join(self.home, "bin")
        os.makedirs(self.stubs)
        for name in ("gio", "xdg-open"):
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                f.write(HANDOFF_STUB)
            os.chmod(path, stat.S_IRWXU)

    def launch_page(self, script, env=None, exe=SHELL):
        """Starts the shell (`exe`) with `script` run by the demo page after PAGE_HELPERS, both
        in a function of their own."""
        path = os.path.join(self.home, "page-script.js")
        with open(path, "w", encoding="utf-8") as f:
            f.write("(function () {\n" + PAGE_HELPERS + script + "\n})();\n")
        return self.launch(env={
            "OVELO_DEMO_SCRIPT": path,
            "OVELO_DEMO_REPORT": self.report_path,
            "PATH": self.stubs + os.pathsep + os.environ.get("PATH", ""),
            **(env or {}),
        }, exe=exe)

    def report(self):
        try:
            with open(self.report_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def wait_steps(self, shell, name, timeout=60.0, count=1):
        """The report lines of step `name`, once the page posted `count` of them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.report()
            for line in lines:
                if line["step"] == "script-failed":
                    self.fail(f"page script failed: {line['error']}")
            found = [line for line in lines if line["step"] == name]
            if len(found) >= count:
                return found
            if shell.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.fail(f"no report of step {name!r}; report: {self.report()}\nlog:\n{shell.log()}")

    def wait_step(self, shell, name, timeout=60.0):
        """The first report line of step `name`."""
        return self.wait_steps(shell, name, timeout)[0]

    def handed_off(self):
        try:
            with open(os.path.join(self.stubs, "handed-off.txt")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    @staticmethod
    def top_windows():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--maxdepth", "1", ""],
                             capture_output=True, text=True).stdout
        return set(out.split())

    def new_menus(self, before):
        """Geometries of the top-level windows mapped since `before` that can be menus: of
        some size, and smaller than the screen (a screen-sized window has been seen to map
        for a moment around a right click; it is no menu)."""
        width, height = (int(v) for v in subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True,
                                                          text=True, check=True).stdout.split())
        sizes = [window_geometry(w) for w in self.top_windows() - before]
        return [g for g in sizes if 20 < g["WIDTH"] < width and 20 < g["HEIGHT"] < height]

    def open_menu(self, before, timeout=10.0):
        """Geometry of the menu that opened, once it stays put."""
        last = None

        def settled():
            nonlocal last
            sizes = self.new_menus(before)
            now = max(sizes, key=lambda g: g["WIDTH"] * g["HEIGHT"]) if sizes else None
            stable, last = now is not None and now == last, now
            return now if stable else None

        menu = wait_for(settled, timeout=timeout, interval=0.05)
        self.assertTrue(menu, "no menu opened")
        return menu

    def open_menu_gone(self, before):
        return not self.new_menus(before)


def visible_windows(name):
    """X window ids of mapped windows whose title matches `name` (a regular expression)."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                         capture_output=True, text=True).stdout
    return [w for w in out.split() if w.strip()]


def window_geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                         capture_output=True, text=True, check=True).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return {k: int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}


def wait_for(pred, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(interval)
    return pred()
