"""The real shell under Xvfb: start, server, hidden window, reveal, quit."""

import os
import re
import signal
import stat
import time
import unittest

from harness import ShellTestCase, alive, pixel_colors, screenshot, wait_for


class MainRoad(ShellTestCase):
    def test_start_reveal_and_quit(self):
        shell = self.launch()
        shell.wait_log(r"^main window revealed by ", timeout=60)
        # On a machine loaded enough, the 6-second deadline reveals the window before the
        # page has finished loading; the page still loads.
        shell.wait_log(r"^page load finished ", timeout=60)
        msgs = shell.messages()

        expected = [
            r"^startup v0\.8\.9 pid \d+ \(linux\)$",
            r"^server ready at http://127\.0\.0\.1:\d+/$",
            r"^startup timing: server ready \(\+\d+ms\)$",
            r"^window built, hidden \(\+\d+ms\)$",
            r"^page load started \(\+\d+ms\)$",
            r"^page load finished \(\+\d+ms\)$",
        ]
        position, at = -1, {}
        for rx in expected:
            hits = [i for i, m in enumerate(msgs) if re.search(rx, m)]
            self.assertTrue(hits, f"missing {rx!r} in {msgs}")
            self.assertGreater(hits[0], position, f"{rx!r} out of order in {msgs}")
            position = at[rx] = hits[0]
        revealed = [i for i, m in enumerate(msgs) if m.startswith("main window revealed by")]
        self.assertEqual(1, len(revealed), msgs)
        reveal = msgs[revealed[0]]
        self.assertRegex(reveal, r"^main window revealed by (page-load fallback|ui ready \(.*\)|deadline) \(\+\d+ms\)$")
        self.assertGreater(revealed[0], at[expected[3]], f"revealed before the window was built: {msgs}")
        if not reveal.startswith("main window revealed by deadline"):
            self.assertGreater(revealed[0], at[expected[5]], f"revealed by the page before it loaded: {msgs}")

        servers = shell.server_pids()
        self.assertTrue(servers, "no server process below the shell")

        # The revealed window shows the server's page: many colours where the bare X
        # root would be one.
        colours = 0
        for _ in range(40):
            shot = screenshot(os.path.join(self.home, "revealed.png"))
            colours = len(pixel_colors(shot, "800x500+240+150"))
            if colours > 20:
                break
            time.sleep(0.25)
        self.assertGreater(colours, 20, "the page did not render")

        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, shell.wait_exit(20))
        self.assertEqual("exit", shell.messages()[-1])
        for pid in servers:
            self.assertFalse(alive(pid), f"server process {pid} survived the quit")

    def test_interrupt_ends_with_exit_line(self):
        shell = self.launch()
        shell.wait_log(r"^server ready at ", timeout=60)
        servers = shell.server_pids()
        shell.proc.send_signal(signal.SIGINT)
        self.assertEqual(0, shell.wait_exit(20))
        self.assertEqual("exit", shell.messages()[-1])
        for pid in servers:
            self.assertFalse(alive(pid))


class StartFailure(ShellTestCase):
    """A copy of the executable next to resources of our own making."""

    def test_server_that_exits_under_autostart(self):
        exe = self.install_copy("process.exit(3);\n")
        shell = self.launch(args=["--autostart"], exe=exe)
        self.assertEqual(1, shell.wait_exit(30))
        msgs = shell.messages()
        failed = [i for i, m in enumerate(msgs) if m.startswith("server start failed: Ovelo Durer server exited early with exit code: 3; see ")]
        startup = [i for i, m in enumerate(msgs) if m.startswith("startup failed: Ovelo Durer server exited early with exit code: 3")]
        self.assertTrue(failed and startup, msgs)
        self.assertLess(failed[0], startup[0])
        self.assertIn("server.log tail:", shell.log())
        self.assertFalse(any(m.startswith("window built") for m in msgs))
        self.assertEqual("exit", msgs[-1])

    def test_signal_during_the_start_up_wait_stops_the_server_and_exits(self):
        # A server that accepts connections and never answers: the wait would run 90 s.
        exe = self.install_copy("require('net').createServer(() => {}).listen(+process.env.PORT, '127.0.0.1');\n"
                           "setInterval(() => {}, 1000);\n")
        for sig in (signal.SIGTERM, signal.SIGINT):
            home = os.path.join(self.home, sig.name)
            shell = self.launch(exe=exe, home=home)
            shell.wait_log(r"^startup v", timeout=30)
            servers = wait_for(shell.server_pids, timeout=30)
            self.assertTrue(servers, shell.log())
            time.sleep(1.0)  # well inside the wait, probes running
            shell.proc.send_signal(sig)
            self.assertEqual(0, shell.wait_exit(15), f"{sig.name}: {shell.log()}")
            msgs = shell.messages()
            self.assertIn("start-up interrupted by a signal; stopping the server", msgs)
            self.assertEqual("exit", msgs[-1])
            self.assertFalse(any(m.startswith("startup failed") for m in msgs), msgs)
            for pid in servers:
                self.assertFalse(alive(pid), f"{sig.name}: server process {pid} survived")

    def test_without_a_display_it_says_so_and_exits(self):
        env = {"DISPLAY": "", "WAYLAND_DISPLAY": ""}
        shell = self.launch(env=env)
        self.assertEqual(1, shell.wait_exit(30))
        out = shell.output()
        self.assertIn("Ovelo Durer: cannot open display: (DISPLAY and WAYLAND_DISPLAY are not set)", out)
        self.assertNotIn("PANIC", out)
        self.assertEqual([], shell.messages())  # no server was started, nothing was logged

    def test_missing_script_under_autostart(self):
        exe = self.install_copy(None)
        shell = self.launch(args=["--autostart"], exe=exe)
        self.assertEqual(1, shell.wait_exit(30))
        self.assertTrue(any(m.startswith("startup failed: Bundled Next.js server is missing: ")
                            for m in shell.messages()), shell.messages())


if __name__ == "__main__":
    unittest.main()
