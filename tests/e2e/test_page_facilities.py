"""What a page builds through the shell's stock facilities, in the real shell: every key of
the access table answers, the demo page's native menu bar forwards a real click as
"ovelo-agent-menu-action" and to the item's own handler, and a popup of a menu the page
made answers its item's handler. The page runs a script of ours (OVELO_DEMO_SCRIPT) that
posts what it saw (OVELO_DEMO_REPORT); xdotool plays the user."""

import json
import os
import time
import unittest

from harness import TITLE, DemoPageTestCase, visible_windows, wait_for, window_geometry, xdotool
NOT_AVAILABLE = "is not available in this desktop shell"

# The access table's 141 keys.
KEYS = """
app_ready clear_app_cache get_desktop_api_token list_apps_for_file open_external_url open_log_dir open_path
open_path_with quit_app reveal_item_in_dir set_close_quits set_ui_theme show_main_window_cmd show_popup_menu
window_painted
plugin:app|bundle_type plugin:app|identifier plugin:app|name plugin:app|register_listener plugin:app|remove_listener
plugin:app|supports_multiple_windows plugin:app|version plugin:app|shell_version
plugin:autostart|disable plugin:autostart|enable plugin:autostart|is_enabled
plugin:clipboard-manager|read_image plugin:clipboard-manager|read_text plugin:clipboard-manager|write_text
plugin:dialog|open plugin:dialog|save
plugin:event|emit plugin:event|emit_to plugin:event|listen plugin:event|unlisten
plugin:image|from_bytes plugin:image|from_path plugin:image|new plugin:image|rgba plugin:image|size
plugin:menu|append plugin:menu|create_default plugin:menu|get plugin:menu|insert plugin:menu|is_checked
plugin:menu|is_enabled plugin:menu|items plugin:menu|new plugin:menu|popup plugin:menu|prepend plugin:menu|remove
plugin:menu|remove_at plugin:menu|set_accelerator plugin:menu|set_as_app_menu plugin:menu|set_as_help_menu_for_nsapp
plugin:menu|set_as_window_menu plugin:menu|set_as_windows_menu_for_nsapp plugin:menu|set_checked
plugin:menu|set_enabled plugin:menu|set_icon plugin:menu|set_text plugin:menu|text
plugin:notification|batch plugin:notification|cancel plugin:notification|check_permissions
plugin:notification|create_channel plugin:notification|delete_channel plugin:notification|get_active
plugin:notification|get_pending plugin:notification|is_permission_granted plugin:notification|list_channels
plugin:notification|notify plugin:notification|permission_state plugin:notification|register_action_types
plugin:notification|register_listener plugin:notification|remove_active plugin:notification|remove_listener
plugin:notification|request_permission plugin:notification|show
plugin:path|basename plugin:path|dirname plugin:path|extname plugin:path|is_absolute plugin:path|join
plugin:path|normalize plugin:path|resolve plugin:path|resolve_directory
plugin:process|restart
plugin:resources|close
plugin:tray|get_by_id plugin:tray|new plugin:tray|remove_by_id plugin:tray|set_icon plugin:tray|set_icon_as_template
plugin:tray|set_icon_with_as_template plugin:tray|set_menu plugin:tray|set_show_menu_on_left_click
plugin:tray|set_temp_dir_path plugin:tray|set_title plugin:tray|set_tooltip plugin:tray|set_visible
plugin:updater|check plugin:updater|download plugin:updater|download_and_install plugin:updater|install
plugin:webview|get_all_webviews plugin:webview|internal_toggle_devtools plugin:webview|webview_position
plugin:webview|webview_size
plugin:window|activity_name plugin:window|available_monitors plugin:window|close plugin:window|current_monitor
plugin:window|cursor_position plugin:window|get_all_windows plugin:window|inner_position plugin:window|inner_size
plugin:window|internal_toggle_maximize plugin:window|is_always_on_top plugin:window|is_closable
plugin:window|is_decorated plugin:window|is_enabled plugin:window|is_focused plugin:window|is_fullscreen
plugin:window|is_maximizable plugin:window|is_maximized plugin:window|is_minimizable plugin:window|is_minimized
plugin:window|is_resizable plugin:window|is_visible plugin:window|minimize plugin:window|monitor_from_point
plugin:window|outer_position plugin:window|outer_size plugin:window|primary_monitor plugin:window|scale_factor
plugin:window|scene_identifier plugin:window|start_dragging plugin:window|theme plugin:window|title
plugin:window|toggle_maximize
""".split()

