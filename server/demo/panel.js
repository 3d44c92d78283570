'use strict';
// The demo page's desktop panel: a title bar for the frameless window, a button for each
// of the shell's commands with the answers below, native popup menus (button and right
// click), the launch-at-login switch and the menu actions the shell forwards.
// Every answer is also dispatched on window as an "ovelo-demo-answer" event, whose
// detail is { cmd, ok, value }, so scripts loaded after this one can follow the panel.
(function () {
  const bridge = window.__OVELO_DESKTOP__;
  const panel = document.getElementById('desktop-panel');
  if (!panel) return;

  const MENU_ACTION = 'ovelo-agent-menu-action';
  const MAX_LINES = 60;
  let pinned = false;

  // ---- small DOM helpers ----------------------------------------------------------

  function el(tag, props, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (value === true) node.setAttribute(key, '');
      else if (value !== false && value !== undefined) node.setAttribute(key, value);
    }
    for (const child of children || []) node.append(child);
    return node;
  }

  // ---- the answer log ---------------------------------------------------------------

  const output = el('ol', { class: 'output', 'aria-live': 'polite' });

  // How an answer is shown; the API token is a secret, so only its start is shown.
  function describe(cmd, value) {
    if (cmd === 'get_desktop_api_token' && typeof value === 'string') {
      return `"${value.slice(0, 6)}…" (${value.length} characters)`;
    }
    return value === undefined ? 'undefined' : JSON.stringify(value);
  }

  function addLine(kind, label, text) {
    const time = new Date().toLocaleTimeString([], { hour12: false });
    output.prepend(el('li', { class: `line ${kind}` }, [
      el('span', { class: 'time', text: time }),
      el('span', { class: 'label', text: label }),
      el('span', { class: 'value', text }),
    ]));
    while (output.children.length > MAX_LINES) output.lastChild.remove();
  }

  // Calls a command, shows its answer or refusal and resolves with { ok, value }.
  function call(cmd, args) {
    if (!bridge) return Promise.resolve({ ok: false, value: 'no desktop bridge on this page' });
    return bridge.invoke(cmd, args).then(
      (value) => ({ ok: true, value }),
      (value) => ({ ok: false, value }),
    ).then((answer) => {
      addLine(answer.ok ? 'ok' : 'refused', cmd, describe(cmd, answer.value));
      window.dispatchEvent(new CustomEvent('ovelo-demo-answer', { detail: { cmd, ...answer } }));
      return answer;
    });
  }

  // ---- popup menus ------------------------------------------------------------------

  function popupItems() {
    return [
      { kind: 'item', id: 'open', text: 'Open', enabled: true },
      { kind: 'item', id: 'copy-link', text: 'Copy link', enabled: true },
      { kind: 'item', id: 'pin', text: 'Pin to sidebar', enabled: true, checked: pinned },
      { kind: 'separator' },
      {
        kind: 'submenu', text: 'Move to', enabled: true, items: [
          { kind: 'item', id: 'move:inbox', text: 'Inbox', enabled: true },
          { kind: 'item', id: 'move:archive', text: 'Archive', enabled: true },
          { kind: 'item', id: 'move:trash', text: 'Trash', enabled: false },
        ],
      },
      { kind: 'separator' },
      { kind: 'predefined', item: 'Cut' },
      { kind: 'predefined', item: 'Copy' },
      { kind: 'predefined', item: 'Paste' },
      { kind: 'predefined', item: 'SelectAll' },
    ];
  }

  // Opens the popup at `at` (logical pixels in the window), or at the pointer without it.
  function openPopup(at) {
    const args = { items: popupItems() };
    if (at) args.at = at;
    return call('show_popup_menu', args).then((answer) => {
      if (answer.ok && answer.value === 'pin') pinned = !pinned;
      return answer;
    });
  }

  // ---- title bar of the frameless window ---------------------------------------------

  function titleBar() {
    const controls = el('div', { class: 'window-controls' }, [
      el('button', { type: 'button', title: 'Minimize', 'aria-label': 'Minimize', class: 'minimize',
        onclick: () => call('plugin:window|minimize') }),
      el('button', { type: 'button', title: 'Maximize', 'aria-label': 'Maximize', class: 'maximize',
        onclick: () => call('plugin:window|toggle_maximize') }),
      el('button', { type: 'button', title: 'Close', 'aria-label': 'Close', class: 'close',
        onclick: () => call('plugin:window|close') }),
    ]);
    const bar = el('header', { class: 'titlebar' }, [
      el('span', { class: 'titlebar-mark', 'aria-hidden': 'true', text: 'O' }),
      el('span', { class: 'titlebar-title', text: document.title }),
      controls,
    ]);
    // The whole bar except its buttons moves the window.
    bar.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || event.target.closest('button')) return;
      if (event.detail > 1) return;   // the second press of a double click
      event.preventDefault();
      call('plugin:window|start_dragging');
    });
    bar.addEventListener('dblclick', (event) => {
      if (!event.target.closest('button')) call('plugin:window|toggle_maximize');
    });
    return bar;
  }

  // ---- the panel ----------------------------------------------------------------------

  const pathInput = el('input', { type: 'text', value: '/tmp', spellcheck: 'false', 'aria-label': 'Path' });
  const urlInput = el('input', { type: 'text', value: 'https://example.com/', spellcheck: 'false',
    'aria-label': 'URL' });
  const themeSelect = el('select', { 'aria-label': 'Theme' }, [
    el('option', { value: 'light', text: 'light' }),
    el('option', { value: 'dark', text: 'dark' }),
  ]);
  const closeQuits = el('input', { type: 'checkbox', 'aria-label': 'Closing the window quits' });
  const autostart = el('input', { type: 'checkbox', role: 'switch', 'aria-label': 'Launch at login' });
  const menuBar = el('input', { type: 'checkbox', role: 'switch', 'aria-label': 'Native menu bar' });

  // The fifteen commands with the arguments the panel gives them.
  const commands = [
    ['app_ready', () => ({ reason: 'demo page' })],
    ['window_painted', () => ({})],
    ['show_main_window_cmd', () => ({})],
    ['get_desktop_api_token', () => ({})],
    ['set_ui_theme', () => ({ theme: themeSelect.value })],
    ['set_close_quits', () => ({ quit: closeQuits.checked })],
    ['open_external_url', () => ({ url: urlInput.value })],
    ['open_path', () => ({ path: pathInput.value })],
    ['reveal_item_in_dir', () => ({ path: pathInput.value })],
    ['open_path_with', () => ({ path: pathInput.value, app: 'org.gnome.TextEditor' })],
    ['list_apps_for_file', () => ({ path: pathInput.value })],
    ['open_log_dir', () => ({})],
    ['clear_app_cache', () => ({})],
    ['show_popup_menu', null],
    ['quit_app', () => ({})],
  ];

  function commandButton([cmd, args]) {
    const onclick = args
      ? () => call(cmd, args())
      : (event) => {
        const box = event.currentTarget.getBoundingClientRect();
        return openPopup({ x: Math.round(box.left), y: Math.round(box.bottom + 4) });
      };
    return el('button', { type: 'button', class: cmd === 'quit_app' ? 'command danger' : 'command',
      'data-command': cmd, onclick, text: cmd });
  }

  function field(label, control) {
    return el('label', { class: 'field' }, [el('span', { text: label }), control]);
  }

  panel.append(
    el('div', { class: 'panel-head' }, [
      el('h2', { text: 'Desktop bridge' }),
      el('span', { class: 'hint', text: bridge ? 'Right-click anywhere for a native menu'
        : 'Open this page in the desktop shell to use its commands' }),
    ]),
    el('div', { class: 'fields' }, [
      field('Path', pathInput),
      field('URL', urlInput),
      field('Theme', themeSelect),
      el('label', { class: 'toggle' }, [closeQuits, el('span', { text: 'Closing the window quits' })]),
      el('label', { class: 'toggle' }, [autostart, el('span', { text: 'Launch at login' })]),
      el('label', { class: 'toggle' }, [menuBar, el('span', { text: 'Native menu bar' })]),
    ]),
    el('div', { class: 'commands' }, commands.map(commandButton)),
    el('div', { class: 'output-head' }, [
      el('h3', { text: 'Answers' }),
      el('button', { type: 'button', class: 'link', onclick: () => output.replaceChildren(), text: 'Clear' }),
    ]),
    output,
  );

  if (!bridge) {
    for (const control of panel.querySelectorAll('button.command, input, select')) control.disabled = true;
    return;
  }

  document.body.prepend(titleBar());
  document.body.classList.add('frameless');

  // ---- launch at login ----------------------------------------------------------------

  function refreshAutostart() {
    return call('plugin:autostart|is_enabled').then((answer) => {
      if (answer.ok) autostart.checked = answer.value === true;
    });
  }
  autostart.addEventListener('change', () => {
    autostart.disabled = true;
    call(autostart.checked ? 'plugin:autostart|enable' : 'plugin:autostart|disable')
      .then(refreshAutostart)
      .finally(() => { autostart.disabled = false; });
  });

  // ---- a native menu bar, built through the menu facility ----------------------------

  // Its items' clicks reach the item's handler here and, for the three forwarded ids,
  // the shell's "ovelo-agent-menu-action" event as well.
  const menuItemClicked = bridge.callback((id) => {
    addLine('event', 'menu bar item', JSON.stringify(id));
    window.dispatchEvent(new CustomEvent('ovelo-demo-answer',
      { detail: { cmd: 'menu bar item', ok: true, value: id } }));
  });

  function menuBarItems() {
    const handler = menuItemClicked;
    return [
      { text: 'Agent', items: [
        { id: 'new-session', text: 'New session', accelerator: 'CmdOrCtrl+N', handler },
        { item: 'Separator' },
        { id: 'settings-general', text: 'General settings', handler },
        { id: 'settings-models', text: 'Models', handler },
      ] },
      { text: 'Edit', items: ['Undo', 'Redo', 'Separator', 'Cut', 'Copy', 'Paste', 'SelectAll']
        .map((item) => ({ item })) },
      { text: 'Help', items: [{ item: { About: null } }] },
    ];
  }

  // Shows the bar (a new menu each time) or hides it (an empty menu takes no room).
  async function showMenuBar(on) {
    const made = await call('plugin:menu|new', { kind: 'Menu', options: { items: on ? menuBarItems() : [] } });
    if (!made.ok) return made;
    const previous = await call('plugin:menu|set_as_window_menu', { rid: made.value[0] });
    if (previous.ok && Array.isArray(previous.value)) {
      await call('plugin:resources|close', { rid: previous.value[0] });
    }
    menuBar.checked = on;
    return previous;
  }
  menuBar.addEventListener('change', () => {
    menuBar.disabled = true;
    showMenuBar(menuBar.checked).finally(() => { menuBar.disabled = false; });
  });

  // ---- theme ------------------------------------------------------------------------

  // The shell's theme reaches the page as its colour scheme. The page keeps it under
  // "ovelo-theme", which the shell's start-up script applies on the next load.
  const darkScheme = window.matchMedia('(prefers-color-scheme: dark)');
  const syncTheme = () => {
    const theme = darkScheme.matches ? 'dark' : 'light';
    themeSelect.value = theme;
    document.documentElement.classList.toggle('dark', theme === 'dark');
    document.documentElement.style.colorScheme = theme;
    try {
      localStorage.setItem('ovelo-theme', theme);
    } catch (e) { /* storage may be unavailable */ }
  };
  syncTheme();
  darkScheme.addEventListener('change', syncTheme);
  // A pick applies at once: the shell saves it and sets the window's theme, which comes
  // back here as the colour scheme.
  themeSelect.addEventListener('change', () => call('set_ui_theme', { theme: themeSelect.value }));

  // ---- right click and menu actions ---------------------------------------------------

  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    openPopup(null);
  });

  bridge.listen(MENU_ACTION, (event) => {
    addLine('event', MENU_ACTION, JSON.stringify(event.payload));
    window.dispatchEvent(new CustomEvent('ovelo-demo-answer',
      { detail: { cmd: MENU_ACTION, ok: true, value: event.payload } }));
  }).catch((why) => addLine('refused', `listen ${MENU_ACTION}`, String(why)));

  refreshAutostart();

  // Once the page and its styles have loaded, let the shell reveal the window.
  const ready = () => setTimeout(() => call('app_ready', { reason: 'demo page' }), 0);
  if (document.readyState === 'complete') ready();
  else window.addEventListener('load', ready, { once: true });

  window.oveloDemo = Object.freeze({ call, popupItems, openPopup, showMenuBar, menuItemClicked });
})();
