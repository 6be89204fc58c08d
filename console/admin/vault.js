'use strict';
// The secrets store: one file (VAULT_FILE, mode 0600) holding every secret as one JSON object,
// encrypted as a whole with AES-256-GCM under a 256-bit key kept in VAULT_KEY_FILE (mode 0600).
// Without the key file nothing in the store can be read, not even the names of its secrets.
//
// File layout: "BMV1" | 12-byte nonce | 16-byte tag | ciphertext.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const MAGIC = Buffer.from('BMV1');
const NONCE = 12;
const TAG = 16;

function locate(env) {
  const root = env.BRINDLEMOORIX_ROOT ||
    path.join(env.HOME || '.', '.brindlemoorix');
  return {
    file: env.VAULT_FILE || path.join(root, 'vault.json.enc'),
    keyFile: env.VAULT_KEY_FILE || path.join(root, 'vault.key'),
  };
}

function validKey(key) {
  return /^[A-Za-z0-9_./-]{1,200}$/.test(key);
}

function readKey(keyFile, create) {
  let text;
  try {
    text = fs.readFileSync(keyFile, 'utf8').trim();
  } catch (e) {
    if (e.code !== 'ENOENT' || !create) {
      return { error: `cannot read the vault key ${keyFile}: ${e.message}`, absent: e.code === 'ENOENT' };
    }
    const key = crypto.randomBytes(32);
    fs.mkdirSync(path.dirname(keyFile), { recursive: true });
    try {
      fs.writeFileSync(keyFile, `${key.toString('hex')}\n`, { mode: 0o600, flag: 'wx' });
      return { key };
    } catch (raced) {
      if (raced.code !== 'EEXIST') return { error: `cannot create the vault key ${keyFile}: ${raced.message}` };
      text = fs.readFileSync(keyFile, 'utf8').trim();
    }
  }
  if (!/^[0-9a-f]{64}$/i.test(text)) return { error: `the vault key ${keyFile} is not a 256-bit hex key` };
  return { key: Buffer.from(text, 'hex') };
}

function decrypt(key, blob, file) {
  if (blob.length < MAGIC.length + NONCE + TAG || !blob.subarray(0, 4).equals(MAGIC)) {
    return { error: `${file} is not a vault file` };
  }
  const nonce = blob.subarray(4, 4 + NONCE);
  const tag = blob.subarray(4 + NONCE, 4 + NONCE + TAG);
  const body = blob.subarray(4 + NONCE + TAG);
  try {
    const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce);
    decipher.setAAD(MAGIC);
    decipher.setAuthTag(tag);
    const plain = Buffer.concat([decipher.update(body), decipher.final()]);
    return { secrets: JSON.parse(plain.toString('utf8')) };
  } catch (e) {
    return { error: `${file} cannot be opened with this vault key (wrong key or damaged file)` };
  }
}

function encrypt(key, secrets) {
  const nonce = crypto.randomBytes(NONCE);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(MAGIC);
  const body = Buffer.concat([cipher.update(JSON.stringify(secrets), 'utf8'), cipher.final()]);
  return Buffer.concat([MAGIC, nonce, cipher.getAuthTag(), body]);
}

// The whole store, or an error; a missing file is an empty store.
function load(store, key) {
  let blob;
  try {
    blob = fs.readFileSync(store.file);
  } catch (e) {
    if (e.code === 'ENOENT') return { secrets: {} };
    return { error: `cannot read ${store.file}: ${e.message}` };
  }
  return decrypt(key, blob, store.file);
}

function get(store, name) {
  if (!fs.existsSync(store.file)) return { error: `no such secret: ${name}`, missing: true };
  const k = readKey(store.keyFile, false);
  if (k.error) return k;
  const loaded = load(store, k.key);
  if (loaded.error) return loaded;
  if (!Object.prototype.hasOwnProperty.call(loaded.secrets, name)) {
    return { error: `no such secret: ${name}`, missing: true };
  }
  return { value: String(loaded.secrets[name]) };
}

// Serialises writers with an exclusive lock file, so two concurrent sets both land.
function withLock(file, fn) {
  const lock = `${file}.lock`;
  const deadline = Date.now() + 10000;
  for (;;) {
    try {
      fs.writeFileSync(lock, String(process.pid), { flag: 'wx', mode: 0o600 });
      break;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      try {
        if (Date.now() - fs.statSync(lock).mtimeMs > 30000) fs.rmSync(lock, { force: true });
      } catch (_) { /* gone meanwhile */ }
      if (Date.now() > deadline) throw new Error(`${lock} is held by another writer`);
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
    }
  }
  try {
    return fn();
  } finally {
    fs.rmSync(lock, { force: true });
  }
}

function set(store, name, value) {
  try {
    fs.mkdirSync(path.dirname(store.file), { recursive: true });
    return withLock(store.file, () => {
      const k = readKey(store.keyFile, true);
      if (k.error) return k;
      const loaded = load(store, k.key);
      if (loaded.error) return loaded;
      loaded.secrets[name] = value;
      const tmp = `${store.file}.tmp-${process.pid}`;
      fs.writeFileSync(tmp, encrypt(k.key, loaded.secrets), { mode: 0o600 });
      fs.chmodSync(tmp, 0o600);
      fs.renameSync(tmp, store.file);
      return {};
    });
  } catch (e) {
    return { error: `cannot write ${store.file}: ${e.message}` };
  }
}

module.exports = { locate, validKey, get, set };
