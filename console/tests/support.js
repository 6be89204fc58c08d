'use strict';
// Helpers for the stand-in console's tests: temporary folders, free ports, the runtime's
// programs, HTTP requests, and a real PostgreSQL cluster of our own.
const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const runtime = process.env.BM_CONSOLE_RUNTIME;
assert.ok(runtime && fs.existsSync(path.join(runtime, 'bin')), 'BM_CONSOLE_RUNTIME names the assembled runtime');
const admin = path.join(runtime, 'bin', 'brindlemoorix-admin');

// `owner` is a test's context, or a function that registers a clean-up (node:test's after).
function cleanup(owner, fn) {
  if (typeof owner === 'function') owner(fn);
  else owner.after(fn);
}

function tempDir(owner) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bm-console-'));
  cleanup(owner, () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function runAdmin(args, env, input) {
  return childProcess.spawnSync(admin, args, { env: { ...process.env, ...env }, input, encoding: 'utf8' });
}

function vaultEnv(dir) {
  return { VAULT_FILE: path.join(dir, 'vault.json.enc'), VAULT_KEY_FILE: path.join(dir, 'vault.key') };
}

function request(port, method, urlPath, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port, method, path: urlPath,
      headers: { ...headers, ...(data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {}) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch (_) { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('timed out')));
    if (data) req.write(data);
    req.end();
  });
}

// Starts a program and waits until its port accepts connections.
async function startServer(t, program, args, env, port) {
  const child = childProcess.spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); });
  for (let i = 0; i < 100; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) return { child, exited, output: () => output };
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${program} did not listen on ${port}: ${output}`);
}

function pgBin() {
  const versions = fs.readdirSync('/usr/lib/postgresql').sort((a, b) => Number(b) - Number(a));
  return path.join('/usr/lib/postgresql', versions[0], 'bin');
}

// A cluster of our own on a free port, with a password user; newDatabase() gives each test a
// database of its own.
async function startCluster(owner, dir) {
  assert.notStrictEqual(process.getuid(), 0, 'PostgreSQL refuses root: run as an unprivileged user');
  const bin = pgBin();
  const data = path.join(dir, 'pgdata');
  const password = 'pw-' + Math.random().toString(16).slice(2);
  fs.writeFileSync(path.join(dir, 'pw'), `${password}\n`, { mode: 0o600 });
  const init = childProcess.spawnSync(path.join(bin, 'initdb'),
    ['-D', data, '-U', 'console', '--auth=scram-sha-256', '--no-locale', '-E', 'UTF8', '--no-sync',
      `--pwfile=${path.join(dir, 'pw')}`],
    { encoding: 'utf8' });
  assert.strictEqual(init.status, 0, init.stderr);
  const port = await freePort();
  fs.appendFileSync(path.join(data, 'postgresql.conf'),
    `\nlisten_addresses = '127.0.0.1'\nport = ${port}\nunix_socket_directories = ''\nfsync = off\n`);
  const server = childProcess.spawn(path.join(bin, 'postgres'), ['-D', data], { stdio: 'ignore' });
  cleanup(owner, () => new Promise((resolve) => {
    if (server.exitCode !== null) return resolve();
    server.on('exit', resolve);
    server.kill('SIGINT');
  }));
  const psql = (db, sql) => childProcess.spawnSync(path.join(bin, 'psql'),
    ['-h', '127.0.0.1', '-p', String(port), '-U', 'console', '-d', db, '-qAt', '-v', 'ON_ERROR_STOP=1', '-c', sql],
    { env: { ...process.env, PGPASSWORD: password }, encoding: 'utf8' });
  for (let i = 0; i < 100; i++) {
    if (psql('postgres', 'SELECT 1').stdout.trim() === '1') break;
    await new Promise((r) => setTimeout(r, 100));
  }
  let count = 0;
  const newDatabase = () => {
    const name = `db${++count}`;
    assert.strictEqual(psql('postgres', `CREATE DATABASE ${name}`).status, 0);
    return { name, url: `postgresql://console:${password}@127.0.0.1:${port}/${name}`, psql: (sql) => psql(name, sql) };
  };
  return { port, password, bin, newDatabase };
}

module.exports = { runtime, admin, tempDir, freePort, runAdmin, vaultEnv, request, startServer, startCluster };
