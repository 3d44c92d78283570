"""The shell on a bare desktop session (Xvfb without a window manager, a session bus without a
status-notifier host): the frameless window resizes from its corner, closing it quits (where a
desktop's tray is on the bus, it hides), and a terminal shows the log."""

import ctypes
import os
import pty
import re
import select
import signal
import subprocess
import time
import unittest

from harness import IDENTIFIER, Shell, ShellTestCase, TrayHost, alive, wait_for, window_geometry


def main_window():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", f"^{IDENTIFIER}$"],
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def ask_to_close(window):
    """What a window manager's close button does: WM_DELETE_WINDOW through WM_PROTOCOLS."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = xlib.XOpenDisplay(None)
    assert display, "no X display"
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        assert xlib.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


def status_notifier_host_registered():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                          "--object-path", "/StatusNotifierWatcher", "--method",
                          "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                          "IsStatusNotifierHostRegistered"], capture_output=True, text=True)
    return out.returncode == 0 and "true" in out.stdout


class BareSession(ShellTestCase):
    def revealed(self, **kwargs):
        shell = self.launch(**kwargs)
        shell.wait_log(r"^main window revealed by ", timeout=60)
        window = wait_for(main_window, timeout=10)
        self.assertTrue(window, "no visible window with the bundle identifier as its class")
        return shell, window

    def test_corner_drag_resizes_the_frameless_window(self):
        shell, window = self.revealed()
        # Whole on the screen first, at its smallest (its first size is larger than Xvfb's screen).
        subprocess.run(["xdotool", "windowsize", window, "900", "600", "windowmove", window, "50", "40"], check=True)
        before = wait_for(lambda: (lambda g: g if (g["WIDTH"], g["HEIGHT"], g["X"], g["Y"]) == (900, 600, 50, 40)
                                   else None)(window_geometry(window)), timeout=10)
        self.assertTrue(before, f"the window did not take its test place: {window_geometry(window)}")
        # The bottom-right corner's resize square, a few pixels inside the window.
        grab_x, grab_y = before["X"] + before["WIDTH"] - 3, before["Y"] + before["HEIGHT"] - 3
        subprocess.run(["xdotool", "mousemove", str(grab_x), str(grab_y), "mousedown", "1"], check=True)
        try:
            for step in range(1, 11):
                subprocess.run(["xdotool", "mousemove", str(grab_x + 12 * step), str(grab_y + 8 * step)],
                               check=True)
                time.sleep(0.03)
        finally:
            subprocess.run(["xdotool", "mouseup", "1"], check=True)
        after = wait_for(lambda: (lambda g: g if g["WIDTH"] == before["WIDTH"] + 120 else None)(
            window_geometry(window)), timeout=10)
        self.assertTrue(after, f"width did not follow the corner: {before} -> {window_geometry(window)}")
        self.assertEqual(before["HEIGHT"] + 80, after["HEIGHT"])
        self.assertEqual((before["X"], before["Y"]), (after["X"], after["Y"]), "the top-left corner moved")

    def test_closing_without_a_tray_host_quits(self):
        self.assertFalse(status_notifier_host_registered(), "this test needs a bus without a tray host")
        shell, window = self.revealed()
        servers = shell.server_pids()
        self.assertTrue(servers)
        ask_to_close(window)
        self.assertEqual(0, shell.wait_exit(20))
        msgs = shell.messages()
        self.assertIn("main window closed and no tray icon can bring it back "
                      "(no status-notifier host on the session bus): quitting", msgs)
        self.assertEqual("exit", msgs[-1])
        for pid in servers:
            self.assertFalse(alive(pid), f"server process {pid} outlived the shell")

    def test_closing_with_a_tray_host_hides(self):
        tray = TrayHost()
        self.addCleanup(tray.stop)
        self.assertTrue(status_notifier_host_registered())
        shell, window = self.revealed()
        ask_to_close(window)
        self.assertTrue(wait_for(lambda: main_window() is None, timeout=10), "the window is still shown")
        # What the tray icon's "show" does, asked of the running shell by a second launch,
        # which hands over and ends.
        self.assertEqual(0, self.launch().wait_exit(20))
        self.assertTrue(wait_for(main_window, timeout=10), "the hidden window did not come back")
        self.assertIsNone(shell.proc.poll(), f"the shell ended: {shell.log()}")
        self.assertFalse([m for m in shell.messages() if "no tray icon can bring it back" in m], shell.log())

    def test_a_terminal_shows_where_the_log_is_and_its_lines(self):
        primary, secondary = pty.openpty()
        shell = Shell(self.home)
        shell.seed_server_port()
        shell.proc = subprocess.Popen([shell.exe], env=shell.env, stdout=subprocess.DEVNULL,
                                      stderr=secondary, stdin=subprocess.DEVNULL)
        self.shells.append(shell)
        os.close(secondary)
        text = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and b"server ready at" not in text:
            ready, _, _ = select.select([primary], [], [], 0.5)
            if ready:
                try:
                    text += os.read(primary, 65536)
                except OSError:
                    break
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, shell.wait_exit(20))
        os.close(primary)
        lines = text.decode(errors="replace").replace("\r\n", "\n").splitlines()
        log_file = os.path.join(shell.log_dir, "desktop.log")
        ours = [l for l in lines if l.startswith("desktop log: ") or re.match(r"^\d{4}-\d\d-\d\dT", l)]
        self.assertTrue(ours, f"nothing of the log on the terminal: {lines}")
        self.assertEqual(f"desktop log: {log_file}", ours[0])
        self.assertRegex(ours[1], r"Z startup v0\.8\.9 pid \d+ \(linux\)$")
        self.assertTrue(any(re.search(r"Z server ready at http://127\.0\.0\.1:\d+/$", l) for l in ours), ours)


if __name__ == "__main__":
    unittest.main()
