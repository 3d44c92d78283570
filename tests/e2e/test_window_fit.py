"""The main window on a screen smaller than the size it asks for (the test display, 1280x800):
it opens whole on the screen, and a saved placement that is off the screen or larger than it
comes back whole on the screen."""

import json
import os
import subprocess
import unittest

from harness import ShellTestCase, TITLE, visible_windows, wait_for, window_geometry


def screen_size():
    out = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, check=True).stdout
    width, height = out.split()
    return int(width), int(height)


class WindowFit(ShellTestCase):
    def revealed_geometry(self, shell):
        shell.wait_log(r"^main window revealed by ", timeout=60)
        window = wait_for(lambda: visible_windows(TITLE), timeout=10)
        self.assertTrue(window, "no visible main window")
        return wait_for(lambda: window_geometry(window[0]), timeout=5)

    def assert_inside_the_screen(self, g, scale=1):
        # Xvfb has no window manager, so the work area is the whole screen.
        width, height = screen_size()
        self.assertLess((width, height), (1440, 900), "the test screen must be smaller than the window's size")
        self.assertGreaterEqual(g["X"], 0, g)
        self.assertGreaterEqual(g["Y"], 0, g)
        self.assertLessEqual(g["X"] + g["WIDTH"], width, g)
        self.assertLessEqual(g["Y"] + g["HEIGHT"], height, g)
        # Shrunk to the screen only as far as needed (logical pixels times the scale).
        self.assertEqual((g["WIDTH"], g["HEIGHT"]),
                         (min(1440 * scale, width), min(900 * scale, height)), g)

    def test_first_window_fits_the_screen(self):
        self.assert_inside_the_screen(self.revealed_geometry(self.launch()))

    def test_doubled_scale_fits_too(self):
        # 1440x900 logical pixels would be 2880x1800 on the screen; the minimum shrinks as well.
        self.assert_inside_the_screen(self.revealed_geometry(self.launch(env={"GDK_SCALE": "2"})), scale=2)

    def test_saved_placement_off_the_screen_comes_back_on_it(self):
        config = os.path.join(self.home, "config", "com.tovrin.ovelo-agent")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, ".window-state.json"), "w", encoding="utf-8") as f:
            json.dump({"main": {"width": 1600, "height": 1000, "x": -160, "y": -40, "maximized": False,
                                "visible": True, "decorated": False, "fullscreen": False}}, f)
        self.assert_inside_the_screen(self.revealed_geometry(self.launch()))


if __name__ == "__main__":
    unittest.main()
