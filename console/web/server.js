'use strict';
// The stand-in web dashboard: the endpoints the desktop application calls, the desktop login
// address, and a small page with the task queue and its pause switch that uses the window's
// script bridge. Logs go to standard output.
//
// Every /api call except /api/version and the login addresses needs either the internal API
// token in X-Internal-Token or a session cookie made by a login.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFile } = require('node:child_process');

const TICKET_PREFIX = JSON.parse(fs.readFileSync(path.join(__dirname, 'ticket.json'), 'utf8')).prefix;
const TICKET_MAX_AGE_S = 120;
const MAX_BODY = 65536;
const runtime = path.resolve(__dirname, '..', '..');
const adminBin = path.join(runtime, 'bin', 'brindlemoorix-admin');

const port = Number(process.env.WEB_PORT || 3200);
const host = process.env.LISTEN_HOST || process.env.WEB_HOST || '127.0.0.1';

function readVersion() {
  try {
    return JSON.parse(fs.readFileSync(path.join(runtime, 'version.json'), 'utf8'));
  } catch (_) {
    return { version: 'unknown', build: 0 };
  }
}
const version = readVersion();

const state = {
  active: Math.max(0, Number.parseInt(process.env.BRINDLEMOORIX_STANDIN_ACTIVE_TASKS || '0', 10) || 0),
  paused: false,
  uiLanguage: 'en',
  sessions: new Set(),
  usedTickets: new Map(),  // ticket -> seconds, kept until it would be too old anyway
  bridgeReport: null,
};

function log(line) {
  process.stdout.write(`[web] ${line}\n`);
}

// The internal API token from the secrets store; asked again (at most once a second) while
// none is known. Concurrent callers share one question.
let token = null;
let tokenAsked = 0;
let tokenQuestion = null;
function refreshToken() {
  if (token) return Promise.resolve(token);
  if (tokenQuestion) return tokenQuestion;
  if (Date.now() - tokenAsked < 1000) return Promise.resolve(null);
  tokenQuestion = new Promise((resolve) => {
    execFile(adminBin, ['vault', 'get', 'global/INTERNAL_API_TOKEN', '--reveal'],
      { timeout: 15000, env: process.env }, (err, stdout) => {
        const first = err ? '' : String(stdout).split('\n')[0].trim();
        if (first) {
          token = first;
          log('internal API token loaded');
        }
        tokenAsked = Date.now();
        tokenQuestion = null;
        resolve(token);
      });
  });
  return tokenQuestion;
}

function sameSecret(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function cookieSession(req) {
  const header = req.headers.cookie || '';
  for (const part of header.split(';')) {
    const [name, ...rest] = part.trim().split('=');
    if (name === 'bm_session' && state.sessions.has(rest.join('='))) return true;
  }
  return false;
}

async function authorised(req) {
  if (cookieSession(req)) return true;
  const given = req.headers['x-internal-token'];
  if (!given) return false;
  const known = await refreshToken();
  return Boolean(known) && sameSecret(given, known);
}

function newSession(res) {
  const id = crypto.randomBytes(32).toString('hex');
  state.sessions.add(id);
  res.setHeader('Set-Cookie', `bm_session=${id}; HttpOnly; SameSite=Strict; Path=/`);
}

// "{seconds}.{hex}" signed with the token over "{prefix} {seconds}"; fresh and used once.
function ticketValid(ticket, known, now) {
  const m = /^(\d{1,12})\.([0-9a-f]{64})$/.exec(ticket || '');
  if (!m || !known) return false;
  const secs = Number(m[1]);
  if (Math.abs(now - secs) > TICKET_MAX_AGE_S) return false;
  const want = crypto.createHmac('sha256', Buffer.from(known, 'utf8'))
    .update(`${TICKET_PREFIX} ${m[1]}`).digest('hex');
  if (!sameSecret(m[2], want)) return false;
  for (const [t, s] of state.usedTickets) if (Math.abs(now - s) > TICKET_MAX_AGE_S) state.usedTickets.delete(t);
  if (state.usedTickets.has(ticket)) return false;
  state.usedTickets.set(ticket, secs);
  return true;
}

// Only a path on this dashboard; anything else (another host, "//host") goes to the start page.
function safeNext(next) {
  if (typeof next !== 'string' || !next.startsWith('/') || next.startsWith('//') || next.includes('\\')) return '/';
  return next;
}

const PAGE_HEADERS = {
  'Content-Security-Policy': "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
  'Cache-Control': 'no-store',
};
const STATIC = {
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/dictation.js': ['dictation.js', 'text/javascript; charset=utf-8'],
  '/login.js': ['login.js', 'text/javascript; charset=utf-8'],
  '/style.css': ['style.css', 'text/css; charset=utf-8'],
};

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}
function json(res, status, value) {
  send(res, status, 'application/json', JSON.stringify(value));
}
function page(res, status, file) {
  send(res, status, 'text/html; charset=utf-8', fs.readFileSync(path.join(__dirname, 'public', file)), PAGE_HEADERS);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('too large'));
        req.destroy();
      } else {
        chunks.push(c);
      }
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}
async function readJson(req) {
  try {
    return JSON.parse(await readBody(req));
  } catch (_) {
    return undefined;
  }
}

