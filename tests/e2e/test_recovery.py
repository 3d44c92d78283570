"""The web process of the real window dies: the page is reloaded, at most three times a minute."""

import os
import signal
import unittest

from harness import ShellTestCase, alive, comm, wait_for

WEB_PROCESS = "WebKitWebProces"  # comm is cut to 15 characters


class WebProcessRecovery(ShellTestCase):
    def web_processes(self, shell, killed):
        return [p for p in shell.tree() if comm(p) == WEB_PROCESS and alive(p) and p not in killed]

    def finished_loads(self, shell):
        return sum(m.startswith("page load finished") for m in shell.messages())

    def test_killed_web_process_reloads_until_the_limit(self):
        shell = self.launch()
        shell.wait_log(r"^main window revealed by ", timeout=60)

        killed = set()
        for kill in range(1, 5):
            victims = wait_for(lambda: self.web_processes(shell, killed), timeout=20)
            self.assertTrue(victims, "no web process to kill")
            loads = self.finished_loads(shell)
            for pid in victims:
                os.kill(pid, signal.SIGKILL)
                killed.add(pid)
            def failures_logged():
                found = [m for m in shell.messages() if m.startswith("webview render process exited")]
                return found if len(found) >= kill else None
            failures = wait_for(failures_logged, timeout=20) or []
            self.assertEqual(kill, len(failures), shell.messages())
            line = failures[-1]
            self.assertRegex(line, r"^webview render process exited \(kind 1, reason crashed, exit code 0x[0-9a-f]{8}\); ")
            if kill <= 3:
                self.assertTrue(line.endswith("; reloading the page"), line)
                self.assertTrue(wait_for(lambda: self.finished_loads(shell) > loads, timeout=30),
                                "the page did not load again after the reload")
            else:
                self.assertTrue(line.endswith("; not recovering: too many failures in the last minute"), line)
        self.assertIsNone(shell.proc.poll(), "the shell must keep running")


if __name__ == "__main__":
    unittest.main()
