'use strict';
// migrate: brings the database named by DATABASE_URL to the schema of the files in
// database/migrations ("NNN-name.sql", applied in number order). The applied versions are kept
// in the table schema_version. Everything runs in one psql session and one transaction under an
// advisory lock, so the worker and the desktop application may migrate at the same time.
// The password reaches psql only through its environment.

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const LOCK_ID = 73501277;

function fail(message) {
  return { code: 1, message };
}

// The connection settings of a postgresql:// URL as libpq environment variables.
function connectionEnv(url) {
  let u;
  try {
    u = new URL(url);
  } catch (_) {
    return null;
  }
  if (u.protocol !== 'postgresql:' && u.protocol !== 'postgres:') return null;
  const db = decodeURIComponent(u.pathname.replace(/^\//, ''));
  if (!u.hostname || !db) return null;
  const env = {
    PGHOST: u.hostname.replace(/^\[|\]$/g, ''),
    PGPORT: u.port || '5432',
    PGDATABASE: db,
    PGCONNECT_TIMEOUT: '10',
  };
  if (u.username) env.PGUSER = decodeURIComponent(u.username);
  if (u.password) env.PGPASSWORD = decodeURIComponent(u.password);
  return env;
}

function migrations(dir) {
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (e) {
    return { error: `cannot read ${dir}: ${e.message}` };
  }
  const list = [];
  for (const name of names) {
    const m = /^(\d+)-([a-z0-9-]+)\.sql$/.exec(name);
    if (!m) continue;
    list.push({ version: Number(m[1]), name: `${m[1]}-${m[2]}`, sql: fs.readFileSync(path.join(dir, name), 'utf8') });
  }
  list.sort((a, b) => a.version - b.version);
  if (list.length === 0) return { error: `no migrations in ${dir}` };
  return { list };
}

// One psql script: lock, read the version, stop when the database is ahead, apply what is
// missing. It reports through \echo lines: "ahead N", "applied N", "before N".
function script(list) {
  const latest = list[list.length - 1].version;
  const out = [
    'SET client_min_messages = warning;',
    'BEGIN;',
    `SELECT pg_advisory_xact_lock(${LOCK_ID});`,
    'CREATE TABLE IF NOT EXISTS schema_version (version integer PRIMARY KEY, ' +
      'name text NOT NULL, applied_at timestamptz NOT NULL DEFAULT now());',
    'SELECT coalesce(max(version), 0) AS before FROM schema_version \\gset',
    `SELECT :before > ${latest} AS ahead \\gset`,
    '\\if :ahead',
    '\\echo ahead :before',
    'ROLLBACK;',
    '\\q',
    '\\endif',
  ];
  for (const m of list) {
    out.push(`SELECT :before < ${m.version} AS need \\gset`, '\\if :need', m.sql,
      `INSERT INTO schema_version (version, name) VALUES (${m.version}, '${m.name}');`,
      `\\echo applied ${m.version}`, '\\endif');
  }
  out.push('COMMIT;', '\\echo before :before', '');
  return out.join('\n');
}

function findPsql(env) {
  for (const dir of (env.PATH || '').split(':')) {
    if (!dir) continue;
    const p = path.join(dir, 'psql');
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (_) { /* next */ }
  }
  return 'psql';
}

function lastLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  return lines.length ? lines[lines.length - 1] : '';
}

function run(env, dir) {
  if (!env.DATABASE_URL || !env.DATABASE_URL.trim()) return fail('DATABASE_URL is not set');
  const conn = connectionEnv(env.DATABASE_URL.trim());
  if (!conn) return fail('DATABASE_URL is not a postgresql:// address with a host and a database');
  const found = migrations(dir);
  if (found.error) return fail(found.error);
  const latest = found.list[found.list.length - 1].version;

  // The script goes in a file, not through a pipe: a psql that fails before reading all of it
  // must still report its own reason.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'brindlemoorix-migrate-'));
  const file = path.join(tmp, 'migrate.sql');
  let r;
  try {
    fs.writeFileSync(file, script(found.list), { mode: 0o600 });
    r = childProcess.spawnSync(findPsql(env),
      ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-f', file],
      { stdio: ['ignore', 'pipe', 'pipe'], env: { ...env, ...conn }, encoding: 'utf8', timeout: 55000 });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  if (r.error) return fail(`cannot run psql: ${r.error.message}`);
  if (r.status !== 0) {
    return fail(`cannot apply the database schema: ${lastLine(r.stderr || '') || `psql exited with ${r.status}`}`);
  }
  const lines = (r.stdout || '').split('\n');
  const ahead = lines.find((l) => l.startsWith('ahead '));
  if (ahead) {
    return {
      code: 4,
      message: `the database holds schema version ${ahead.slice(6).trim()}, newer than this console's ${latest}`,
    };
  }
  const applied = lines.filter((l) => l.startsWith('applied ')).map((l) => l.slice(8).trim());
  if (applied.length === 0) return { code: 3, message: `the database schema is up to date (version ${latest})` };
  return { code: 0, message: `applied schema version${applied.length > 1 ? 's' : ''} ${applied.join(', ')}` };
}

module.exports = { run, connectionEnv, script };
