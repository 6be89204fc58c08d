'use strict';
// brindlemoorix-admin, the stand-in: the console's secrets store ("vault") and its database
// schema ("migrate"). Written against the calls the desktop application makes; not the real tool.
//
//   vault get KEY [--reveal]             the value as the first line of standard output
//   vault set KEY --stdin [--backend=file]  the value from standard input
//   migrate                              applies database/migrations to DATABASE_URL
//
// Exit codes of migrate: 0 applied, 3 nothing to do, 4 the database holds a newer schema than
// this tool knows, 1 any failure (with its reason on standard output).

const path = require('node:path');
const vault = require('./vault');
const migrate = require('./migrate');

const runtime = path.resolve(__dirname, '..', '..');

function usage() {
  process.stderr.write(
    'usage: brindlemoorix-admin vault get KEY [--reveal]\n' +
    '       brindlemoorix-admin vault set KEY --stdin [--backend=file]\n' +
    '       brindlemoorix-admin migrate\n');
  return 64;
}

function readStdin() {
  const fs = require('node:fs');
  const chunks = [];
  const buf = Buffer.alloc(65536);
  for (;;) {
    let n;
    try {
      n = fs.readSync(0, buf, 0, buf.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') continue;
      if (e.code === 'EOF') break;
      throw e;
    }
    if (n === 0) break;
    chunks.push(Buffer.from(buf.subarray(0, n)));
  }
  return Buffer.concat(chunks).toString('utf8');
}

function vaultCommand(args) {
  const [verb, key, ...flags] = args;
  if (!key || !vault.validKey(key)) return usage();
  const store = vault.locate(process.env);
  if (verb === 'get') {
    const got = vault.get(store, key);
    if (got.error) {
      process.stderr.write(`brindlemoorix-admin: ${got.error}\n`);
      return got.missing ? 1 : 2;
    }
    if (flags.includes('--reveal')) {
      process.stdout.write(`${got.value}\n`);
    } else {
      process.stdout.write(`${key} is set (add --reveal to print it)\n`);
    }
    return 0;
  }
  if (verb === 'set') {
    if (!flags.includes('--stdin')) {
      process.stderr.write('brindlemoorix-admin: vault set reads the value from --stdin only\n');
      return 64;
    }
    const backend = flags.find((f) => f.startsWith('--backend='));
    if (backend && backend !== '--backend=file') {
      process.stderr.write(`brindlemoorix-admin: unknown backend ${backend.slice(10)}\n`);
      return 64;
    }
    // A value piped in by a shell usually ends with one line feed that is not part of it.
    const value = readStdin().replace(/\r?\n$/, '');
    if (value === '') {
      process.stderr.write('brindlemoorix-admin: refusing to store an empty secret\n');
      return 65;
    }
    const put = vault.set(store, key, value);
    if (put.error) {
      process.stderr.write(`brindlemoorix-admin: ${put.error}\n`);
      return 2;
    }
    return 0;
  }
  return usage();
}

function main(argv) {
  const [command, ...rest] = argv;
  if (command === 'vault') return vaultCommand(rest);
  if (command === 'migrate') {
    const outcome = migrate.run(process.env, path.join(runtime, 'database', 'migrations'));
    process.stdout.write(`${outcome.message}\n`);
    return outcome.code;
  }
  return usage();
}

process.exitCode = main(process.argv.slice(2));
