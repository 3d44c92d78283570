"""Helpers for end-to-end tests of the real shell: private folders, launching,
waiting on the desktop log, process trees and screenshots."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SHELL = os.environ["OVELO_SHELL"]
IDENTIFIER = "com.tovrin.ovelo-agent"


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


class ShellTestCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ovelo-e2e-")
        self.shells = []

    def tearDown(self):
        for s in self.shells:
            s.stop()
        if os.environ.get("OVELO_KEEP_E2E") is None:
            shutil.rmtree(self.home, ignore_errors=True)

    def launch(self, args=(), env=None, home=None, exe=SHELL):
        s = Shell(home or self.home, args, env, exe).start()
        self.shells.append(s)
        return s

    def read_json(self, path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)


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