async function api(req, res, url) {
  const route = `${req.method} ${url.pathname}`;
  if (route === 'GET /api/version') {
    return json(res, 200, { version: version.version, build: version.build });
  }
  if (route === 'GET /api/auth/desktop') {
    const known = await refreshToken();
    if (!ticketValid(url.searchParams.get('ticket'), known, Math.floor(Date.now() / 1000))) {
      log('desktop login refused: bad or stale ticket');
      return page(res, 401, 'login.html');
    }
    newSession(res);
    log('desktop login accepted');
    res.writeHead(302, { Location: safeNext(url.searchParams.get('next')), 'Cache-Control': 'no-store' });
    return res.end();
  }
  if (route === 'POST /api/auth/token') {
    const body = await readJson(req);
    const known = await refreshToken();
    if (!body || typeof body.token !== 'string' || !known || !sameSecret(body.token, known)) {
      return json(res, 401, { error: 'wrong token' });
    }
    newSession(res);
    return json(res, 200, { ok: true });
  }
  if (!(await authorised(req))) return json(res, 401, { error: 'unauthorised' });

  if (route === 'GET /api/queue') {
    return json(res, 200, { active: state.active, paused: state.paused });
  }
  if (route === 'POST /api/queue/pause') {
    const body = await readJson(req);
    if (!body || (body.action !== 'pause' && body.action !== 'resume')) {
      return json(res, 400, { error: 'action must be "pause" or "resume"' });
    }
    state.paused = body.action === 'pause';
    log(`queue ${state.paused ? 'paused' : 'resumed'}`);
    return json(res, 200, { paused: state.paused });
  }
  if (route === 'GET /api/settings') return json(res, 200, { ui_language: state.uiLanguage });
  if (route === 'PUT /api/settings') {
    const body = await readJson(req);
    // The empty code is "automatic": the dashboard follows the browser's language.
    if (!body || body.key !== 'ui_language' || typeof body.value !== 'string' || !/^[A-Za-z0-9_-]{0,16}$/.test(body.value)) {
      return json(res, 400, { error: 'only ui_language, a language code or the empty code, can be set here' });
    }
    state.uiLanguage = body.value;
    log(`ui_language set to ${body.value}`);
    return json(res, 200, { ui_language: state.uiLanguage });
  }
  // What the page learned from the window's script bridge, for tests to read.
  if (route === 'POST /api/desktop/bridge-report') {
    const body = await readJson(req);
    if (body === undefined) return json(res, 400, { error: 'not JSON' });
    state.bridgeReport = { received_at: new Date().toISOString(), report: body };
    log(`bridge report: ${JSON.stringify(body).slice(0, 300)}`);
    return json(res, 200, { ok: true });
  }
  if (route === 'GET /api/desktop/bridge-report') {
    if (!state.bridgeReport) return json(res, 404, { error: 'no report yet' });
    return json(res, 200, state.bridgeReport);
  }
  return json(res, 404, { error: 'no such endpoint' });
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname.startsWith('/api/')) return api(req, res, url);
  if (req.method !== 'GET') return send(res, 405, 'text/plain', 'method not allowed\n');
  if (STATIC[url.pathname]) {
    const [file, type] = STATIC[url.pathname];
    return send(res, 200, type, fs.readFileSync(path.join(__dirname, 'public', file)), PAGE_HEADERS);
  }
  if (url.pathname === '/') return page(res, 200, cookieSession(req) ? 'index.html' : 'login.html');
  return send(res, 404, 'text/plain', 'not found\n');
}

const server = http.createServer((req, res) => {
  handle(req, res).then(() => {
    log(`${req.method} ${req.url.split('?')[0]} ${res.statusCode}`);
  }, (err) => {
    log(`${req.method} ${req.url.split('?')[0]} failed: ${err.message}`);
    if (!res.headersSent) json(res, 500, { error: 'internal error' });
    else res.destroy();
  });
});
server.headersTimeout = 10000;
server.requestTimeout = 30000;

server.on('error', (err) => {
  log(`cannot listen on ${host}:${port}: ${err.message}`);
  process.exit(1);
});
server.listen(port, host, () => {
  log(`dashboard ${version.version} listening on http://${host}:${port}`);
  refreshToken();
});

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    log(`${sig}: stopping at ${Date.now()}`);  // the time shows tests the order of the stops
    server.close(() => process.exit(0));
    server.closeAllConnections();
    setTimeout(() => process.exit(0), 2000).unref();
  });
}
