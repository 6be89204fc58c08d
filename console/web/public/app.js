'use strict';
// The dashboard page: the task queue with its pause switch, and, inside the desktop window, the
// application's commands through its script bridge. What the bridge answered is reported back to
// the dashboard (POST /api/desktop/bridge-report) so that tests can see the page reached it.
// Dictation has its panel of its own (dictation.js).

const $ = (id) => document.getElementById(id);

async function call(method, url, body) {
  const r = await fetch(url, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`${url} answered ${r.status}`);
  return r.json();
}

async function showQueue() {
  try {
    const q = await call('GET', '/api/queue');
    $('active').textContent = String(q.active);
    $('paused').checked = Boolean(q.paused);
    $('queue-error').hidden = true;
  } catch (e) {
    $('queue-error').textContent = e.message;
    $('queue-error').hidden = false;
  }
}

$('paused').addEventListener('change', async (event) => {
  try {
    await call('POST', '/api/queue/pause', { action: event.target.checked ? 'pause' : 'resume' });
  } finally {
    showQueue();
  }
});

async function answerOf(bridge, command, args) {
  try {
    return { ok: true, value: await bridge.core.invoke(command, args) };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}

async function reportBridge() {
  const bridge = window.__DESKTOP__;
  const report = { origin: location.origin, bridge: false, answers: {} };
  if (bridge && bridge.core && typeof bridge.core.invoke === 'function') {
    report.bridge = true;
    report.answers.app_version = await answerOf(bridge, 'app_version');
    report.answers.dictation_status = await answerOf(bridge, 'dictation_status');
    report.answers.shell_status = await answerOf(bridge, 'shell_status');
    const v = report.answers.app_version;
    $('desktop').textContent = v.ok ? `Desktop app ${v.value}` : `Desktop app: ${v.error}`;
  }
  try {
    await call('POST', '/api/desktop/bridge-report', report);
  } catch (_) { /* the report is only for tests */ }
}

call('GET', '/api/version').then((v) => { $('version').textContent = `${v.version} (build ${v.build})`; }, () => {});
showQueue();
setInterval(showQueue, 5000);
reportBridge();