# Calls every key once, in this order, with arguments that need no person (a dialog gets
# options it refuses, a popup an item list it refuses); "plugin:window|close" and
# "quit_app" come last. "plugin:process|restart" is the one key left out: it would start
# a second shell that this test does not own.
EVERY_KEY_SCRIPT = r"""
'use strict';
(async function () {
  // An answer, a refusal, or "no answer" when none came within 10 s.
  const timed = (cmd, args) => Promise.race([
    call(cmd, args),
    new Promise((resolve) => setTimeout(() => resolve({ ok: false, value: 'no answer' }), 10000)),
  ]);
  const png = Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACAQMAAABIeJ9nAAAAA1BMVEUA/wA0XsCoAAAADElEQVQI12NgYGAAAAAEAAEnNCcKAAAAAElFTkSuQmCC'), (c) => c.charCodeAt(0));   // 2x2 green
  const rgba = [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255];
  const handler = bridge.callback(() => {});
  const c = {};   // resource ids made on the way
  const table = [
    ['app_ready', { reason: 'facility keys' }],
    ['window_painted', {}],
    ['get_desktop_api_token', {}],
    ['set_ui_theme', { theme: 'light' }],
    ['set_close_quits', { quit: false }],
    ['show_main_window_cmd', {}],
    ['clear_app_cache', {}],
    ['list_apps_for_file', { path: '/etc/hostname' }],
    ['open_external_url', { url: 'https://example.com/' }],
    ['open_log_dir', {}],
    ['open_path', { path: '/nonexistent/ovelo' }],
    ['open_path_with', { path: '/nonexistent/ovelo', app: 'none' }],
    ['reveal_item_in_dir', { path: '/nonexistent/ovelo' }],
    ['show_popup_menu', { items: 'not a list' }],
    ['plugin:app|bundle_type'], ['plugin:app|identifier'], ['plugin:app|name'], ['plugin:app|version'],
    ['plugin:app|shell_version'], ['plugin:app|supports_multiple_windows'],
    ['plugin:app|register_listener', { event: 'back-button', handler }],
    ['plugin:app|remove_listener', { event: 'back-button', channelId: handler }],
    ['plugin:autostart|enable'], ['plugin:autostart|is_enabled'], ['plugin:autostart|disable'],
    ['plugin:clipboard-manager|write_text', { text: 'ovelo' }],
    ['plugin:clipboard-manager|read_text'], ['plugin:clipboard-manager|read_image'],
    ['plugin:dialog|open', { options: 5 }], ['plugin:dialog|save', { options: 5 }],
    ['plugin:event|listen', { event: 'facility-keys', handler: 99 }],
    ['plugin:event|emit', { event: 'facility-keys', payload: 1 }],
    ['plugin:event|emit_to', { target: 'main', event: 'facility-keys', payload: 2 }],
    ['plugin:event|unlisten', { event: 'facility-keys', eventId: 99 }],
    ['plugin:image|new', { rgba, width: 2, height: 2 }, (v) => { c.image = v; }],
    ['plugin:image|from_bytes', { bytes: png }, (v) => { c.png = v; }],
    ['plugin:image|from_path', { path: '/nonexistent/icon.png' }],
    ['plugin:image|rgba', () => ({ rid: c.image })],
    ['plugin:image|size', () => ({ rid: c.png })],
    ['plugin:menu|new', () => ({ kind: 'Menu', options: { items: [
      { id: 'first', text: 'First', handler },
      { id: 'check', text: 'Check', checked: false },
      { id: 'pic', text: 'Picture', icon: c.png },
    ] } }), (v) => { c.menu = v[0]; }],
    ['plugin:menu|create_default', {}, (v) => { c.defaultMenu = v[0]; }],
    ['plugin:menu|items', () => ({ rid: c.menu, kind: 'Menu' }), (v) => {
      c.item = v[0][0]; c.check = v[1][0]; c.icon = v[2][0];
    }],
    ['plugin:menu|get', () => ({ rid: c.menu, kind: 'Menu', id: 'first' })],
    ['plugin:menu|append', () => ({ rid: c.menu, kind: 'Menu', items: [{ item: 'Separator' }] })],
    ['plugin:menu|prepend', () => ({ rid: c.menu, kind: 'Menu', items: [{ text: 'Zero' }] })],
    ['plugin:menu|insert', () => ({ rid: c.menu, kind: 'Menu', items: [{ text: 'One' }], position: 1 })],
    ['plugin:menu|remove', () => ({ rid: c.menu, kind: 'Menu', item: [c.icon, 'Icon'] })],
    ['plugin:menu|remove_at', () => ({ rid: c.menu, kind: 'Menu', position: 0 })],
    ['plugin:menu|text', () => ({ rid: c.item, kind: 'MenuItem' })],
    ['plugin:menu|set_text', () => ({ rid: c.item, kind: 'MenuItem', text: 'First!' })],
    ['plugin:menu|is_enabled', () => ({ rid: c.item, kind: 'MenuItem' })],
    ['plugin:menu|set_enabled', () => ({ rid: c.item, kind: 'MenuItem', enabled: true })],
    ['plugin:menu|set_accelerator', () => ({ rid: c.item, kind: 'MenuItem', accelerator: 'CmdOrCtrl+Shift+F' })],
    ['plugin:menu|is_checked', () => ({ rid: c.check, kind: 'Check' })],
    ['plugin:menu|set_checked', () => ({ rid: c.check, kind: 'Check', checked: true })],
    ['plugin:menu|set_icon', () => ({ rid: c.icon, kind: 'Icon', icon: c.image })],
    ['plugin:menu|set_as_window_menu', () => ({ rid: c.menu })],
    ['plugin:menu|set_as_app_menu', () => ({ rid: c.defaultMenu })],
    ['plugin:menu|set_as_windows_menu_for_nsapp', () => ({ rid: c.defaultMenu })],
    ['plugin:menu|set_as_help_menu_for_nsapp', () => ({ rid: c.defaultMenu })],
    ['plugin:menu|popup', { rid: 999999, kind: 'Menu' }],
    ['plugin:tray|new', () => ({ options: { id: 'facility-keys', icon: c.image, tooltip: 'keys',
      menu: [c.menu, 'Menu'] }, handler }), (v) => { c.tray = v[0]; }],
    ['plugin:tray|get_by_id', { id: 'facility-keys' }],
    ['plugin:tray|set_icon', () => ({ rid: c.tray, icon: c.png })],
    ['plugin:tray|set_icon_as_template', () => ({ rid: c.tray, asTemplate: false })],
    ['plugin:tray|set_icon_with_as_template', () => ({ rid: c.tray, icon: c.image, asTemplate: false })],
    ['plugin:tray|set_menu', () => ({ rid: c.tray, menu: [c.defaultMenu, 'Menu'] })],
    ['plugin:tray|set_show_menu_on_left_click', () => ({ rid: c.tray, onLeft: true })],
    ['plugin:tray|set_temp_dir_path', () => ({ rid: c.tray, path: null })],
    ['plugin:tray|set_title', () => ({ rid: c.tray, title: 'Keys' })],
    ['plugin:tray|set_tooltip', () => ({ rid: c.tray, tooltip: 'All keys' })],
    ['plugin:tray|set_visible', () => ({ rid: c.tray, visible: true })],
    ['plugin:tray|remove_by_id', { id: 'facility-keys' }],
    ['plugin:resources|close', () => ({ rid: c.image })],
    ['plugin:path|basename', { path: '/a/b.txt' }], ['plugin:path|dirname', { path: '/a/b.txt' }],
    ['plugin:path|extname', { path: '/a/b.txt' }], ['plugin:path|is_absolute', { path: '/a' }],
    ['plugin:path|join', { paths: ['/a', 'b'] }], ['plugin:path|normalize', { path: '/a/./b/..' }],
    ['plugin:path|resolve', { paths: ['/a', 'b'] }], ['plugin:path|resolve_directory', { directory: 13 }],
    ['plugin:notification|is_permission_granted'], ['plugin:notification|request_permission'],
    ['plugin:notification|permission_state'], ['plugin:notification|check_permissions'],
    ['plugin:notification|notify', { options: { title: 'Ovelo', body: 'facility keys' } }],
    ['plugin:notification|show', { options: { title: 'Ovelo' } }],
    ['plugin:notification|batch', { notifications: [] }], ['plugin:notification|cancel', { notifications: [] }],
    ['plugin:notification|get_active'], ['plugin:notification|get_pending'],
    ['plugin:notification|remove_active', { notifications: [] }],
    ['plugin:notification|register_action_types', { types: [] }],
    ['plugin:notification|register_listener', { event: 'actionPerformed', handler }],
    ['plugin:notification|remove_listener', { event: 'actionPerformed', channelId: handler }],
    ['plugin:notification|create_channel', { id: 'c', name: 'c' }],
    ['plugin:notification|delete_channel', { id: 'c' }], ['plugin:notification|list_channels'],
    ['plugin:updater|check'], ['plugin:updater|download'], ['plugin:updater|install'],
    ['plugin:updater|download_and_install'],
    ['plugin:webview|get_all_webviews'], ['plugin:webview|webview_position', { label: 'main' }],
    ['plugin:webview|webview_size', { label: 'main' }], ['plugin:webview|internal_toggle_devtools', { label: 'main' }],
    ['plugin:window|available_monitors'], ['plugin:window|current_monitor'], ['plugin:window|primary_monitor'],
    ['plugin:window|monitor_from_point', { x: 10, y: 10 }], ['plugin:window|cursor_position'],
    ['plugin:window|is_always_on_top'], ['plugin:window|activity_name'], ['plugin:window|scene_identifier'],
    ['plugin:window|get_all_windows'], ['plugin:window|inner_position'], ['plugin:window|inner_size'],
    ['plugin:window|outer_position'], ['plugin:window|outer_size'], ['plugin:window|scale_factor'],
    ['plugin:window|is_closable'], ['plugin:window|is_decorated'], ['plugin:window|is_enabled'],
    ['plugin:window|is_focused'], ['plugin:window|is_fullscreen'], ['plugin:window|is_maximizable'],
    ['plugin:window|is_maximized'], ['plugin:window|is_minimizable'], ['plugin:window|is_minimized'],
    ['plugin:window|is_resizable'], ['plugin:window|is_visible'], ['plugin:window|theme'], ['plugin:window|title'],
    ['plugin:window|internal_toggle_maximize'], ['plugin:window|toggle_maximize'], ['plugin:window|minimize'],
    ['plugin:window|start_dragging'],
    ['plugin:window|close'],
  ];
  try {
    const answers = {};
    for (const [cmd, args, keep] of table) {
      const answer = await timed(cmd, typeof args === 'function' ? args() : args);
      // Bytes come as a Uint8Array: reported as the array of their numbers.
      if (answer.value instanceof Uint8Array) answer.value = { bytes: Array.from(answer.value) };
      answers[cmd] = answer;
      if (answer.ok && keep) keep(answer.value);
    }
    await report('answers', { answers });
    await report('quitting', {});
    await timed('quit_app', {});
  } catch (e) {
    await report('script-failed', { error: String(e && e.stack || e) });
  }
})();
"""

