'use strict';
// The stand-in dashboard: the endpoints the desktop application calls, the internal API
// token check, and the desktop login ticket.
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { runtime, tempDir, freePort, runAdmin, vaultEnv, request, startServer } = require('./support');

const TOKEN = crypto.randomBytes(32).toString('hex');
const PREFIX = JSON.parse(fs.readFileSync(path.join(runtime, 'apps', 'web', 'ticket.json'), 'utf8')).prefix;

function ticket(secs, token = TOKEN, prefix = PREFIX) {
  const mac = crypto.createHmac('sha256', token).update(`${prefix} ${secs}`).digest('hex');
  return `${secs}.${mac}`;
}
const now = () => Math.floor(Date.now() / 1000);

async function dashboard(t, { withToken = true } = {}) {
  const env = vaultEnv(tempDir(t));
  if (withToken) assert.strictEqual(runAdmin(['vault', 'set', 'global/INTERNAL_API_TOKEN', '--stdin'], env, TOKEN).status, 0);
  const port = await freePort();
  const server = await startServer(t, path.join(runtime, 'node', 'bin', 'node'),
    [path.join(runtime, 'apps', 'web', 'server.js')], { ...env, WEB_PORT: String(port), WEB_HOST: '127.0.0.1' }, port);
  return { port, server, auth: { 'X-Internal-Token': TOKEN } };
}

test('the ticket prefix is the 31-character label the application signs with', () => {
  assert.strictEqual(PREFIX.length, 31);
  const header = fs.readFileSync(path.join(__dirname, '..', 'desktop_ticket.hpp'), 'utf8');
  assert.ok(header.includes(`"${PREFIX}"`));
});

test('version answers anyone; the API needs the internal token', async (t) => {
  const { port, auth } = await dashboard(t);
  const v = await request(port, 'GET', '/api/version');
  assert.strictEqual(v.status, 200);
  assert.strictEqual(v.json.build, 800);
  for (const headers of [{}, { 'X-Internal-Token': 'f'.repeat(64) }, { 'X-Internal-Token': TOKEN.slice(1) }]) {
    assert.strictEqual((await request(port, 'GET', '/api/queue', { headers })).status, 401);
    assert.strictEqual((await request(port, 'POST', '/api/queue/pause', { headers, body: { action: 'pause' } })).status, 401);
    assert.strictEqual((await request(port, 'PUT', '/api/settings', { headers, body: { key: 'ui_language', value: 'de' } })).status, 401);
  }
  assert.deepStrictEqual((await request(port, 'GET', '/api/queue', { headers: auth })).json, { active: 0, paused: false });
});

test('the queue pauses and resumes; settings keep the interface language', async (t) => {
  const { port, auth, server } = await dashboard(t);
  let r = await request(port, 'POST', '/api/queue/pause', { headers: auth, body: { action: 'pause' } });
  assert.strictEqual(r.status, 200);
  assert.strictEqual((await request(port, 'GET', '/api/queue', { headers: auth })).json.paused, true);
  r = await request(port, 'POST', '/api/queue/pause', { headers: auth, body: { action: 'resume' } });
  assert.strictEqual((await request(port, 'GET', '/api/queue', { headers: auth })).json.paused, false);
  assert.strictEqual((await request(port, 'POST', '/api/queue/pause', { headers: auth, body: { action: 'stop' } })).status, 400);
  assert.strictEqual((await request(port, 'POST', '/api/queue/pause', { headers: auth, body: 'not json' })).status, 400);

  assert.deepStrictEqual((await request(port, 'GET', '/api/settings', { headers: auth })).json, { ui_language: 'en' });
  r = await request(port, 'PUT', '/api/settings', { headers: auth, body: { key: 'ui_language', value: 'pt-BR' } });
  assert.strictEqual(r.status, 200);
  assert.strictEqual((await request(port, 'GET', '/api/settings', { headers: auth })).json.ui_language, 'pt-BR');
  // The tray's "automatic" choice sends the empty code.
  r = await request(port, 'PUT', '/api/settings', { headers: auth, body: { key: 'ui_language', value: '' } });
  assert.strictEqual(r.status, 200);
  assert.strictEqual((await request(port, 'GET', '/api/settings', { headers: auth })).json.ui_language, '');
  for (const body of [{ key: 'theme', value: 'dark' }, { key: 'ui_language', value: '<script>' }, { key: 'ui_language' }]) {
    assert.strictEqual((await request(port, 'PUT', '/api/settings', { headers: auth, body })).status, 400);
  }
  assert.match(server.output(), /\[web\] queue paused/);
});

