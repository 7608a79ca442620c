// The script the host injects at the start of every page of the application:
// it gives the page `invoke(cmd, args)` (a Promise of the answer) and
// `listen(event, handler)` (a Promise of a function that stops listening),
// both under `window.__QUORIN__`. A request travels as {cmd, args}, `args`
// being the JSON text of the arguments; the answer comes back as the JSON
// text {"ok": bool, "value": …}.
#pragma once

namespace quorin::shell::gtk {

inline constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__QUORIN__) return;
  const channel = window.webkit.messageHandlers.quorin;
  const handlers = new Map();
  let nextHandler = 1;
  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage({ cmd: String(cmd), args: text }).then(function (reply) {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }
  function listen(event, handler) {
    const id = nextHandler++;
    handlers.set(id, { event: event, handler: handler });
    return invoke("plugin:event|listen", { event: event, handler: id }).then(
      function () {
        return function unlisten() {
          handlers.delete(id);
          return invoke("plugin:event|unlisten", { event: event, eventId: id });
        };
      },
      function (e) {
        handlers.delete(id);
        throw e;
      });
  }
  function dispatch(event, payload) {
    handlers.forEach(function (h, id) {
      if (h.event !== event) return;
      try {
        h.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }
  Object.defineProperty(window, "__QUORIN__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __dispatch: dispatch }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace quorin::shell::gtk
