"""The command line without a display: the version and the usage are printed and the shell
exits 0 without starting anything; any other command line still needs a display."""

import os
import subprocess
import tempfile
import unittest

from harness import IDENTIFIER, SHELL


class CommandLine(unittest.TestCase):
    def run_shell(self, *args):
        with tempfile.TemporaryDirectory(prefix="ovelo-cli-") as home:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
                env[name] = os.path.join(home, name.lower())
            done = subprocess.run([SHELL, *args], env=env, capture_output=True, text=True, timeout=30)
            started = os.path.exists(os.path.join(env["XDG_DATA_HOME"], IDENTIFIER))
            return done, started

    def test_version_and_help_print_and_exit_0(self):
        for args, first_line in ((["--version"], "ovelo-agent-desktop 0.8.9"), (["-V"], "ovelo-agent-desktop 0.8.9"),
                                 (["--help"], "Usage: ovelo-agent-desktop [--autostart]"),
                                 (["-h"], "Usage: ovelo-agent-desktop [--autostart]"),
                                 (["--autostart", "--version"], "ovelo-agent-desktop 0.8.9")):
            with self.subTest(args=args):
                done, started = self.run_shell(*args)
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertEqual(first_line, done.stdout.splitlines()[0])
                self.assertEqual("", done.stderr)
                self.assertFalse(started, "nothing is started or written for a printed answer")

    def test_other_arguments_still_need_a_display(self):
        for args in ([], ["--autostart"], ["--verbose"]):
            with self.subTest(args=args):
                done, _ = self.run_shell(*args)
                self.assertEqual(1, done.returncode)
                self.assertIn("Ovelo Durer: cannot open display: ", done.stderr)


if __name__ == "__main__":
    unittest.main()
