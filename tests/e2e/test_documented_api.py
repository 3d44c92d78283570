"""A page written against the window shell's documented JavaScript API, in the real shell:
its calls have the argument and answer shapes of Tauri v2's modules (event, window, menu,
tray), with the transport pointed at window.__OVELO_DESKTOP__. Events go both ways and
reach listeners made either way, the window's own events follow real resizes and moves,
a menu bar's predefined Edit items carry their labels, and a tray icon's
properties are what a desktop's tray reads over D-Bus."""

import re
import subprocess
import unittest

from harness import TITLE, DemoPageTestCase, visible_windows, wait_for, xdotool

# The JS API's shapes: listen() sends a callback id and a target and gets an event id back;
# its handler is called with { event, id, payload }; unlisten names the event id; emitTo
# with a text target means { kind: 'AnyLabel', label }.
API = r"""
const api = {
  async listen(event, handler, target) {
    const eventId = await bridge.invoke('plugin:event|listen',
      { event, target: target || { kind: 'Any' }, handler: bridge.callback(handler) });
    return () => bridge.invoke('plugin:event|unlisten', { event, eventId });
  },
  emit: (event, payload) => bridge.invoke('plugin:event|emit', { event, payload }),
  emitTo: (target, event, payload) => bridge.invoke('plugin:event|emit_to',
    { target: typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target, event, payload }),
};
const currentWindow = { kind: 'Window', label: 'main' };
"""

EVENTS_SCRIPT = API + r"""
(async function () {
  try {
    const heard = [];
    const unlisten = await api.listen('greeting', (e) => heard.push(['api', e.event, e.payload, typeof e.id]));
    await bridge.listen('greeting', (e) => heard.push(['bridge', e.event, e.payload]));
    await api.listen('greeting', (e) => heard.push(['elsewhere', e.payload]), { kind: 'Window', label: 'other' });
    await api.emit('greeting', { n: 1 });
    await api.emitTo('main', 'greeting', { n: 2 });
    await unlisten();
    await api.emit('greeting', { n: 3 });
    const refused = {};
    for (const [name, send] of [
      ['bad name', () => api.emit('not a name', 1)],
      ['unknown target', () => api.emitTo('nobody', 'greeting', 1)],
    ]) {
      refused[name] = await send().then(() => 'accepted', (e) => String(e));
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
    await report('events', { heard, refused });

    // The shell's own events, from the window: listeners of the current window's target.
    for (const name of ['tauri://resize', 'tauri://move', 'tauri://focus', 'tauri://blur']) {
      await api.listen(name, (e) => report('window-event', { name: e.event, payload: e.payload }), currentWindow);
    }
    await report('window-listening', { size: await bridge.invoke('plugin:window|inner_size') });
  } catch (e) {
    await report('script-failed', { error: String(e && e.stack || e) });
  }
})();
"""

MENU_AND_TRAY_SCRIPT = API + r"""
(async function () {
  try {
    const p = (item) => ({ item });
    const [menuRid] = await bridge.invoke('plugin:menu|new', { kind: 'Menu', options: { items: [
      { text: 'Edit', items: ['Undo', 'Redo', 'Separator', 'Cut', 'Copy', 'Paste', 'SelectAll'].map(p) },
    ] } });
    await bridge.invoke('plugin:menu|set_as_window_menu', { rid: menuRid, window: 'main' });
    const [[editRid]] = await bridge.invoke('plugin:menu|items', { rid: menuRid, kind: 'Menu' });
    const labels = [];
    for (const [rid, , kind] of await bridge.invoke('plugin:menu|items', { rid: editRid, kind: 'Submenu' })) {
      labels.push(await bridge.invoke('plugin:menu|text', { rid, kind }).catch((e) => 'refused: ' + e));
    }
    const view = await bridge.invoke('plugin:webview|webview_position');

    const red = Array(16 * 16).fill([255, 0, 0, 255]).flat();
    const image = await bridge.invoke('plugin:image|new', { rgba: red, width: 16, height: 16 });
    const [trayRid] = await bridge.invoke('plugin:tray|new',
      { options: { id: 'documented', icon: image, title: 'Ovelo', tooltip: 'Documented' } });
    await report('made', { labels, view });
    // Changed when the test asks (F9), after it read the first title.
    await new Promise((resolve) => window.addEventListener('keydown', function go(event) {
      if (event.key !== 'F9') return;
      window.removeEventListener('keydown', go);
      resolve();
    }));
    await bridge.invoke('plugin:tray|set_title', { rid: trayRid, title: 'Ovelo 2' });
    await report('retitled', {});
  } catch (e) {
    await report('script-failed', { error: String(e && e.stack || e) });
  }
})();
"""