# Shows the demo page's menu bar and opens a popup of a menu it makes, reporting what
# the listeners and item handlers hear.
MENU_SCRIPT = r"""
'use strict';
(async function () {
  try {
    await bridge.listen('ovelo-agent-menu-action', (event) => report('menu-action', { id: event.payload }));
    window.addEventListener('ovelo-demo-answer', (event) => {
      if (event.detail.cmd === 'menu bar item') report('menu-bar-item', { id: event.detail.value });
    });
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const shown = await window.oveloDemo.showMenuBar(true);
    await new Promise((resolve) => setTimeout(resolve, 300));
    await report('menu-bar', { shown, view: (await call('plugin:webview|webview_position')).value });

    // A popup of a menu the page made, with an item handler of its own.
    // Waits for the test's key press (F9) on the page.
    await new Promise((resolve) => window.addEventListener('keydown', function go(event) {
      if (event.key !== 'F9') return;
      window.removeEventListener('keydown', go);
      resolve();
    }));
    const picked = bridge.callback((id) => report('popup-item', { id }), true);
    const menu = await call('plugin:menu|new', { kind: 'Menu', options: { items: [
      { id: 'settings-general', text: 'General settings', handler: picked },
      { id: 'popup-other', text: 'Something else' },
    ] } });
    const popup = await call('plugin:menu|popup', { rid: menu.value[0], kind: 'Menu',
      at: { Logical: { x: 200, y: 150 } } });
    await report('popup-closed', popup);
  } catch (e) {
    await report('script-failed', { error: String(e && e.stack || e) });
  }
})();
"""

