"""The web engine warmed while the server boots, and the cache purge after a version change."""

import os
import unittest

from harness import IDENTIFIER, ShellTestCase, comm


class WarmStart(ShellTestCase):
    def test_cache_purge_comes_before_the_engine_uses_the_cache(self):
        # A profile left by an earlier version: a stale "Cache" folder, no version marker.
        profile = os.path.join(self.home, "data", IDENTIFIER, "EBWebView", "Default")
        stale = os.path.join(profile, "Cache", "stale-entry")
        os.makedirs(os.path.dirname(stale))
        with open(stale, "w") as f:
            f.write("from the version before")

        shell = self.launch()
        shell.wait_log(r"^page load finished ", timeout=60)

        self.assertFalse(os.path.exists(stale), "the stale cache was not purged")
        network = [p for p in shell.tree() if comm(p) == "WebKitNetworkPr"]
        self.assertEqual(1, len(network), [comm(p) for p in shell.tree()])
        # What the engine opened in the profile, it opened after the purge: nothing it
        # holds there was deleted under it.
        held = []
        fd_dir = f"/proc/{network[0]}/fd"
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith(profile):
                held.append(target)
        self.assertTrue(held, "the network process holds no file of the profile")
        self.assertEqual([], [t for t in held if t.endswith(" (deleted)")], held)


if __name__ == "__main__":
    unittest.main()
