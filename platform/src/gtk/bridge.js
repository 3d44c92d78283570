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

  // Taken before any page script runs, so a page cannot slip in between. The shell's
  // web-process module, where it is loaded, gives a direct line for single calls
  // (nativeSend(text, done), done(ok, value)); it is taken away from the page here.
  const post = channel.postMessage.bind(channel);
  const nativeSend = typeof window.__OVELO_NATIVE_SEND__ === 'function' ? window.__OVELO_NATIVE_SEND__ : null;
  delete window.__OVELO_NATIVE_SEND__;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const NewPromise = Promise;
  const rejected = Promise.reject.bind(Promise);
  const resolved = Promise.resolve.bind(Promise);
  const atTurnEnd = queueMicrotask.bind(window);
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

  // The shell refuses a call with WebKit's error, whose message is the refusal as JSON.
  // An error WebKit gives of its own (the page is going away, say) is passed on as text.
  function refusal(error) {
    const text = message(error);
    try {
      return parse(text);
    } catch (e) {
      return text;
    }
  }

  // "<secret>\n<arguments as JSON>\n<command>", built by hand so no toJSON hook of the
  // page ever sees the secret. JSON.stringify writes no line break, so the command can
  // hold any text.
  const head = secret + '\n';

  // A call goes to the shell at once while no other call sent that way is unanswered.
  // Calls made meanwhile go together at the end of the page's turn, up to BATCH_CALLS in
  // one message: "<secret>\n\n" and the JSON array [key, [arguments, command], ...].
  // The shell answers with an array holding each call's answer, or 0 for a call it
  // answers later, through __OVELO_DESKTOP_ANSWER__(key, index, ok, value). The key is
  // this document's own, so a late answer for a page that is gone reaches no other page.
  const BATCH_CALLS = 1000;
  const documentKey = (function () {
    const words = crypto.getRandomValues(new Uint32Array(2));
    return words[0].toString(36) + words[1].toString(36);
  })();
  let nextBatch = 1;
  let alone = 0;                  // calls sent at once and not answered yet
  let batch = null;               // { key, text, count, open, resolves, rejects }
  const waiting = new Map();      // batch key -> batch, until each of its calls is answered

  function answered(value) {
    alone--;
    return value;
  }

  function unanswered(e) {
    alone--;
    throw refusal(e);
  }

  // A single call by the module: its answer settles the promise directly, as WebKit
  // settles its own, with the value or the refusal itself.
  function sendAlone(text) {
    return new NewPromise(function (resolve, reject) {
      nativeSend(text, function (ok, value) {
        alone--;
        if (ok) resolve(value);
        else reject(value);
      });
    });
  }

  function answerCall(b, index, ok, value) {
    const resolve = b.resolves[index];
    const reject = b.rejects[index];
    if (typeof resolve !== 'function') return;
    b.resolves[index] = b.rejects[index] = null;
    if (--b.open === 0) waiting.delete(b.key);
    if (ok) resolve(value);
    else reject(value);
  }

  function sendQueued() {
    if (batch) sendBatch();
  }

  function sendBatch() {
    const b = batch;
    batch = null;
    waiting.set(b.key, b);
    const refuseAll = function (why) {
      for (let i = 0; i < b.count; i++) answerCall(b, i, false, why);
    };
    // By the module too where it is loaded, so the shell knows which document sent it.
    const text = head + '\n[' + stringify(b.key) + b.text + ']';
    const sent = nativeSend
      ? new NewPromise(function (resolve, reject) {
        nativeSend(text, function (ok, value) {
          if (ok) resolve(value);
          else reject(value);
        });
      })
      : post(text);
    sent.then(function (text) {
      let answers;
      try {
        answers = parse(text);
      } catch (e) {
        return refuseAll('malformed answer from the shell');
      }
      if (!isArray(answers)) return refuseAll('malformed answer from the shell');
      for (let i = 0; i < b.count; i++) {
        const answer = answers[i];
        if (answer && typeof answer === 'object') answerCall(b, i, answer.ok === true, answer.value);
      }
    }, function (e) {
      refuseAll(nativeSend ? e : refusal(e));
    });
  }

  // Called by the shell with the answer of a batched call it answered later.
  function answerLate(key, index, ok, value) {
    const b = waiting.get(key);
    if (b) answerCall(b, index, ok === true, value);
  }

  // Calls a command of the shell; resolves with its answer, rejects with its refusal.
  function invoke(cmd, args) {
    let argsText, command;
    try {
      argsText = args === undefined || args === null ? '{}' : stringify(args);
      if (argsText === undefined) argsText = '{}';
      command = String(cmd);
    } catch (e) {
      return rejected(message(e));
    }
    if (alone === 0 && !batch) {
      const text = head + argsText + '\n' + command;
      alone++;
      return nativeSend ? sendAlone(text) : post(text).then(answered, unanswered);
    }
    if (!batch) {
      batch = { key: documentKey + '.' + nextBatch++, text: '', count: 0, open: 0, resolves: [], rejects: [] };
      atTurnEnd(sendQueued);
    }
    const b = batch;
    const index = b.count++;
    b.open++;
    b.text += ',[' + argsText + ',' + stringify(command) + ']';
    const promise = new NewPromise(function (resolve, reject) {
      b.resolves[index] = resolve;
      b.rejects[index] = reject;
    });
    if (b.count === BATCH_CALLS) sendBatch();
    return promise;
  }

  // Registers `handler` for `event` once the shell allowed it; resolves with a function
  // that removes it again. The handler receives { event, id, payload }.
  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return rejected('listen needs a handler function');
    }
    const name = String(event);
    const id = nextListener++;
    return invoke('plugin:event|listen', { event: name }).then(function (eventId) {
      listeners.set(id, { event: name, handler: handler });
      return function unlisten() {
        if (!listeners.delete(id)) return resolved();
        return invoke('plugin:event|unlisten', { event: name, eventId: eventId });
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
  define(window, '__OVELO_DESKTOP_ANSWER__', {
    value: answerLate, writable: false, enumerable: false, configurable: false,
  });
})(__OVELO_BRIDGE_SECRET__);
