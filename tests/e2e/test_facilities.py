"""Stock facilities of the real shell: single instance, --autostart, saved window state."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from harness import DemoPageTestCase, ShellTestCase, alive, visible_windows, wait_for, window_geometry

TITLE = "^Ovelo Durer$"
DEMO_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "desktop-server.cjs")


class SingleInstance(ShellTestCase):
    def test_second_launch_shows_the_hidden_first_and_exits(self):
        first = self.launch(args=["--autostart"])
        first.wait_log(r"^window built, hidden ", timeout=60)
        time.sleep(2)
        self.assertEqual([], visible_windows(TITLE), "--autostart must keep the window hidden")
        lines = len(first.messages())

        started = time.monotonic()
        second = self.launch()
        self.assertEqual(0, second.wait_exit(10))
        self.assertLess(time.monotonic() - started, 5)
        self.assertTrue(wait_for(lambda: visible_windows(TITLE), timeout=10), "the first window was not shown")
        self.assertFalse(any(m.startswith("main window revealed by") for m in first.messages()[lines:]))
        self.assertFalse(any(m.startswith("startup v") for m in first.messages()[lines:]))
        # The second launch says so on its terminal, and both copies log the hand-over.
        self.assertIn("Ovelo Durer is already running; its window is shown.\n", second.output())
        first.wait_log(r"^second launch handed over to this one: showing the main window$")
        first.wait_log(r"^already running: this launch was handed over to the running instance$")

    def test_a_killed_instance_never_blocks_the_next_launch(self):
        first = self.launch()
        first.wait_log(r"^server ready at ", timeout=60)
        servers = first.server_pids()
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait()
        for pid in servers:  # the server notices its parent is gone and ends by itself
            wait_for(lambda: not alive(pid), timeout=10)
        again = self.launch()
        again.wait_log(r"^window built, hidden ", timeout=60)
        self.assertIsNone(again.proc.poll())


class Restart(DemoPageTestCase):
    def test_a_restart_whose_program_is_gone_is_logged_and_the_app_stays(self):
        exe = self.install_copy(f"require({json.dumps(os.path.abspath(DEMO_SERVER))});\n")
        shell = self.launch_page("""
            (async () => {
              await report('restart', await call('plugin:process|restart'));
              await report('after', await call('app_ready', { reason: 'after the restart' }));
            })();
        """, exe=exe)
        os.remove(exe)  # as removing the package does while the app runs
        why = f"{exe}: No such file or directory (os error 2)"
        self.assertEqual({"step": "restart", "ok": False, "value": why}, self.wait_step(shell, "restart"))
        shell.wait_log("^restart failed: " + re.escape(why) + "$")
        self.assertTrue(self.wait_step(shell, "after")["ok"])
        time.sleep(0.5)
        self.assertIsNone(shell.proc.poll(), "the app ended")


class WindowState(ShellTestCase):
    def test_size_and_position_come_back(self):
        shell = self.launch()
        shell.wait_log(r"^main window revealed by ", timeout=60)
        window = wait_for(lambda: visible_windows(TITLE), timeout=10)[0]
        subprocess.run(["xdotool", "windowsize", window, "1000", "700"], check=True)
        subprocess.run(["xdotool", "windowmove", window, "60", "40"], check=True)
        self.assertTrue(wait_for(lambda: window_geometry(window)["WIDTH"] == 1000, timeout=5))
        time.sleep(0.5)
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, shell.wait_exit(20))

        again = self.launch()
        # The log is shared by both launches: wait for the second launch's own reveal.
        self.assertTrue(wait_for(lambda: sum(m.startswith("main window revealed by ") for m in again.messages()) == 2,
                                 timeout=60), again.log())
        window = wait_for(lambda: visible_windows(TITLE), timeout=10)[0]
        geometry = wait_for(lambda: window_geometry(window), timeout=5)
        self.assertEqual((1000, 700), (geometry["WIDTH"], geometry["HEIGHT"]), geometry)
        self.assertEqual((60, 40), (geometry["X"], geometry["Y"]), geometry)


if __name__ == "__main__":
    unittest.main()