def bus_property(dest, path, interface, name):
    """A property read over the session bus, as dbus-send prints it."""
    return subprocess.run(["dbus-send", "--session", "--print-reply", f"--dest={dest}", path,
                           "org.freedesktop.DBus.Properties.Get", f"string:{interface}", f"string:{name}"],
                          capture_output=True, text=True, timeout=10).stdout


def tray_labels():
    """The label (XAyatanaLabel) of every status-notifier item the desktop's tray holds. An
    item registers by its object path alone; the name on the bus is its sender's."""
    paths = re.findall(r'string "([^"]+)"', bus_property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                         "org.kde.StatusNotifierWatcher",
                                                         "RegisteredStatusNotifierItems"))
    names = re.findall(r'string "(:[^"]+)"', subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.ListNames"], capture_output=True, text=True, timeout=10).stdout)
    labels = []
    for path in paths:
        for name in names:
            found = re.search(r'string "([^"]*)"', bus_property(name, path, "org.kde.StatusNotifierItem",
                                                                "XAyatanaLabel"))
            if found:
                labels.append(found.group(1))
    return labels


class DocumentedApi(DemoPageTestCase):
    tray_host = True

    def test_events_both_ways_and_the_windows_own(self):
        shell = self.launch_page(EVENTS_SCRIPT)
        events = self.wait_step(shell, "events")
        # Each emit reaches the bridge's own listener, then the API's listeners whose target
        # it reaches (one of another window's target hears only what is sent to every page).
        self.assertEqual([
            ["bridge", "greeting", {"n": 1}], ["api", "greeting", {"n": 1}, "number"], ["elsewhere", {"n": 1}],
            ["bridge", "greeting", {"n": 2}], ["api", "greeting", {"n": 2}, "number"],
            ["bridge", "greeting", {"n": 3}], ["elsewhere", {"n": 3}],
        ], events["heard"])
        self.assertIn("Event name must include only alphanumeric characters", events["refused"]["bad name"])
        self.assertEqual("no window or web view has the label `nobody`", events["refused"]["unknown target"])

        listening = self.wait_step(shell, "window-listening")
        window = wait_for(lambda: visible_windows(TITLE), timeout=10)[0]
        # A real resize and move of the window by the window system.
        width, height = listening["size"]["width"] + 60, listening["size"]["height"] + 40
        xdotool("windowsize", "--sync", window, width, height)
        resized = wait_for(lambda: [s for s in self.report() if s["step"] == "window-event"
                                    and s["name"] == "tauri://resize" and s["payload"] == {"width": width,
                                                                                           "height": height}])
        self.assertTrue(resized, self.report())
        xdotool("windowmove", "--sync", window, 40, 50)
        moved = wait_for(lambda: [s for s in self.report() if s["step"] == "window-event"
                                  and s["name"] == "tauri://move"])
        self.assertTrue(moved, self.report())
        # (Focus and blur follow GTK's focus changes between two windows: tests/gtk window events.)

    def test_labelled_edit_menu_and_tray_properties_over_dbus(self):
        shell = self.launch_page(MENU_AND_TRAY_SCRIPT)
        made = self.wait_step(shell, "made")
        self.assertEqual(["_Undo", "_Redo", "", "Cu_t", "_Copy",
                          "_Paste", "Select _All"], made["labels"])
        self.assertGreater(made["view"]["y"], 0, "the menu bar sits above the web view")

        self.assertTrue(wait_for(lambda: "Ovelo" in tray_labels(), timeout=10), tray_labels())
        window = wait_for(lambda: visible_windows(TITLE), timeout=10)[0]
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--window", window, "F9")
        self.wait_step(shell, "retitled")
        self.assertTrue(wait_for(lambda: "Ovelo 2" in tray_labels(), timeout=10), tray_labels())


if __name__ == "__main__":
    unittest.main()
