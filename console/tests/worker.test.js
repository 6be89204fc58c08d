'use strict';
// The stand-in worker: health, stepping down, the update status, its name in the process table.
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { runtime, tempDir, freePort, runAdmin, vaultEnv, request, startServer } = require('./support');

const TOKEN = 'c0ffee'.repeat(10) + 'beef';
const worker = path.join(runtime, 'bin', 'brindlemoorix-worker');

async function start(t, extra = {}) {
  const env = vaultEnv(tempDir(t));
  assert.strictEqual(runAdmin(['vault', 'set', 'global/INTERNAL_API_TOKEN', '--stdin'], env, TOKEN).status, 0);
  const port = await freePort();
  const server = await startServer(t, worker, [], { ...env, WORKER_PORT: String(port), WORKER_HOST: '127.0.0.1', ...extra }, port);
  return { port, server, auth: { 'X-Internal-Token': TOKEN } };
}

test('health answers anyone and the process is named as the worker', async (t) => {
  const { port, server } = await start(t);
  const r = await request(port, 'GET', '/health');
  assert.strictEqual(r.status, 200);
  assert.strictEqual(r.json.status, 'ok');
  assert.strictEqual(path.basename(fs.readlinkSync(`/proc/${server.child.pid}/exe`)), 'brindlemoorix-worker');
  assert.strictEqual((await request(port, 'GET', '/nothing')).status, 404);
});

test('the update status needs the token and announces a newer build only when there is one', async (t) => {
  let { port, auth } = await start(t);
  assert.strictEqual((await request(port, 'GET', '/internal/update/status')).status, 401);
  assert.strictEqual((await request(port, 'GET', '/internal/update/status', { headers: { 'X-Internal-Token': TOKEN + 'x' } })).status, 401);
  let s = (await request(port, 'GET', '/internal/update/status', { headers: auth })).json;
  assert.strictEqual(s.enabled, true);
  assert.strictEqual(s.available, false);
  assert.strictEqual(s.install.unix.length, 53);

  ({ port, auth } = await start(t, { BRINDLEMOORIX_STANDIN_LATEST_BUILD: '812', BRINDLEMOORIX_STANDIN_LATEST_TAG: 'rc2' }));
  s = (await request(port, 'GET', '/internal/update/status', { headers: auth })).json;
  assert.strictEqual(s.available, true);
  assert.deepStrictEqual(s.latest, { build: 812, ci_tag: 'rc2' });
  assert.strictEqual(s.dismissed_build, 0);
});

test('a release with the token steps the worker down; without it nothing happens', async (t) => {
  const { port, auth, server } = await start(t);
  assert.strictEqual((await request(port, 'POST', '/internal/elevation/release')).status, 401);
  assert.strictEqual((await request(port, 'GET', '/health')).status, 200, 'still running');
  const r = await request(port, 'POST', '/internal/elevation/release', { headers: auth });
  assert.strictEqual(r.status, 200);
  assert.deepStrictEqual(await server.exited, { code: 0, signal: null });
  assert.match(server.output(), /released: stepping down/);
});

test('SIGTERM ends the worker with code 0; a request that never completes does not block it', async (t) => {
  const { port, server } = await start(t);
  const net = require('node:net');
  const idle = net.connect(port, '127.0.0.1');
  let idleEnded = false;
  idle.on('error', () => {});
  idle.on('close', () => { idleEnded = true; });
  await new Promise((r) => idle.on('connect', r));
  assert.strictEqual((await request(port, 'GET', '/health')).status, 200);
  // A worker serving one connection at a time would answer only after giving up on the idle one.
  assert.strictEqual(idleEnded, false, 'health was answered while the idle connection was still open');
  idle.destroy();
  server.child.kill('SIGTERM');
  assert.deepStrictEqual(await server.exited, { code: 0, signal: null });
});
