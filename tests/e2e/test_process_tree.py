"""The server's process tree never outlives the shell, however the shell ends: quit,
Ctrl-C, SIGTERM, a closed terminal, SIGKILL, a crash, a lost display. The server here
does not cooperate: it ignores SIGTERM, SIGINT and SIGHUP, does not watch the shell's
pid, and starts a grandchild in a session of its own that ignores them too."""

import os
import resource
import signal
import subprocess
import time
import unittest

from harness import ShellTestCase, alive, children_of, comm

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO_SERVER = os.path.join(ROOT, "server", "desktop-server.cjs")

# The server: once its grandchild runs (and ignores its signals), it writes
# "<own pid> <grandchild pid>" and then becomes the demo server, minus the demo
# server's SIGTERM handling and its watch on the shell's pid.
STUBBORN_SERVER = r"""
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const ignored = ['SIGTERM', 'SIGINT', 'SIGHUP'];
for (const sig of ignored) process.on(sig, () => {});
delete process.env.OVELO_WEB_PARENT_PID;
const grandchild = spawn(process.execPath, ['-e', `
  for (const sig of ${JSON.stringify(ignored)}) process.on(sig, () => {});
  setInterval(() => {}, 1000);
  process.stdout.write('ready');
`], { detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
grandchild.stdout.once('data', () => {
  grandchild.stdout.destroy();
  const pids = process.env.OVELO_TREE_PIDS;
  fs.writeFileSync(pids + '.tmp', `${process.pid} ${grandchild.pid}\n`);
  fs.renameSync(pids + '.tmp', pids);
  require(__DEMO_SERVER__);
  process.removeAllListeners('SIGTERM');
  process.on('SIGTERM', () => {});
});
"""

# Runs in the page: reports that it waits, then the user's Quit once the test has added
# the marker to this very script (the demo server reads it afresh at every request).
QUIT_SCRIPT = r"""
(async function () {
  await fetch('/demo/report', { method: 'POST', body: 'waiting for quit' });
  for (;;) {
    const text = await (await fetch('/demo/script.js', { cache: 'no-store' })).text();
    if (text.includes('quit' + '-now')) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  window.__OVELO_DESKTOP__.invoke('quit_app');
})();
"""

# How the shell ends; whether its exit path runs (the log then ends with "exit").
CASES = [
    ("quit", True),
    ("sigint", True),
    ("sigterm", True),
    ("sighup", True),
    ("sigkill", False),
    ("sigsegv", False),
    ("lost display", True),
]


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def start_private_display():
    """An Xvfb of our own (so that it can be killed) and its display name."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


class ProcessTree(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        # The crash case must not leave a core file in the source tree.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, hard))

    def wait_pids(self, shell, path, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    server, grandchild = (int(v) for v in f.read().split())
                return server, grandchild
            except (OSError, ValueError):
                pass
            self.assertIsNone(shell.proc.poll(), f"the shell ended early:\n{shell.log()}\n{shell.output()}")
            self.assertNotIn(" startup failed: ", shell.log())
            time.sleep(0.05)
        self.fail(f"the server did not report its pids; log:\n{shell.log()}")

    def test_nothing_of_the_tree_outlives_the_shell(self):
        exe = self.install_copy(STUBBORN_SERVER.replace("__DEMO_SERVER__", repr(DEMO_SERVER)))
        for case, exit_path in CASES:
            with self.subTest(case):
                home = os.path.join(self.home, case.replace(" ", "-"))
                os.makedirs(home)
                pids_file = os.path.join(home, "tree-pids")
                env = {"OVELO_TREE_PIDS": pids_file}
                xvfb = None
                if case == "quit":
                    script = os.path.join(home, "quit.js")
                    with open(script, "w") as f:
                        f.write(QUIT_SCRIPT)
                    env["OVELO_DEMO_SCRIPT"] = script
                    env["OVELO_DEMO_REPORT"] = os.path.join(home, "report")
                if case == "lost display":
                    xvfb, env["DISPLAY"] = start_private_display()
                try:
                    self.run_case(case, exit_path, exe, home, env, pids_file, xvfb)
                finally:
                    if xvfb is not None and xvfb.poll() is None:
                        xvfb.kill()
                        xvfb.wait()

    def run_case(self, case, exit_path, exe, home, env, pids_file, xvfb):
        shell = self.launch(env=env, home=home, exe=exe)
        server, grandchild = self.wait_pids(shell, pids_file)
        # The grandchild left the server's group and session, yet it is below the
        # supervisor, which is below the shell.
        self.assertNotEqual(os.getsid(server), os.getsid(grandchild))
        supervisors = [p for p in children_of(shell.proc.pid) if comm(p) == "ovelo-reaper"]
        self.assertEqual(1, len(supervisors), "one process supervisor below the shell")
        tree = supervisors + children_of(supervisors[0])
        self.assertIn(server, tree)
        self.assertIn(grandchild, tree)
        try:
            self.end_and_check(case, exit_path, shell, env, xvfb, tree)
        finally:
            # Whatever failed above, nothing of the tree outlives the test.
            for p in tree:
                if alive(p):
                    os.kill(p, signal.SIGKILL)

    def end_and_check(self, case, exit_path, shell, env, xvfb, tree):
        shell.wait_log(r"^window built, hidden ", timeout=60)
        if case == "quit":
            # The page is loaded and its script polls: the quit follows the marker at once.
            report = env["OVELO_DEMO_REPORT"]
            deadline = time.monotonic() + 60
            while "waiting for quit" not in read_text(report):
                self.assertLess(time.monotonic(), deadline, f"the page never ran its script:\n{shell.log()}")
                self.assertIsNone(shell.proc.poll(), shell.log())
                time.sleep(0.05)

        ended_at = time.monotonic()
        if case == "quit":
            with open(env["OVELO_DEMO_SCRIPT"], "a") as f:
                f.write("// quit-now\n")
        elif case in ("sigint", "sigterm", "sighup", "sigkill", "sigsegv"):
            shell.proc.send_signal(getattr(signal, case.upper()))
        elif case == "lost display":
            xvfb.kill()
            xvfb.wait()
        code = shell.wait_exit(30)
        self.assertIsNotNone(code, f"the shell did not end after {case}")

        left = [p for p in tree if alive(p)]
        while left and time.monotonic() < ended_at + 5.0:
            time.sleep(0.05)
            left = [p for p in tree if alive(p)]
        self.assertEqual([], left, f"still running 5 s after {case}: {[(p, comm(p)) for p in left]}")

        messages = shell.messages()
        if exit_path:
            self.assertEqual("exit", messages[-1], f"{case}: {messages}")
        if case == "sigsegv":
            self.assertTrue(any(m.startswith("PANIC v0.8.9 on thread '") and m.endswith(": signal 11 (SIGSEGV)")
                                for m in messages), messages)


if __name__ == "__main__":
    unittest.main()
