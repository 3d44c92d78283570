"""The top frame of the real window: it keeps to the server's origin (another origin goes to
the desktop and the page stays), and a download the page starts is refused and logged,
with nothing written to the user's folders."""

import os
import re
import unittest

from harness import DemoPageTestCase, wait_for

# Runs in the demo page after the panel; each step posts one JSON line { step, ... }.
PAGE_SCRIPT = r"""
'use strict';
(async function () {
  try {
    // A same-origin file the page asks to download.
    const link = document.createElement('a');
    link.href = '/demo/panel.css';
    link.download = 'panel.css';
    document.body.append(link);
    link.click();
    await report('download-clicked', {});
    // The top frame towards another origin: the page must stay.
    setTimeout(() => report('still-here', { href: location.href }), 3000);
    location.href = `http://localhost:${location.port}/demo/frame.html?top`;
  } catch (e) {
    await report('script-failed', { error: String(e && e.stack || e) });
  }
})();
"""

# Stands in for gio and xdg-open: records what the shell handed to the desktop.


class TopFrame(DemoPageTestCase):
    def test_the_top_frame_stays_and_downloads_are_refused(self):
        user_home = os.path.join(self.home, "user")
        os.makedirs(user_home)
        shell = self.launch_page(PAGE_SCRIPT, env={"HOME": user_home})
        port = int(re.search(r":(\d+)/$", shell.wait_log(r"^server ready at ", timeout=60)).group(1))

        self.wait_step(shell, "download-clicked")
        shell.wait_log(re.escape(f'download refused: http://127.0.0.1:{port}/demo/panel.css (suggested name "panel.css")'),
                       timeout=30)

        top = f"http://localhost:{port}/demo/frame.html?top"
        self.assertTrue(wait_for(lambda: f"open {top}" in self.handed_off(), timeout=30), self.handed_off())
        self.assertEqual(f"http://127.0.0.1:{port}/", self.wait_step(shell, "still-here")["href"])

        # Nothing was saved anywhere the shell could write to.
        written = [os.path.join(d, f) for folder in (user_home, os.path.join(self.home, "data"))
                   for d, _, files in os.walk(folder) for f in files if f.startswith("panel")]
        self.assertEqual([], written)
        self.assertIsNone(shell.proc.poll(), "the shell must keep running")


if __name__ == "__main__":
    unittest.main()