class PageFacilities(DemoPageTestCase):
    # The key table closes the main window, which hides it on a desktop with a tray.
    tray_host = True

    def test_every_key_of_the_access_table_answers(self):
        shell = self.launch_page(EVERY_KEY_SCRIPT)
        answers = self.wait_step(shell, "answers", timeout=120)["answers"]
        self.assertEqual(0, shell.wait_exit(30), "quit_app, the last key, ends the shell")

        called = set(answers) | {"quit_app"}
        self.assertEqual(sorted(set(KEYS) - {"plugin:process|restart"}), sorted(called))
        self.assertEqual(141, len(set(KEYS)))
        for key, answer in answers.items():
            self.assertNotEqual("no answer", answer["value"], key)
            self.assertNotIn(NOT_AVAILABLE, json.dumps(answer["value"]), key)

        # A few answers in full: what pages build and ask for is really there.
        def ok(key):
            self.assertTrue(answers[key]["ok"], (key, answers[key]))
            return answers[key]["value"]
        self.assertEqual({"width": 2, "height": 2}, ok("plugin:image|size"))
        self.assertEqual([255, 0, 0, 255], ok("plugin:image|rgba")["bytes"][:4])
        self.assertEqual("first", ok("plugin:menu|get")[1])
        self.assertEqual("First", ok("plugin:menu|text"))
        self.assertFalse(ok("plugin:menu|is_checked"))
        self.assertEqual("facility-keys", ok("plugin:tray|get_by_id")[1])
        self.assertEqual("b.txt", ok("plugin:path|basename"))
        self.assertEqual("/a/b", ok("plugin:path|resolve"))
        self.assertEqual(os.path.join(self.home, "config", "com.tovrin.ovelo-agent"),
                         ok("plugin:path|resolve_directory"))
        monitors = ok("plugin:window|available_monitors")
        self.assertEqual(1, len(monitors))
        self.assertEqual({"width": 1280, "height": 800}, monitors[0]["size"])
        self.assertEqual(monitors[0], ok("plugin:window|primary_monitor"))
        self.assertIn("x", ok("plugin:window|cursor_position"))
        self.assertFalse(ok("plugin:window|is_always_on_top"))
        self.assertTrue(ok("plugin:app|supports_multiple_windows"))
        self.assertRegex(ok("plugin:app|shell_version"), r"^\d+\.\d+\.\d+$")
        self.assertEqual([{"label": "main", "windowLabel": "main"}], ok("plugin:webview|get_all_webviews"))
        self.assertGreater(ok("plugin:webview|webview_position")["y"], 0, "the page's menu bar sits above the view")
        self.assertEqual({"ok": False, "value": "updates are not configured: this desktop shell was built "
                                                "without a public key to verify them"},
                         answers["plugin:updater|check"])
        self.assertIn("is invalid", answers["plugin:menu|popup"]["value"])

    def test_menu_bar_click_and_popup_of_a_page_menu(self):
        shell = self.launch_page(MENU_SCRIPT)
        shell.wait_log(r"^main window revealed by ", timeout=60)
        window = wait_for(lambda: visible_windows(TITLE), timeout=10)[0]
        bar = self.wait_step(shell, "menu-bar")
        self.assertTrue(bar["shown"]["ok"], bar)
        bar_height = bar["view"]["y"]
        self.assertGreater(bar_height, 10, bar)

        # A real click on the bar's first menu ("Agent"), then on its last item ("Models").
        before = self.top_windows() | {window}
        xdotool("mousemove", "--window", window, 15, bar_height // 2)
        xdotool("click", 1)
        menu = self.open_menu(before)
        xdotool("mousemove", menu["X"] + menu["WIDTH"] // 2, menu["Y"] + menu["HEIGHT"] - 16)
        time.sleep(0.2)
        xdotool("click", 1)
        self.assertEqual([{"step": "menu-action", "id": "settings-models"}], self.wait_steps(shell, "menu-action"))
        self.assertEqual([{"step": "menu-bar-item", "id": "settings-models"}], self.wait_steps(shell, "menu-bar-item"))

        # A popup of a menu the page made: its first item, picked with the keyboard.
        self.assertTrue(wait_for(lambda: self.open_menu_gone(before), timeout=5))
        xdotool("mousemove", "--window", window, 600, 400)
        before = self.top_windows() | {window}
        xdotool("key", "F9")
        popup = self.open_menu(before)
        origin = window_geometry(window)
        self.assertLessEqual(abs(popup["X"] - (origin["X"] + 200)), 2, (popup, origin))
        xdotool("key", "Down", "Return")
        self.assertEqual([{"step": "popup-item", "id": "settings-general"}], self.wait_steps(shell, "popup-item"))
        self.assertEqual({"step": "popup-closed", "ok": True, "value": None}, self.wait_step(shell, "popup-closed"))
        # The item's id is one of the forwarded three, so the page's listener hears it too.
        self.assertEqual(["settings-models", "settings-general"],
                         [line["id"] for line in self.wait_steps(shell, "menu-action", count=2)])

if __name__ == "__main__":
    unittest.main()
