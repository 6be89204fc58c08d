// The page's half of the bridge, installed in the page's own world at document start: the one
// global `window.__DESKTOP__` (see platform/bridge.hpp). Calls and events travel as DOM events
// carrying JSON text to and from the private half (bridge_private.js); a page can dispatch them
// itself, but only to its own half and to the private half, which signs nothing without the
// secret and records the URL on its own.
(function () {
  if (window.__DESKTOP__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  document.addEventListener("__desktop_bridge_reply", function (e) {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  document.addEventListener("__desktop_bridge_event", function (e) {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const set = listeners.get(m.event);
    if (!set) return;
    for (const cb of Array.from(set)) {
      try { cb({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });
  document.addEventListener("__desktop_bridge_resubscribe", function () {
    for (const event of listeners.keys()) invoke("event.listen", { event: event }).catch(function () {});
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      let detail;
      try {
        detail = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (err) {
        pending.delete(id);
        reject(String(err));
        return;
      }
      document.dispatchEvent(new CustomEvent("__desktop_bridge_call", { detail: detail }));
    });
  }
  function unlisten(event) {
    listeners.delete(event);
    return invoke("event.unlisten", { event: event });
  }
  function listen(event, cb) {
    event = String(event);
    let set = listeners.get(event);
    const first = !set;
    if (!set) { set = new Set(); listeners.set(event, set); }
    set.add(cb);
    const off = function () {
      const s = listeners.get(event);
      if (!s) return;
      s.delete(cb);
      if (s.size === 0) { listeners.delete(event); invoke("event.unlisten", { event: event }).catch(function () {}); }
    };
    const subscribed = first ? invoke("event.listen", { event: event }) : Promise.resolve(null);
    return subscribed.then(function () { return off; }, function (err) {
      const s = listeners.get(event);
      if (s) { s.delete(cb); if (s.size === 0) listeners.delete(event); }
      throw err;
    });
  }
  function emit(event, payload) {
    return invoke("event.emit", { event: String(event), payload: payload === undefined ? null : payload });
  }
  Object.defineProperty(window, "__DESKTOP__", {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit }),
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();
