import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import readline from 'node:readline';
import { execFileSync, spawn } from 'node:child_process';
import { after } from 'node:test';

import { build, startServer } from '../src/app.js';
import { TEST_DATABASE_URL, createSchema, dropSchema, schemaText, schemaUrl } from './pgschema.js';

export const MAIN = new URL('../src/main.js', import.meta.url).pathname;

// With SORVANE_TEST_DATABASE_URL every server under test keeps its rows in PostgreSQL, in a
// schema of its own per data folder (a server started again on the same folder finds its rows
// again); else in the folder's SQLite file.
export const PG = Boolean(TEST_DATABASE_URL);
const schemas = new Map(); // data folder -> { name, url }
after(async () => {
  for (const { name } of schemas.values()) await dropSchema(name);
  schemas.clear();
});

// The database URL of a data folder's server (undefined on SQLite); `settings` are session
// settings added to its connections.
export async function databaseUrl(dataDir, settings) {
  if (!PG) return undefined;
  const key = path.resolve(dataDir);
  if (!schemas.has(key)) schemas.set(key, await createSchema());
  const { name, url } = schemas.get(key);
  return settings ? schemaUrl(TEST_DATABASE_URL, name, settings) : url;
}

async function forget(dataDir) {
  const key = path.resolve(dataDir);
  const s = schemas.get(key);
  if (!s) return;
  schemas.delete(key);
  await dropSchema(s.name);
}

// The environment of a command-line run on a data folder: its database URL when there is one.
export async function cliEnv(dataDir) {
  const env = { ...process.env };
  delete env.SORVANE_DATABASE_URL;
  const url = await databaseUrl(dataDir);
  if (url) env.SORVANE_DATABASE_URL = url;
  return env;
}

// Everything the database of a data folder holds, to look for what must never be stored: the
// SQLite files as they are on disk, or every row of the server's schema.
export async function storedBytes(dataDir) {
  if (PG) return Buffer.from(await schemaText(schemas.get(path.resolve(dataDir)).name), 'utf8');
  return Buffer.concat(fs.readdirSync(dataDir).filter((n) => n.startsWith('standin.sqlite3'))
    .map((n) => fs.readFileSync(path.join(dataDir, n))));
}

// Folders made for this test file's servers, removed when the file's tests are done.
const madeDirs = [];
after(() => {
  for (const d of madeDirs.splice(0)) fs.rmSync(d, { recursive: true, force: true });
});

export function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-test-'));
  madeDirs.push(d);
  return d;
}

export async function withServer(opts, fn) {
  const dataDir = opts.dataDir ?? tempDir();
  const srv = await startServer({ dataDir, port: 0, quiet: true, databaseUrl: await databaseUrl(dataDir), ...opts });
  try {
    return await fn(srv, dataDir);
  } finally {
    await srv.close();
    if (!opts.dataDir) await forget(dataDir);
  }
}

// The server assembled but not listening, for tests that need no socket: requests go through
// `inject()`, and `api()`, `newUser()` take it as they take a listening one.
export async function withApp(opts, fn) {
  const dataDir = opts.dataDir ?? tempDir();
  const built = await build({ dataDir, quiet: true, databaseUrl: await databaseUrl(dataDir), ...opts });
  try {
    return await fn(built, dataDir);
  } finally {
    await built.close();
    if (!opts.dataDir) await forget(dataDir);
  }
}

// A caller of the API with a token (or none): call(method, path, body, headers) answers
// { status, text, json, headers }.
export function api(srv, token) {
  return async (method, p, body, extraHeaders = {}) => {
    const headers = { ...extraHeaders };
    if (token !== undefined) headers.authorization = `Bearer ${token}`;
    if (body !== undefined) headers['content-type'] = 'application/json';
    if (!srv.url) {
      const r = await srv.app.inject({ method, url: p, headers, payload: body === undefined ? undefined : JSON.stringify(body) });
      let json;
      try { json = JSON.parse(r.body); } catch { json = undefined; }
      return { status: r.statusCode, text: r.body, json, headers: new Headers(r.headers) };
    }
    const r = await fetch(srv.url + p, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: r.status, text, json, headers: r.headers };
  };
}

let userSeq = 0;
// Signs a new user up and in; answers { token, id, email, call }.
export async function newUser(srv, name = `User ${++userSeq}`) {
  const email = `u${process.pid}-${++userSeq}-${Math.random().toString(36).slice(2)}@example.test`;
  const anon = api(srv);
  const up = await anon('POST', '/auth/signup', { email, password: 'secret-pw', data: { display_name: name } });
  if (up.status !== 200) throw new Error(`signup answered ${up.status} ${up.text}`);
  const tok = await anon('POST', '/auth/token?grant_type=password', { email, password: 'secret-pw' });
  if (tok.status !== 200) throw new Error(`token answered ${tok.status} ${tok.text}`);
  return { token: tok.json.access_token, id: up.json.id, email, name, call: api(srv, tok.json.access_token) };
}

