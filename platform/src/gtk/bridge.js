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

  // Taken before any page script runs, so a page cannot slip in between. The texts that
  // go to the shell and back are described in core/bridge_message.h. The shell's
  // web-process module, where it is loaded, gives a direct line (taken away from the page
  // here), else they go by script message: either way send(text, done) calls
  // done(true, answer) with the shell's answer text, or done(false, why) when WebKit
  // gave none (the page is going away, say).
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
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64.bind(Uint8Array) : null;
  const decodeBase64 = atob.bind(window);
  const Bytes = Uint8Array;
  const define = Object.defineProperty;
  const listeners = new Map();   // listener id -> { event, handler }
  let nextListener = 1;
  const callbacks = new Map();   // callback id -> { handler, once }
  let nextCallback = 1;
  const CALLBACK_EVENT = 'ovelo:callback';
  const MALFORMED = 'malformed answer from the shell';

  function message(error) {
    return error && typeof error.message === 'string' ? error.message : String(error);
  }

  // The answer from the module settles the page's promise at once; by script message it
  // takes one promise step, and a refusal comes as WebKit's error, whose message is the
  // refusal as JSON (an error WebKit gives of its own is no JSON).
  const send = nativeSend || function (text, done) {
    post(text).then(function (answer) {
      done(true, answer);
    }, function (e) {
      const why = message(e);
      try {
        parse(why);
      } catch (_) {
        return done(false, why);
      }
      done(true, 'rj' + why);
    });
  };

  // Bytes the shell sent in Base64 (an answer's 'b' form).
  function bytesOf(text) {
    if (fromBase64) return fromBase64(text);
    const raw = decodeBase64(text);
    const n = raw.length;
    const out = new Bytes(n);
    for (let i = 0; i < n; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  // Settles a call with its answer frame: resolve(value) or reject(refusal).
  function settle(frame, resolve, reject) {
    if (typeof frame !== 'string') return reject(MALFORMED);
    const form = frame[1];
    let value;
    if (form === 'p') {
      value = frame.slice(2);
    } else if (form === 'b') {
      try {
        value = bytesOf(frame.slice(2));
      } catch (e) {
        return reject(MALFORMED);
      }
    } else if (form === 'j') {
      try {
        value = parse(frame.slice(2));
      } catch (e) {
        return reject(MALFORMED);
      }
    } else {
      return reject(MALFORMED);
    }
    const status = frame[0];
    if (status === 'o') resolve(value);
    else if (status === 'r') reject(value);
    else reject(MALFORMED);
  }

  // "<secret>\n<arguments as JSON>\n<command>", built by hand so no toJSON hook of the
  // page ever sees the secret. JSON.stringify writes no line break, so the command can
  // hold any text.
  const head = secret + '\n';

  // A call goes to the shell at once while no other call sent so is unanswered. Calls
  // made meanwhile go together at the end of the page's turn, up to BATCH_CALLS in one
  // message, under a key of this document's own, so a late answer for a page that is
  // gone reaches no other page.
  const BATCH_CALLS = 1000;
  const documentKey = (function () {
    const words = crypto.getRandomValues(new Uint32Array(2));
    return words[0].toString(36) + words[1].toString(36);
  })();
  let nextBatch = 1;
  let alone = 0;                  // calls sent at once and not answered yet
  let batch = null;               // { key, text, count, open, resolves, rejects }
  const waiting = new Map();      // batch key -> batch, until each of its calls is answered

  // Settles call `index` of batch `b`, once: with its answer frame, or refuses it with
  // `why` when there is none.
  function answerCall(b, index, frame, why) {
    const resolve = b.resolves[index];
    const reject = b.rejects[index];
    if (typeof resolve !== 'function') return;
    b.resolves[index] = b.rejects[index] = null;
    if (--b.open === 0) waiting.delete(b.key);
    if (frame === null) reject(why);
    else settle(frame, resolve, reject);
  }

  function sendQueued() {
    if (batch) sendBatch();
  }

  function sendBatch() {
    const b = batch;
    batch = null;
    waiting.set(b.key, b);
    const refuseAll = function (why) {
      for (let i = 0; i < b.count; i++) answerCall(b, i, null, why);
    };
    send(head + '\n[' + stringify(b.key) + b.text + ']', function (ok, text) {
      if (!ok) return refuseAll(text);
      if (typeof text === 'string' && text[0] !== '[') {
        // One frame for all: the batch was refused as a whole.
        return settle(text, function () { refuseAll(MALFORMED); }, refuseAll);
      }
      let answers;
      try {
        answers = parse(text);
      } catch (e) {
        return refuseAll(MALFORMED);
      }
      if (!isArray(answers)) return refuseAll(MALFORMED);
      for (let i = 0; i < b.count; i++) {
        if (typeof answers[i] === 'string') answerCall(b, i, answers[i], null);
      }
    });
  }

  // Called by the shell with the answer of a batched call it answered later.
  function answerLate(key, index, frame) {
    const b = waiting.get(key);
    if (b && typeof frame === 'string') answerCall(b, index, frame, null);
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
      alone++;
      return new NewPromise(function (resolve, reject) {
        send(head + argsText + '\n' + command, function (ok, text) {
          alone--;
          if (ok) settle(text, resolve, reject);
          else reject(text);
        });
      });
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
