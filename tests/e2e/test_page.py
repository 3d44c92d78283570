"""The demo page in the real shell: its commands, the access check, frames, popup menus,
launch at login, the title bar and quit. The demo server hands the page a script of
ours (OVELO_DEMO_SCRIPT) that posts what the page saw to a report file
(OVELO_DEMO_REPORT); the test plays the user with xdotool."""

import json
import os
import re
import secrets
import time
import unittest

from harness import TITLE, DemoPageTestCase, alive, click, visible_windows, wait_for, window_geometry, xdotool

# Runs in the page after the panel. Each step posts one JSON line { step, ... }.
PAGE_SCRIPT = r"""
'use strict';
(async function () {
  const step = async (name, cmd, args) => report(name, await call(cmd, args));
  const rect = (selector) => {
    const box = document.querySelector(selector).getBoundingClientRect();
    return { x: box.left, y: box.top, width: box.width, height: box.height };
  };
  // The next answer the panel shows for `cmd`.
  const nextAnswer = (cmd) => new Promise((resolve) => {
    window.addEventListener('ovelo-demo-answer', function seen(event) {
      if (event.detail.cmd !== cmd) return;
      window.removeEventListener('ovelo-demo-answer', seen);
      resolve(event.detail);
    });
  });
  // What a frame reaches of the shell; it answers by postMessage, or never when it
  // was not loaded.
  const probeFrame = (setup, limitMs) => new Promise((resolve) => {
    const frame = document.createElement('iframe');
    const finish = (data) => {
      clearTimeout(timer);
      window.removeEventListener('message', seen);
      resolve(data);
    };
    const timer = setTimeout(() => finish({ answered: false }), limitMs);
    function seen(event) {
      if (event.source === frame.contentWindow && event.data && event.data.oveloFrame) {
        finish({ answered: true, ...event.data.oveloFrame });
      }
    }
    window.addEventListener('message', seen);
    frame.className = 'probe';
    frame.style.display = 'none';
    setup(frame);
    document.body.append(frame);
  });

  try {
    probeFrame((f) => {
      f.src = `http://localhost:${location.port}/demo/frame.html`;
    }, 20000).then((answer) => report('frame-other-origin', answer));

    await step('token', 'get_desktop_api_token');
    await step('theme-dark', 'set_ui_theme', { theme: 'dark' });
    await step('theme-Dark', 'set_ui_theme', { theme: 'Dark' });
    await step('open-missing', 'open_path', { path: __MISSING__ });
    await step('acl-minimize', 'plugin:window|minimize');
    await step('acl-show', 'show_main_window_cmd');
    await step('acl-case', 'SET_UI_THEME', { theme: 'dark' });
    await step('acl-hide', 'plugin:window|hide');

    const frameHtml = await (await fetch('/demo/frame.html')).text();
    await report('frame-opaque', await probeFrame((f) => {
      f.sandbox = 'allow-scripts';
      f.srcdoc = frameHtml;
    }, 8000));
    await report('frame-same-origin', await probeFrame((f) => { f.src = '/demo/frame.html'; }, 8000));

    await step('autostart-enable', 'plugin:autostart|enable');
    await step('autostart-on', 'plugin:autostart|is_enabled');

    // Pointer input reaches the page once it has drawn its first frames.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const buttonPopup = nextAnswer('show_popup_menu');
    await report('ready-for-popup', {
      button: rect('[data-command="show_popup_menu"]'),
      items: window.oveloDemo.popupItems().length,
    });
    await report('popup-button', await buttonPopup);

    const contextPopup = nextAnswer('show_popup_menu');
    await report('ready-for-context-menu', {});
    await report('popup-context', await contextPopup);

    await step('autostart-disable', 'plugin:autostart|disable');
    await step('autostart-off', 'plugin:autostart|is_enabled');

    const dragging = nextAnswer('plugin:window|start_dragging');
    await report('ready-to-drag', { bar: rect('.titlebar'), quit: rect('[data-command="quit_app"]') });
    await report('dragging', await dragging);
  } catch (e) {
    await report('script-failed', { error: String(e && e.stack || e) });
  }
})();
"""