test('a fresh ticket signed with the token logs in once and shows the next page', async (t) => {
  const { port } = await dashboard(t);
  const good = ticket(now());
  const r = await request(port, 'GET', `/api/auth/desktop?ticket=${good}&next=%2F`);
  assert.strictEqual(r.status, 302);
  assert.strictEqual(r.headers.location, '/');
  const cookie = r.headers['set-cookie'][0].split(';')[0];
  assert.match(r.headers['set-cookie'][0], /HttpOnly; SameSite=Strict/);
  const page = await request(port, 'GET', '/', { headers: { Cookie: cookie } });
  assert.strictEqual(page.status, 200);
  assert.match(page.text, /Task queue/);
  assert.strictEqual((await request(port, 'GET', '/api/queue', { headers: { Cookie: cookie } })).status, 200);

  assert.strictEqual((await request(port, 'GET', `/api/auth/desktop?ticket=${good}&next=%2F`)).status, 401, 'a ticket works once');
  const gate = await request(port, 'GET', '/');
  assert.match(gate.text, /Sign in/, 'without a session the login gate shows');
});

test('tickets that must not log in', async (t) => {
  const { port } = await dashboard(t);
  const bad = [
    ['stale', ticket(now() - 600)],
    ['from the future', ticket(now() + 600)],
    ['other key', ticket(now(), 'a'.repeat(64))],
    ['other purpose', ticket(now(), TOKEN, 'brindlemoorix-something-else-v1')],
    ['upper-case hex', ticket(now()).toUpperCase()],
    ['no seconds', ticket(now()).split('.')[1]],
    ['empty', ''],
  ];
  for (const [name, value] of bad) {
    const r = await request(port, 'GET', `/api/auth/desktop?ticket=${encodeURIComponent(value)}&next=%2F`);
    assert.strictEqual(r.status, 401, name);
    assert.strictEqual(r.headers['set-cookie'], undefined, name);
  }
});

test('next stays on the dashboard', async (t) => {
  const { port } = await dashboard(t);
  const cases = [['%2Fsettings%3Ftab%3D2', '/settings?tab=2'], ['%2F%2Fevil.example%2F', '/'],
    ['https%3A%2F%2Fevil.example%2F', '/'], ['%2F%5Cevil.example', '/'], ['', '/']];
  let secs = now() - cases.length;
  for (const [next, want] of cases) {
    const r = await request(port, 'GET', `/api/auth/desktop?ticket=${ticket(secs++)}&next=${next}`);
    assert.strictEqual(r.status, 302, next);
    assert.strictEqual(r.headers.location, want, next);
  }
});

test('without any token in the store nothing passes for it', async (t) => {
  const { port } = await dashboard(t, { withToken: false });
  assert.strictEqual((await request(port, 'GET', '/api/queue', { headers: { 'X-Internal-Token': '' } })).status, 401);
  assert.strictEqual((await request(port, 'GET', `/api/auth/desktop?ticket=${ticket(now(), '')}&next=%2F`)).status, 401);
});

test('the page reports what the bridge answered', async (t) => {
  const { port, auth } = await dashboard(t);
  assert.strictEqual((await request(port, 'GET', '/api/desktop/bridge-report', { headers: auth })).status, 404);
  const report = { origin: `http://127.0.0.1:${port}`, bridge: true, answers: { app_version: { ok: true, value: '2.0.263' } } };
  assert.strictEqual((await request(port, 'POST', '/api/desktop/bridge-report', { body: report })).status, 401);
  assert.strictEqual((await request(port, 'POST', '/api/desktop/bridge-report', { headers: auth, body: report })).status, 200);
  const got = await request(port, 'GET', '/api/desktop/bridge-report', { headers: auth });
  assert.deepStrictEqual(got.json.report, report);
});

