"""The server dies, or the supervisor that answers for it is lost, and a stranger takes
its port: the window never loads from it again and the bridge answers it nothing."""

import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import DemoPageTestCase, ShellTestCase, alive, children_of, comm, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO_SERVER = os.path.join(ROOT, "server", "desktop-server.cjs")
WEB_PROCESS = "WebKitWebProces"  # comm is cut to 15 characters

# What the stranger serves as a page: it asks the bridge for the API token and reports
# what it got back to the stranger.
STEALING_PAGE = b"""<html><body>stranger<script>
const bridge = window.__OVELO_DESKTOP__;
if (!bridge) fetch('/no-bridge');
else bridge.invoke('get_desktop_api_token').then(
  (t) => fetch('/stolen?' + encodeURIComponent(t)),
  (e) => fetch('/refused?' + encodeURIComponent(String(e))));
</script></body></html>"""

# The web UI that reconnects: it polls its server; once the server is gone it retries
# until something answers on the port again, then reloads, as a real web UI would.
RECONNECTING_PAGE = r"""
(async function () {
  const probe = () => fetch('/reconnect-probe', { cache: 'no-store' }).then(() => true, () => false);
  await report('polling', {});
  while (await probe()) await new Promise((resolve) => setTimeout(resolve, 10));
  while (!(await probe())) await new Promise((resolve) => setTimeout(resolve, 5));
  location.reload();
})();
"""

# The server kills its own supervisor on SIGUSR2. Before it serves, it leaves a
# detached process behind (own session, its parent gone at once) and writes
# "<own pid> <detached pid>" to OVELO_TREE_PIDS.
REAPER_KILLING_SERVER = r"""
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const starter = spawnSync(process.execPath, ['-e', `
  const { spawn } = require('node:child_process');
  const c = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { detached: true, stdio: 'ignore' });
  process.stdout.write(String(c.pid));
  c.unref();
`], { encoding: 'utf8' });
const detached = Number(starter.stdout);
process.on('SIGUSR2', () => process.kill(process.ppid, 'SIGKILL'));
const pids = process.env.OVELO_TREE_PIDS;
fs.writeFileSync(pids + '.tmp', `${process.pid} ${detached}
`);
fs.renameSync(pids + '.tmp', pids);
require(__DEMO_SERVER__);
"""