// The token of the native tests' user (test control must be on).
export async function nativeToken(srv) {
  const r = await fetch(`${srv.url}/__test/token`, { method: 'POST' });
  return (await r.json()).token;
}

// A raw request, so that the target is sent exactly as written; answers the status.
export function rawRequest(url, method, target, headers = {}, body = '') {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(port), hostname, () => {
      const lines = [`${method} ${target} HTTP/1.1`, `host: ${hostname}`, 'connection: close'];
      for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
      if (body) lines.push(`content-length: ${Buffer.byteLength(body)}`);
      s.write(lines.join('\r\n') + '\r\n\r\n');
      if (body) s.write(body);
    });
    let data = '';
    s.on('data', (d) => { data += d; });
    s.on('end', () => resolve(Number(data.split(' ')[1])));
    s.on('error', reject);
  });
}

// A session socket with its received messages queued; next(type) waits for the next message of a
// type (skipping others), nextBinary() for the next binary frame.
export function openSocket(srv, projectId, token, init) {
  const ws = new WebSocket(`${srv.url.replace(/^http/, 'ws')}/ws/sessions/${projectId}?token=${token}`, init);
  ws.binaryType = 'arraybuffer';
  const queue = [];
  const waiters = [];
  const deliver = () => {
    for (let i = 0; i < waiters.length; i++) {
      const w = waiters[i];
      const at = queue.findIndex(w.match);
      if (at >= 0) {
        waiters.splice(i--, 1);
        w.resolve(queue.splice(at, 1)[0]);
      }
    }
  };
  ws.addEventListener('message', (e) => {
    queue.push(typeof e.data === 'string' ? JSON.parse(e.data) : { binary: Buffer.from(e.data) });
    deliver();
  });
  const closed = new Promise((resolve) => ws.addEventListener('close', (e) => resolve({ code: e.code, reason: e.reason })));
  const opened = new Promise((resolve) => ws.addEventListener('open', resolve));
  const wait = (match) => new Promise((resolve) => { waiters.push({ match, resolve }); deliver(); });
  return {
    ws,
    opened,
    closed,
    queue,
    next: (type) => wait((m) => m.type === type),
    nextBinary: () => wait((m) => m.binary !== undefined),
    send: (type, payload) => ws.send(JSON.stringify({ type, payload })),
  };
}

// An owner, a collaborator who joined through an invitation, their project and one track.
export async function band(srv) {
  const owner = await newUser(srv, 'Olive');
  const collab = await newUser(srv, 'Cole');
  const p = (await owner.call('POST', '/projects', { name: 'Live', sample_rate: 48000, bpm: 120, time_sig: '4/4' })).json;
  const code = (await owner.call('POST', `/projects/${p.id}/invites`, {})).json.short_code;
  await collab.call('POST', `/invites/${code}/accept`);
  const track = (await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'Gtr' })).json;
  return { owner, collab, p, track, code };
}


// A `serve` process on a data folder (and its database); answers the child and its ready line.
export async function serveChild(dataDir, args = []) {
  const child = spawn(process.execPath, [MAIN, 'serve', '--quiet', '--data', dataDir, '--port', '0', ...args],
    { stdio: ['ignore', 'pipe', 'inherit'], env: await cliEnv(dataDir) });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`serve exited with ${code}`)));
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return { child, ready: JSON.parse(line), url: JSON.parse(line).listening, stop: () => { child.kill('SIGTERM'); return exited; } };
}

// The environment of a `serve` run with these arguments: the database of its --data folder.
export async function serveEnv(args) {
  const at = args.indexOf('--data');
  if (at >= 0) return cliEnv(args[at + 1]);
  const env = { ...process.env };
  delete env.SORVANE_DATABASE_URL;
  return env;
}

// A self-signed certificate for the host `name` and 127.0.0.1, made now with openssl in `dir`:
// answers { cert, key } (file names) and `ca`, the certificate's text for a client to trust.
export function makeCert(dir, name = 'localhost') {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', `/CN=${name}`,
    '-addext', `subjectAltName=DNS:${name},IP:127.0.0.1`], { stdio: 'ignore' });
  return { cert, key, ca: fs.readFileSync(cert) };
}

// A port of loopback that was free a moment ago, for a process that must be started again on it.
export async function freePort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// A transport snapshot's original fields, and a relayed change without its place in the order.
export const snap = (m) => ({ playing: m.payload.playing, position_frame: m.payload.position_frame });
export const unseq = ({ seq, ...rest }) => rest; // eslint-disable-line no-unused-vars
