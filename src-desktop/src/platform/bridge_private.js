// The private half of the bridge, installed in the isolated world "desktop-bridge" at document
// start: it records the page's origin itself, signs each call with the secret the application
// hands this page load, and posts it to the script-message handler `desktopBridge`.
(function () {
  const origin = location.origin;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.desktopBridge;
  let secret = null;
  const waiting = [];
  function answer(id, text) {
    let m;
    try { m = JSON.parse(text); } catch (_) { m = { ok: false, error: 'bad answer from the application' }; }
    m.id = id;
    document.dispatchEvent(new CustomEvent("__desktop_bridge_reply", { detail: JSON.stringify(m) }));
  }
  function send(call) {
    if (!handler) { answer(call.id, JSON.stringify({ ok: false, error: 'the bridge is not available' })); return; }
    if (location.origin !== origin) { answer(call.id, JSON.stringify({ ok: false, error: 'the page changed its origin' })); return; }
    const message = JSON.stringify({ secret: secret, url: location.href, cmd: call.cmd, args: call.args });
    handler.postMessage(message).then(function (text) { answer(call.id, String(text)); },
      function (err) { answer(call.id, JSON.stringify({ ok: false, error: String(err && err.message || err) })); });
  }
  document.addEventListener("__desktop_bridge_call", function (e) {
    let call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    if (typeof call !== 'object' || call === null || typeof call.id !== 'number' || typeof call.cmd !== 'string') return;
    if (secret === null) waiting.push(call); else send(call);
  });
  // Only the application evaluates scripts in this world; a page restored from the back-forward
  // cache is handed a new secret on top of its old one.
  globalThis.__desktopBridgeSecret = function (s) {
    const renewed = secret !== null && secret !== s;
    secret = s;
    // The application forgot what the restored page listens to; the page's half tells it again.
    if (renewed) document.dispatchEvent(new CustomEvent("__desktop_bridge_resubscribe"));
    while (waiting.length) send(waiting.shift());
  };
  globalThis.__desktopBridgeDeliver = function (text) {
    document.dispatchEvent(new CustomEvent("__desktop_bridge_event", { detail: text }));
  };
  if (typeof globalThis.__desktopBridgePendingSecret === 'string') {
    globalThis.__desktopBridgeSecret(globalThis.__desktopBridgePendingSecret);
    delete globalThis.__desktopBridgePendingSecret;
  }
})();