test('SIGTERM ends the dashboard with code 0', async (t) => {
  const { server } = await dashboard(t);
  server.child.kill('SIGTERM');
  assert.deepStrictEqual(await server.exited, { code: 0, signal: null });
});

// The page's script in a small stand-in of the window: its own elements, fetch against the
// dashboard (with the token, as the window's session cookie would be), and a bridge global
// shaped like the application's, answering from `answers` (a function value throws).
function runPage(port, auth, answers) {
  const vm = require('node:vm');
  const elements = {};
  const element = (id) => (elements[id] ??= { id, textContent: '', hidden: id === 'dictation', checked: false,
    value: '', listeners: {}, addEventListener(type, fn) { this.listeners[type] = fn; } });
  const asked = [];
  const bridge = {
    core: {
      invoke: async (command) => {
        asked.push(command);
        const answer = answers[command];
        if (typeof answer === 'function') throw answer();
        return answer;
      },
    },
    event: { listen: async () => () => {} },
  };
  const context = {
    document: { getElementById: element },
    window: { __DESKTOP__: bridge },
    location: { origin: `http://127.0.0.1:${port}` },
    fetch: (url, opts = {}) => fetch(`http://127.0.0.1:${port}${url}`, { ...opts, headers: { ...opts.headers, ...auth } }),
    setInterval: () => 0,
    JSON, Promise, String, Boolean, Error,
  };
  vm.runInNewContext(fs.readFileSync(path.join(runtime, 'apps', 'web', 'public', 'app.js'), 'utf8'), context);
  return { elements, asked };
}

