// The page side of the IPC bridge, injected first into the top frame of every window.
// It defines window.__OVELO_DESKTOP__ = { invoke, listen, emit, callback, uncallback }.
// The per-launch secret
// lives only in this closure: the native side answers a message without it with an
// error, so frames that did not get this script (subframes) cannot reach the shell.
(function (secret) {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.ovelo_ipc;
  if (!channel || window.__OVELO_DESKTOP__) return;

  // Taken before any page script runs, so a page cannot slip in between.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const rejected = Promise.reject.bind(Promise);
  const resolved = Promise.resolve.bind(Promise);
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const listeners = new Map();   // listener id -> { event, handler }
  let nextListener = 1;
  const callbacks = new Map();   // callback id -> { handler, once }
  let nextCallback = 1;
  const CALLBACK_EVENT = 'ovelo:callback';

  function message(error) {
    return error && typeof error.message === 'string' ? error.message : String(error);
  }

  // The answer of one call: its value, or a rejection with the shell's refusal.
  function settle(answer) {
    let reply;
    try {
      reply = parse(answer);
    } catch (e) {
      throw 'malformed answer from the shell';
    }
    if (reply.ok) return reply.value;
    throw reply.value;
  }

  function failed(e) {
    throw message(e);
  }

  // "<secret>\n<arguments as JSON>\n<command>", built by hand so no toJSON hook of the
  // page ever sees the secret. JSON.stringify writes no line break, so the command can
  // hold any text.
  const head = secret + '\n';

  // Calls a command of the shell; resolves with its answer, rejects with its refusal.
  function invoke(cmd, args) {
    let text;
    try {
      const argsText = args === undefined || args === null ? '{}' : stringify(args);
      text = head + (argsText === undefined ? '{}' : argsText) + '\n' + String(cmd);
    } catch (e) {
      return rejected(message(e));
    }
    return post(text).then(settle, failed);
  }

  // Registers `handler` for `event` once the shell allowed it; resolves with a function
  // that removes it again. The handler receives { event, id, payload }.
  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return rejected('listen needs a handler function');
    }
    const name = String(event);
    const id = nextListener++;
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      listeners.set(id, { event: name, handler: handler });
      return function unlisten() {
        if (!listeners.delete(id)) return resolved();
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    });
  }

  // Sends an event to the listeners of every window.
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload });
  }

  // Registers `handler` as a callback the shell can call (a menu item's or a tray
  // icon's handler, say); gives its id, which commands take as "handler". With `once`
  // it is removed after its first message.
  function callback(handler, once) {
    if (typeof handler !== 'function') throw new TypeError('callback needs a function');
    const id = nextCallback++;
    callbacks.set(id, { handler: handler, once: once === true });
    return id;
  }

  function uncallback(id) {
    return callbacks.delete(id);
  }

  // Called by the shell to deliver an event to this page's listeners.
  function dispatch(event, payload) {
    if (event === CALLBACK_EVENT) {
      const entry = payload && callbacks.get(payload.id);
      if (!entry) return;
      if (entry.once) callbacks.delete(payload.id);
      try {
        entry.handler(payload.payload);
      } catch (e) {
        console.error(e);
      }
      return;
    }
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  define(window, '__OVELO_DESKTOP__', {
    value: freeze({ invoke: invoke, listen: listen, emit: emit, callback: callback, uncallback: uncallback }),
    writable: false, enumerable: false, configurable: false,
  });
  define(window, '__OVELO_DESKTOP_DISPATCH__', {
    value: dispatch, writable: false, enumerable: false, configurable: false,
  });
})(__OVELO_BRIDGE_SECRET__);
