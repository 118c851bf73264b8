// The page side of the command bridge: defines a frozen window.quendra in the top frame.
// __QUENDRA_KEY__ and __QUENDRA_EVENT_FN__ are replaced per process before injection.
(() => {
  'use strict';
  if (window.top !== window.self) return;
  const KEY = '__QUENDRA_KEY__';
  const EVENT_FN = '__QUENDRA_EVENT_FN__';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quendra;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);

  // Raw bytes go over the byte channel (a private URL scheme), which carries them whole.
  const CHANNEL = 'quendra-ipc://localhost/';
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const nativeFetch = window.fetch.bind(window);

  async function collect(id) {
    const response = await nativeFetch(CHANNEL + 'reply/' + id);
    return new Uint8Array(await response.arrayBuffer());
  }

  async function invokeBytes(command, bytes) {
    const head = encoder.encode(KEY + '\n' + command + '\n');
    const body = new Uint8Array(head.length + bytes.length);
    body.set(head);
    body.set(bytes, head.length);
    const response = await nativeFetch(CHANNEL + 'invoke', { method: 'POST', body });
    const answer = new Uint8Array(await response.arrayBuffer());
    const tag = answer[0];
    if (tag === 98 /* b */) return answer.subarray(1);
    const text = decoder.decode(answer.subarray(1));
    if (tag === 118 /* v */) return JSON.parse(text);
    throw text;
  }

  function invoke(command, args) {
    let message;
    try {
      if (typeof command !== 'string') throw new TypeError('the command must be a string');
      if (args instanceof Uint8Array) {
        return invokeBytes(command, args).catch((e) => {
          throw typeof e === 'string' ? e : String(e && e.message ? e.message : e);
        });
      } else {
        message = { key: KEY, cmd: command, json: JSON.stringify(args === undefined ? {} : args) };
      }
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then(
      (answer) => {
        if (typeof answer === 'string') {
          const tag = answer.charCodeAt(0);
          if (tag === 118 /* v */) return JSON.parse(answer.slice(1));
          if (tag === 114 /* r */) return collect(answer.slice(1));
          throw answer.slice(1);
        }
        if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
        if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
        return answer;
      },
      (e) => {
        throw String(e && e.message ? e.message : e);
      });
  }

  const listeners = new Map();  // event name -> Map(listener id -> handler)
  Object.defineProperty(window, EVENT_FN, {
    value: (event, payload) => {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const [id, handler] of Array.from(forEvent)) {
        try {
          handler({ event, id, payload });
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    },
    enumerable: false, writable: false, configurable: false,
  });

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'the handler must be a function';
    const id = await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return async () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
      await invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  Object.defineProperty(window, 'quendra', {
    value: Object.freeze({ invoke, listen, emit }),
    enumerable: true, writable: false, configurable: false,
  });
})();
