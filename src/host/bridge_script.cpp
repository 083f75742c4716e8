/*
 * Builds the JavaScript that gives a page its connection to the host, as a fixed text with the
 * frame key set into it. In the page, invoke posts a command and unpacks the reply, listen
 * registers with the host and keeps the handler under the returned id, and __emit passes an event
 * to the matching handlers.
 */
#include "host/bridge_script.hpp"

namespace host {

std::string bridge_script(std::string_view frame_key) {
  // Returns early if the object already exists, so a second run in the same document keeps the
  // registered listeners.
  static constexpr std::string_view head = R"js((() => {
  "use strict";
  if (window.__QUILLORY_HOST__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ipc;
  if (!channel) return;
  // Taken before any of the page's own scripts run.
  const key = )js";
  // An own "err" property marks failure, so even a null error rejects. __emit walks a copy of the
  // listeners, so a handler may unlisten while it runs, and rethrows a handler's error from a
  // timer so that the remaining handlers still get the event.
  static constexpr std::string_view body = R"js(;
  const stringify = JSON.stringify;
  const send = channel.postMessage.bind(channel);
  const post = (message) => send(stringify({ key, ...message }));
  const listeners = new Map();

  function invoke(cmd, args) {
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = { cmd: String(cmd), bytes: Array.from(view) };
    } else {
      message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
    }
    return post(message).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
      return reply.ok;
    });
  }

  async function listen(event, handler) {
    const id = await invoke("plugin:event|listen", { event });
    listeners.set(id, { event, handler });
    return () => {
      if (!listeners.delete(id)) return Promise.resolve();
      return invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => undefined);
    };
  }

  function ready() {
    return post({ ready: true }).then(() => undefined);
  }

  function emit(event, payload) {
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  Object.defineProperty(window, "__QUILLORY_HOST__", {
    value: Object.freeze({ invoke, listen, ready, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";
  // The key goes in as a quoted literal without escaping; a quote or backslash in it would break
  // the script.
  std::string script(head);
  script += '"';
  script += frame_key;  // letters, digits and '-' only
  script += '"';
  script += body;
  return script;
}

}  // namespace host
