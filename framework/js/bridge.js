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

  // Bytes cross the channel as a string with one code point (0-255) per byte.
  function toBinaryString(bytes) {
    const chunks = [];
    for (let i = 0; i < bytes.length; i += 0x8000) {
      chunks.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return chunks.join('');
  }
  function fromBinaryString(text) {
    const bytes = new Uint8Array(text.length - 1);
    for (let i = 1; i < text.length; i++) bytes[i - 1] = text.charCodeAt(i);
    return bytes;
  }

  function invoke(command, args) {
    let message;
    try {
      if (typeof command !== 'string') throw new TypeError('the command must be a string');
      if (args instanceof Uint8Array) {
        message = { key: KEY, cmd: command, bin: toBinaryString(args) };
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
          if (tag === 98 /* b */) return fromBinaryString(answer);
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
