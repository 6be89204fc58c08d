'use strict';
// The administration tool's vault: the calls the desktop application makes, and secrets that
// stay unreadable without the key.
const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { admin, tempDir, runAdmin, vaultEnv } = require('./support');

const KEY = 'global/INTERNAL_API_TOKEN';

test('an unknown secret exits non-zero with "no such secret" on standard error', (t) => {
  const env = vaultEnv(tempDir(t));
  const r = runAdmin(['vault', 'get', KEY, '--reveal'], env);
  assert.notStrictEqual(r.status, 0);
  assert.match(r.stderr.trim().split('\n').pop(), /no such secret/);
  assert.strictEqual(r.stdout, '');
});

test('set reads the value from standard input and get --reveal prints it as the first line', (t) => {
  const dir = tempDir(t);
  const env = vaultEnv(dir);
  const token = 'ab'.repeat(32);
  let r = runAdmin(['vault', 'set', KEY, '--stdin', '--backend=file'], env, token);
  assert.strictEqual(r.status, 0, r.stderr);
  r = runAdmin(['vault', 'set', 'global/DATABASE_URL', '--stdin', '--backend=file'], env, 'postgresql://u:p@h/db\n');
  assert.strictEqual(r.status, 0, r.stderr);
  r = runAdmin(['vault', 'get', KEY, '--reveal'], env);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout, `${token}\n`);
  r = runAdmin(['vault', 'get', 'global/DATABASE_URL', '--reveal'], env);
  assert.strictEqual(r.stdout, 'postgresql://u:p@h/db\n', 'one trailing line feed is not part of the value');
  r = runAdmin(['vault', 'get', KEY], env);
  assert.strictEqual(r.status, 0);
  assert.ok(!r.stdout.includes(token), 'without --reveal the value is not printed');
  for (const file of Object.values(env)) assert.strictEqual(fs.statSync(file).mode & 0o777, 0o600, file);
});

test('a secret at rest cannot be read without its key', (t) => {
  const dir = tempDir(t);
  const env = vaultEnv(dir);
  const secret = 'correct-horse-battery-staple';
  assert.strictEqual(runAdmin(['vault', 'set', KEY, '--stdin'], env, secret).status, 0);
  const blob = fs.readFileSync(env.VAULT_FILE);
  assert.ok(!blob.includes(secret) && !blob.includes('INTERNAL_API_TOKEN'), 'neither value nor name in the clear');

  fs.renameSync(env.VAULT_KEY_FILE, path.join(dir, 'moved.key'));
  let r = runAdmin(['vault', 'get', KEY, '--reveal'], env);
  assert.notStrictEqual(r.status, 0);
  assert.ok(!r.stdout.includes(secret));

  fs.writeFileSync(env.VAULT_KEY_FILE, `${'11'.repeat(32)}\n`, { mode: 0o600 });
  r = runAdmin(['vault', 'get', KEY, '--reveal'], env);
  assert.notStrictEqual(r.status, 0, 'another key does not open the store');
  assert.doesNotMatch(r.stderr, /no such secret/, 'a wrong key is not mistaken for an empty store');
  r = runAdmin(['vault', 'set', 'global/OTHER', '--stdin'], env, 'x');
  assert.notStrictEqual(r.status, 0, 'a store that cannot be opened is not overwritten');
  fs.renameSync(path.join(dir, 'moved.key'), env.VAULT_KEY_FILE);
  assert.strictEqual(runAdmin(['vault', 'get', KEY, '--reveal'], env).stdout, `${secret}\n`);
});

test('concurrent sets all land', async (t) => {
  const env = { ...process.env, ...vaultEnv(tempDir(t)) };
  const names = Array.from({ length: 6 }, (_, i) => `global/K${i}`);
  await Promise.all(names.map((name) => new Promise((resolve, reject) => {
    const p = childProcess.spawn(admin, ['vault', 'set', name, '--stdin'], { env, stdio: ['pipe', 'ignore', 'pipe'] });
    p.stdin.end(`value of ${name}`);
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${name}: exit ${code}`))));
  })));
  for (const name of names) {
    assert.strictEqual(runAdmin(['vault', 'get', name, '--reveal'], env).stdout, `value of ${name}\n`);
  }
});

test('values never come from the arguments', (t) => {
  const env = vaultEnv(tempDir(t));
  const r = runAdmin(['vault', 'set', KEY, 'value-in-argv'], env);
  assert.notStrictEqual(r.status, 0);
  assert.ok(!fs.existsSync(env.VAULT_FILE));
});
