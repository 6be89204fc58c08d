'use strict';
// migrate against a real PostgreSQL: its exit codes 0, 3 and 4, its failures, concurrent runs,
// and the password reaching psql through the environment only.
const assert = require('node:assert');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { admin, tempDir, runAdmin, startCluster, freePort } = require('./support');

// One server for the whole file; each test migrates a database of its own.
let cluster;
const cleanups = [];
const later = (fn) => cleanups.unshift(fn);
test.before(async () => { cluster = await startCluster(later, tempDir(later)); });
test.after(async () => { for (const fn of cleanups) await fn(); });

test('applies the schema, then has nothing to do, then refuses a newer database', async (t) => {
  const db = cluster.newDatabase();
  let r = runAdmin(['migrate'], { DATABASE_URL: db.url });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
  assert.strictEqual(r.stdout, 'applied schema versions 1, 2, 3\n');
  assert.strictEqual(db.psql('SELECT string_agg(version::text, \',\' ORDER BY version) FROM schema_version').stdout.trim(), '1,2,3');
  assert.strictEqual(db.psql("SELECT value FROM settings WHERE key = 'ui_language'").stdout.trim(), 'en');
  assert.strictEqual(db.psql("SELECT extname FROM pg_extension WHERE extname = 'vector'").stdout.trim(), 'vector');

  r = runAdmin(['migrate'], { DATABASE_URL: db.url });
  assert.strictEqual(r.status, 3, r.stdout);
  assert.strictEqual(r.stdout, 'the database schema is up to date (version 3)\n');

  assert.strictEqual(db.psql("INSERT INTO schema_version (version, name) VALUES (7, 'future')").status, 0);
  r = runAdmin(['migrate'], { DATABASE_URL: db.url });
  assert.strictEqual(r.status, 4, r.stdout);
  assert.strictEqual(r.stdout, "the database holds schema version 7, newer than this console's 3\n");
  assert.strictEqual(db.psql('SELECT count(*) FROM schema_version').stdout.trim(), '4', 'nothing changed');
});

test('a half-applied database gets only what it lacks', async (t) => {
  const db = cluster.newDatabase();
  assert.strictEqual(db.psql("CREATE TABLE schema_version (version integer PRIMARY KEY, name text NOT NULL, applied_at timestamptz NOT NULL DEFAULT now()); CREATE TABLE settings (key text PRIMARY KEY, value text NOT NULL); INSERT INTO schema_version (version, name) VALUES (1, '001-init')").status, 0);
  const r = runAdmin(['migrate'], { DATABASE_URL: db.url });
  assert.strictEqual(r.status, 0, r.stdout);
  assert.strictEqual(r.stdout, 'applied schema versions 2, 3\n');
});

test('two migrations at once: one applies, the other finds nothing to do', async (t) => {
  const db = cluster.newDatabase();
  const env = { ...process.env, DATABASE_URL: db.url };
  const run = () => new Promise((resolve) => {
    childProcess.execFile(admin, ['migrate'], { env }, (err) => resolve(err ? err.code : 0));
  });
  const codes = (await Promise.all([run(), run()])).sort();
  assert.deepStrictEqual(codes, [0, 3]);
});

test('failures exit 1 with the reason on standard output', async (t) => {
  const port = await freePort();
  const cases = [
    [{}, /^DATABASE_URL is not set\n$/],
    [{ DATABASE_URL: 'mysql://u:p@h/db' }, /^DATABASE_URL is not a postgresql:\/\/ address/],
    [{ DATABASE_URL: `postgresql://u:secret-pw@127.0.0.1:${port}/db` }, /^cannot apply the database schema: .*(refused|connect)/],
  ];
  for (const [env, want] of cases) {
    const r = runAdmin(['migrate'], { DATABASE_URL: '', ...env });
    assert.strictEqual(r.status, 1, JSON.stringify(env));
    assert.match(r.stdout, want);
    assert.ok(!r.stdout.includes('secret-pw'));
  }
});

test('the password reaches psql in its environment, not its arguments', (t) => {
  const dir = tempDir(t);
  const fake = path.join(dir, 'psql');
  fs.writeFileSync(fake, `#!/bin/sh\necho "ARGS $*" > "${dir}/seen"\necho "PW $PGPASSWORD HOST $PGHOST PORT $PGPORT USER $PGUSER DB $PGDATABASE" >> "${dir}/seen"\necho "before 3"\n`, { mode: 0o755 });
  const r = runAdmin(['migrate'], { DATABASE_URL: 'postgresql://bob:p%40ss@127.0.0.1:5999/app', PATH: `${dir}:${process.env.PATH}` });
  assert.strictEqual(r.status, 3, r.stdout + r.stderr);
  const seen = fs.readFileSync(path.join(dir, 'seen'), 'utf8');
  assert.ok(!seen.split('\n')[0].includes('p@ss'), seen);
  assert.match(seen, /PW p@ss HOST 127\.0\.0\.1 PORT 5999 USER bob DB app/);
});