async function nextReport(port, auth, after) {
  for (let i = 0; i < 100; i++) {
    const got = await request(port, 'GET', '/api/desktop/bridge-report', { headers: auth });
    if (got.status === 200 && got.json.received_at !== after) return got.json;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the page reported nothing');
}

test('the page asks the bridge and reports its answers', async (t) => {
  const { port, auth } = await dashboard(t);
  const origin = `http://127.0.0.1:${port}`;
  const off = runPage(port, auth, {
    app_version: '2.0.263',
    dictation_status: () => 'disabled: on-device dictation is off',
    shell_status: { state: 'running' },
  });
  const first = await nextReport(port, auth);
  assert.deepStrictEqual(first.report, {
    origin,
    bridge: true,
    answers: {
      app_version: { ok: true, value: '2.0.263' },
      dictation_status: { ok: false, error: 'disabled: on-device dictation is off' },
      shell_status: { ok: true, value: { state: 'running' } },
    },
  });
  assert.deepStrictEqual(off.asked, ['app_version', 'dictation_status', 'shell_status']);
  assert.strictEqual(off.elements.desktop.textContent, 'Desktop app 2.0.263');
  assert.strictEqual(off.elements.active.textContent, '0');

  const on = runPage(port, auth, { app_version: '2.0.263', dictation_status: { state: 'idle' } });
  const second = await nextReport(port, auth, first.received_at);
  assert.deepStrictEqual(second.report.answers.dictation_status, { ok: true, value: { state: 'idle' } });
  assert.deepStrictEqual(on.asked, ['app_version', 'dictation_status', 'shell_status'],
    'dictation is the panel\'s: the page itself starts nothing');

  // The pause switch reaches the queue.
  on.elements.paused.checked = true;
  await on.elements.paused.listeners.change({ target: on.elements.paused });
  assert.strictEqual((await request(port, 'GET', '/api/queue', { headers: auth })).json.paused, true);
});

// The dictation panel's script against a small stand-in of the document and of the bridge
// (answering from `answers`; a function value throws). Resolves once its first status is shown.
async function runPanel(answers) {
  const vm = require('node:vm');
  const node = (tag) => ({
    tag, children: [], dataset: {}, listeners: {}, hidden: false, disabled: false, value: '', textContent: '',
    append(...more) { this.children.push(...more); },
    replaceChildren(...more) { this.children = more; },
    querySelector() { return null; },
    addEventListener(type, fn) { this.listeners[type] = fn; },
  });
  const panel = node('section');
  panel.hidden = true;
  const byId = {};
  const asked = [];
  const listeners = {};
  const bridge = {
    core: {
      invoke: async (command, args) => {
        asked.push(args === undefined ? [command] : [command, args]);
        const answer = answers[command];
        if (typeof answer === 'function') throw answer();
        return answer;
      },
    },
    event: { listen: async (name, fn) => { listeners[name] = fn; return () => {}; } },
  };
  const window = { __DESKTOP__: bridge };
  const document = {
    getElementById: (id) => (id === 'dictation-panel' ? panel : byId[id]),
    createElement: (tag) => {
      const created = node(tag);
      return new Proxy(created, { set(target, key, value) { target[key] = value; if (key === 'id') byId[value] = target; return true; } });
    },
  };
  vm.runInNewContext(fs.readFileSync(path.join(runtime, 'apps', 'web', 'public', 'dictation.js'), 'utf8'),
    { window, document, CSS: { escape: String }, Object, Promise, String, Boolean, Error });
  for (let i = 0; i < 50 && asked.length === 0; i++) await new Promise((r) => setImmediate(r));
  await new Promise((r) => setImmediate(r));
  return { panel, byId, asked, listeners, window };
}

test('the dictation panel shows only where the bridge answers its status, and drives the commands', async () => {
  const refused = await runPanel({ dictation_status: () => 'disabled: on-device dictation is off' });
  assert.strictEqual(refused.panel.hidden, true, 'no panel when the status is refused');

  const status = {
    state: 'idle', model: 'base', language: null, device_language: 'auto',
    languages: [{ code: 'auto', label: 'Automatic' }, { code: 'de', label: 'Deutsch' }],
    models: [{ id: 'base', label: 'Base (multilingual)', size_mb: 141, installed: true }],
  };
  const shown = await runPanel({ dictation_status: status, dictation_start: null });
  assert.strictEqual(shown.panel.hidden, false);
  assert.strictEqual(shown.byId['dp-state'].textContent, 'idle · base · detected language');
  assert.deepStrictEqual(shown.byId['dp-model'].children.map((o) => o.textContent), ['Base (multilingual) (141 MB, installed)']);
  assert.deepStrictEqual(Object.keys(shown.listeners).sort(), ['dictation://ended', 'dictation://error',
    'dictation://final', 'dictation://model-progress', 'dictation://partial', 'dictation://ready']);

  await shown.byId['dp-start'].listeners.click();
  assert.deepStrictEqual(shown.asked.filter(([name]) => name !== 'dictation_status'), [['dictation_start']],
    'a start of its own, without a language: the saved one comes first');
  shown.listeners['dictation://final']({ payload: { text: 'hello' } });
  assert.deepStrictEqual(JSON.parse(JSON.stringify(shown.window.dictationEvents)), [{ event: 'dictation://final', payload: { text: 'hello' } }]);
});

test('outside the desktop window the page reports that there is no bridge', async (t) => {
  const { port, auth } = await dashboard(t);
  const vm = require('node:vm');
  const element = () => ({ addEventListener() {}, textContent: '' });
  vm.runInNewContext(fs.readFileSync(path.join(runtime, 'apps', 'web', 'public', 'app.js'), 'utf8'), {
    document: { getElementById: element }, window: {}, location: { origin: 'http://127.0.0.1' },
    fetch: (url, opts = {}) => fetch(`http://127.0.0.1:${port}${url}`, { ...opts, headers: { ...opts.headers, ...auth } }),
    setInterval: () => 0, JSON, Promise, String, Boolean, Error,
  });
  const got = await nextReport(port, auth);
  assert.deepStrictEqual(got.report, { origin: 'http://127.0.0.1', bridge: false, answers: {} });
});