# Picks "dark" in the panel's theme picker, as a user's choice does (a change event), and
# reports the answer the panel got and the page's colour scheme after it.
THEME_PICK_SCRIPT = r"""
(async function () {
  const picker = document.querySelector('select[aria-label="Theme"]');
  const answered = new Promise((resolve) => {
    window.addEventListener('ovelo-demo-answer', (event) => {
      if (event.detail.cmd === 'set_ui_theme') resolve(event.detail);
    });
  });
  const dark = window.matchMedia('(prefers-color-scheme: dark)');
  report('before', { picked: picker.value, dark: dark.matches });
  picker.value = 'dark';
  picker.dispatchEvent(new Event('change', { bubbles: true }));
  const answer = await answered;
  if (!dark.matches) await new Promise((resolve) => dark.addEventListener('change', resolve, { once: true }));
  report('after', { ok: answer.ok, dark: document.documentElement.classList.contains('dark'),
                    stored: localStorage.getItem('ovelo-theme') });
})().catch((e) => report('script-failed', { error: String(e) }));
"""


class DemoPage(DemoPageTestCase):
    def setUp(self):
        super().setUp()
        self.token = secrets.token_hex(32)
        self.missing = os.path.join(self.home, "no such folder", "file.txt")

    def assert_menu_at(self, menu, x, y):
        """The menu's corner is at (x, y), or it opened upwards from there because it
        did not fit below."""
        self.assertLessEqual(abs(menu["X"] - x), 2, (menu, x, y))
        self.assertTrue(abs(menu["Y"] - y) <= 2 or abs(menu["Y"] + menu["HEIGHT"] - y) <= 2, (menu, x, y))

    def test_picking_a_theme_applies_it(self):
        shell = self.launch_page(THEME_PICK_SCRIPT)
        self.assertEqual({"step": "before", "picked": "light", "dark": False}, self.wait_step(shell, "before"))
        self.assertEqual({"step": "after", "ok": True, "dark": True, "stored": "dark"}, self.wait_step(shell, "after"))
        prefs = self.read_json(os.path.join(self.home, "config", "com.tovrin.ovelo-agent", "ui-prefs.json"))
        self.assertEqual("dark", prefs["theme"])

    def test_the_page_drives_the_shell(self):
        config = os.path.join(self.home, "config")
        shell = self.launch_page(PAGE_SCRIPT.replace("__MISSING__", json.dumps(self.missing)),
                                 env={"OVELO_DESKTOP_API_TOKEN": self.token})
        shell.wait_log(r"^main window revealed by ", timeout=60)
        self.assertIn("main window revealed by ui ready (demo page)",
                      [m.rsplit(" (+", 1)[0] for m in shell.messages()])
        port = int(re.search(r":(\d+)/$", shell.wait_log(r"^server ready at ")).group(1))
        prefs_path = os.path.join(config, "com.tovrin.ovelo-agent", "ui-prefs.json")

        # Commands with their real answers.
        self.assertEqual({"step": "token", "ok": True, "value": self.token}, self.wait_step(shell, "token"))
        self.assertEqual({"step": "theme-dark", "ok": True, "value": None}, self.wait_step(shell, "theme-dark"))
        self.assertEqual({"step": "theme-Dark", "ok": False, "value": 'theme must be "light" or "dark"'},
                         self.wait_step(shell, "theme-Dark"))
        self.assertEqual({"theme": "dark", "serverPort": port}, self.read_json(prefs_path))
        self.assertEqual({"step": "open-missing", "ok": False, "value": f"Path does not exist: {self.missing}"},
                         self.wait_step(shell, "open-missing"))

        # The access check: exact keys only, refusals name the command as sent.
        expected = {
            "acl-minimize": (True, None),
            "acl-show": (True, None),
            "acl-case": (False, "Command SET_UI_THEME not allowed by ACL"),
            "acl-hide": (False, "Command plugin:window|hide not allowed by ACL"),
        }
        for name, (ok, value) in expected.items():
            self.assertEqual({"step": name, "ok": ok, "value": value}, self.wait_step(shell, name))

        # Frames get no bridge, and a raw call without the bridge's secret is refused (the
        # refusal comes as WebKit's error, its message the refusal as JSON).
        refusal = "IPC call refused: it did not come from the page's bridge"
        for name in ("frame-opaque", "frame-same-origin"):
            frame = self.wait_step(shell, name)
            self.assertTrue(frame["answered"], frame)
            self.assertEqual("undefined", frame["bridge"], frame)
            self.assertEqual(refusal, json.loads(frame["error"]), frame)
        self.assertEqual("null", self.wait_step(shell, "frame-opaque")["frame"])

        # Popup ids are always "popup:N:…", so "ovelo-agent-menu-action" is not driven here:
        # test_page_facilities clicks the forwarded ids in the demo's native menu bar.

        # Launch at login from the page.
        entry = os.path.join(config, "autostart", "com.tovrin.ovelo-agent.desktop")
        self.assertEqual({"step": "autostart-enable", "ok": True, "value": None},
                         self.wait_step(shell, "autostart-enable"))
        self.assertTrue(self.wait_step(shell, "autostart-on")["value"])
        with open(entry, encoding="utf-8") as f:
            exec_lines = [line for line in f.read().splitlines() if line.startswith("Exec=")]
        self.assertEqual(1, len(exec_lines), exec_lines)
        self.assertTrue(exec_lines[0].endswith(" --autostart"), exec_lines)

        # The panel's popup button: the menu opens below the button (`at`), two presses of
        # Down and Return pick its second item.
        window = visible_windows(TITLE)[0]
        ready = self.wait_step(shell, "ready-for-popup")
        origin = window_geometry(window)
        button = ready["button"]
        before = self.top_windows() | {window}
        click(window, button["x"] + 20, button["y"] + button["height"] / 2)
        self.assert_menu_at(self.open_menu(before), origin["X"] + round(button["x"]),
                            origin["Y"] + round(button["y"] + button["height"]) + 4)
        xdotool("key", "Down", "Down", "Return")
        self.assertEqual({"ok": True, "value": "copy-link"},
                         {k: v for k, v in self.wait_step(shell, "popup-button").items() if k in ("ok", "value")})
        popup_lines = [m for m in shell.messages() if m.startswith("popup #1 ")]
        self.assertEqual(3, len(popup_lines), popup_lines)
        self.assertEqual(f"popup #1 open ({ready['items']} entries)", popup_lines[0])
        self.assertRegex(popup_lines[1], r"^popup #1 closed after \d+ms$")
        self.assertEqual('popup #1 selected Some("copy-link")', popup_lines[2])

        # A right click opens the same menu at the pointer; Escape picks nothing.
        self.wait_step(shell, "ready-for-context-menu")
        before = self.top_windows() | {window}
        click(window, 600, 300, button=3)
        self.assert_menu_at(self.open_menu(before), origin["X"] + 600, origin["Y"] + 300)
        xdotool("key", "Escape")
        context = self.wait_step(shell, "popup-context")
        self.assertEqual((True, None), (context["ok"], context["value"]))
        shell.wait_log(r'^popup #2 selected None$', timeout=5)

        self.assertEqual({"step": "autostart-disable", "ok": True, "value": None},
                         self.wait_step(shell, "autostart-disable"))
        self.assertFalse(self.wait_step(shell, "autostart-off")["value"])
        self.assertFalse(os.path.exists(entry))

        # A frame of another origin loads in place (only the top frame keeps to the
        # server's origin) and gets no bridge; nothing goes to the desktop.
        other = self.wait_step(shell, "frame-other-origin")
        self.assertTrue(other["answered"], other)
        self.assertEqual(f"http://localhost:{port}", other["frame"], other)
        self.assertEqual("undefined", other["bridge"], other)
        self.assertEqual(refusal, json.loads(other["error"]), other)
        self.assertNotIn(f"open http://localhost:{port}/demo/frame.html", self.handed_off())

        # The title bar moves the frameless window.
        ready = self.wait_step(shell, "ready-to-drag")
        start = window_geometry(window)
        grab_x, grab_y = int(ready["bar"]["x"] + 300), int(ready["bar"]["height"] / 2)
        xdotool("mousemove", "--window", window, grab_x, grab_y)
        xdotool("mousedown", 1)
        self.assertTrue(self.wait_step(shell, "dragging")["ok"])
        for i in range(1, 6):
            xdotool("mousemove", start["X"] + grab_x + 12 * i, start["Y"] + grab_y + 8 * i)
            time.sleep(0.03)
        xdotool("mouseup", 1)
        target = (start["X"] + 60, start["Y"] + 40)
        moved = wait_for(lambda: (lambda g: (g["X"], g["Y"]))(window_geometry(window)) == target, timeout=5)
        self.assertTrue(moved, f"the window is at {window_geometry(window)}, not at {target}")

        # The quit button ends the shell and its server.
        servers = shell.server_pids()
        self.assertTrue(servers)
        quit_button = ready["quit"]
        click(window, quit_button["x"] + 20, quit_button["y"] + quit_button["height"] / 2)
        self.assertEqual(0, shell.wait_exit(20))
        self.assertEqual("exit", shell.messages()[-1])
        for pid in servers:
            self.assertFalse(alive(pid), f"server process {pid} survived quit_app")


if __name__ == "__main__":
    unittest.main()