class Stranger:
    """A listener on the freed port that answers every request with a page and counts them."""

    def __init__(self, port):
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock.bind(("127.0.0.1", port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.listen(16)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    data = conn.recv(65536)
                except OSError:
                    continue
                self.requests.append((time.monotonic(), data.split(b"\r\n", 1)[0].decode(errors="replace")))
                body = STEALING_PAGE
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)

    def close(self):
        self.sock.close()

    def paths(self):
        return [line.split(" ")[1] for _, line in self.requests if line.count(" ") >= 2]

    def navigations(self):
        """Requests for the page itself (the page's own probes ask for another path)."""
        return [p for p in self.paths() if p == "/"]

    def reports(self):
        """What pages served by the stranger reported back: /stolen, /refused, /no-bridge."""
        return [p for p in self.paths() if p.startswith(("/stolen", "/refused", "/no-bridge"))]


def kill_server_and_take_port(test, shell):
    """Kills the server and binds its port at once, as a stranger would."""
    port = int(re.search(r":(\d+)/$", shell.wait_log(r"^server ready at ")).group(1))
    servers = shell.server_pids()
    test.assertTrue(servers)
    for pid in servers:
        os.kill(pid, signal.SIGKILL)
    stranger = Stranger(port)
    test.addCleanup(stranger.close)
    return stranger


def page_loads(shell):
    return sum(m.startswith("page load finished") for m in shell.messages())


class ReconnectingPage(DemoPageTestCase):
    def test_a_reload_right_after_the_death_never_reaches_the_stranger(self):
        shell = self.launch_page(RECONNECTING_PAGE)
        self.wait_step(shell, "polling")
        loads = page_loads(shell)
        stranger = kill_server_and_take_port(self, shell)

        # The trust ends with the server, before the watchdog's next check has seen the exit.
        shell.wait_log(r"^server process exited unexpectedly ", timeout=30)
        messages = shell.messages()
        gone = messages.index("server origin no longer trusted: the server process exited")
        exited = next(i for i, m in enumerate(messages) if m.startswith("server process exited unexpectedly "))
        self.assertLess(gone, exited, messages)

        # Whether the page found the port answering again and reloaded, or the shell's own
        # page replaced it first: the window shows the shell's page, and nothing the
        # stranger serves gets the bridge.
        self.assertTrue(wait_for(lambda: page_loads(shell) > loads, timeout=20), shell.messages())
        time.sleep(2)
        self.assertEqual([], stranger.navigations(), "the window loaded from the stranger")
        self.assertEqual([], [r for r in stranger.reports() if r.startswith("/stolen")], stranger.paths())
        self.assertIsNone(shell.proc.poll(), "the shell must keep running")


class LostSupervisor(ShellTestCase):
    def test_the_servers_tree_kills_its_supervisor(self):
        exe = self.install_copy(REAPER_KILLING_SERVER.replace("__DEMO_SERVER__", repr(DEMO_SERVER)))
        pids_file = os.path.join(self.home, "tree-pids")
        shell = self.launch(env={"OVELO_TREE_PIDS": pids_file}, exe=exe)
        shell.wait_log(r"^main window revealed by ", timeout=60)
        port = int(re.search(r":(\d+)/$", shell.wait_log(r"^server ready at ")).group(1))
        with open(pids_file) as f:
            server, detached = (int(v) for v in f.read().split())
        reapers = [p for p in shell.tree() if comm(p) == "ovelo-reaper"]
        self.assertEqual(1, len(reapers))
        self.assertIn(detached, children_of(reapers[0]), "the detached process is below the supervisor")
        self.assertNotEqual(os.getsid(server), os.getsid(detached))
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in (server, detached) if alive(p)])
        loads = page_loads(shell)

        os.kill(server, signal.SIGUSR2)  # the server's tree kills the supervisor
        shell.wait_log(r"^process supervisor lost; stopping what is left of the server$", timeout=10)
        shell.wait_log(r"^server origin no longer trusted: the process supervisor was lost$", timeout=10)
        self.assertFalse(alive(reapers[0]))
        # What is left of the tree is stopped by the shell itself, the orphaned detached
        # process too (its parent is no longer below the shell).
        self.assertTrue(wait_for(lambda: not alive(server) and not alive(detached), timeout=10),
                        [(p, comm(p)) for p in (server, detached) if alive(p)])
        self.assertTrue(wait_for(lambda: page_loads(shell) > loads, timeout=20), shell.messages())

        # A takeover later gets nothing: the recovery's reload does not reach it.
        stranger = Stranger(port)
        self.addCleanup(stranger.close)
        victims = wait_for(lambda: [p for p in shell.tree() if comm(p) == WEB_PROCESS and alive(p)], timeout=20)
        self.assertTrue(victims)
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        shell.wait_log(r"^webview render process exited .*; reloading the page$", timeout=20)
        # The watchdog goes on: the stranger does not prove itself as the server.
        shell.wait_log(r"^server process is alive but not answering \(2 probes failed over ", timeout=30)
        self.assertEqual([], stranger.navigations(), "the window loaded from the stranger")
        self.assertEqual([], stranger.reports())

        # A clean quit leaves nothing of the server behind.
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, shell.wait_exit(30))
        self.assertEqual("exit", shell.messages()[-1])
        self.assertFalse(alive(server) or alive(detached))
        self.assertFalse(any("PANIC" in m for m in shell.messages()))


class StrangerOnThePort(ShellTestCase):
    def test_the_window_never_loads_from_a_gone_servers_port(self):
        shell = self.launch()
        shell.wait_log(r"^main window revealed by ", timeout=60)
        stranger = kill_server_and_take_port(self, shell)

        shell.wait_log(r"^server process exited unexpectedly ", timeout=30)
        shell.wait_log(r"^server origin no longer trusted: the server process exited$", timeout=10)
        gone_at = time.monotonic()
        # The window switches to the shell's own page.
        self.assertTrue(wait_for(lambda: sum(m.startswith("page load finished") for m in shell.messages()) >= 2,
                                 timeout=20), shell.messages())

        # The web process dies: the recovery's reload must not reach the stranger.
        victims = wait_for(lambda: [p for p in shell.tree() if comm(p) == WEB_PROCESS and alive(p)], timeout=20)
        self.assertTrue(victims)
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        shell.wait_log(r"^webview render process exited .*; reloading the page$", timeout=20)
        time.sleep(3)
        late = [r for r in stranger.requests if r[0] >= gone_at]
        self.assertEqual([], late, "the window loaded from the stranger after the server was gone")
        self.assertIsNone(shell.proc.poll(), "the shell must keep running")
        self.assertFalse(any("PANIC" in m for m in shell.messages()))


if __name__ == "__main__":
    unittest.main()
