#pragma once
// The page side of the bridge, injected by the shell into the top frame of every page before the
// page's own scripts. It defines window.kivo (see platform/shell.h) and the receiver the shell
// evaluates answers and events into. Messages to the shell are JSON texts:
//   {id, kind: "invoke"|"listen"|"unlisten"|"emit"|"version"|"open_url"|"start_dragging", origin,
//   cmd?, args?, name?, payload?, url?}
// Answers come back as __kivoBridge.settle(id, ok, value); events as __kivoBridge.event(name,
// payload).

#include <string_view>

namespace kivo::platform {

inline constexpr std::string_view kBridgeTokenPlaceholder = "KIVO_BRIDGE_TOKEN";

inline constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.kivo) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kivo;
  const token = 'KIVO_BRIDGE_TOKEN';
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function send(message) {
    message.origin = location.origin;
    message.token = token;
    channel.postMessage(JSON.stringify(message));
  }
  function call(kind, fields) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        send(Object.assign({ id, kind }, fields));
      } catch (error) {
        pending.delete(id);
        reject(String(error && error.message ? error.message : error));
      }
    });
  }

  Object.defineProperty(window, '__kivoBridge', {
    value: Object.freeze({
      settle(id, ok, value) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(value);
        else call.reject(value);
      },
      event(name, payload) {
        const handlers = listeners.get(name);
        if (!handlers) return;
        for (const [id, handler] of Array.from(handlers)) {
          try {
            handler({ event: name, id, payload });
          } catch (error) {
            console.error(error);
          }
        }
      },
    }),
  });

  const kivo = {
    invoke(command, args) {
      return call('invoke', { cmd: String(command), args: args === undefined ? {} : args });
    },
    event: Object.freeze({
      async listen(name, handler) {
        name = String(name);
        await call('listen', { name });
        const id = nextListener++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        return () => {
          const handlers = listeners.get(name);
          if (!handlers || !handlers.delete(id) || handlers.size) return;
          listeners.delete(name);
          call('unlisten', { name }).catch(() => {});
        };
      },
      emit(name, payload) {
        return call('emit', { name: String(name), payload: payload === undefined ? null : payload });
      },
    }),
    app: Object.freeze({
      getVersion() {
        return call('version', {});
      },
    }),
    opener: Object.freeze({
      openUrl(url) {
        return call('open_url', { url: String(url) });
      },
    }),
    window: Object.freeze({
      // Moves the calling window with the pointer, as a press on a title bar would.
      startDragging() {
        return call('start_dragging', {});
      },
    }),
  };
  Object.defineProperty(window, 'kivo', { value: Object.freeze(kivo), enumerable: true });
})();
)JS";

}  // namespace kivo::platform
