// What keeps the stand-in from being confused: its files, its limits and its test control.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import net from 'node:net';
import { spawn, spawnSync } from 'node:child_process';
import readline from 'node:readline';

import { startServer } from '../src/app.js';
import { MAIN, PG, api, cliEnv, databaseUrl, nativeToken, newUser, storedBytes, tempDir, withServer } from './helpers.js';

test('an existing data folder, database and key file are closed to others', async () => {
  const dataDir = tempDir();
  fs.chmodSync(dataDir, 0o755);
  const key = crypto.randomBytes(32).toString('hex');
  fs.writeFileSync(path.join(dataDir, 'presign.key'), `${key}\n`, { mode: 0o644 });
  fs.chmodSync(path.join(dataDir, 'presign.key'), 0o644);
  // The database file, when the database is one in the folder.
  if (!PG) {
    fs.writeFileSync(path.join(dataDir, 'standin.sqlite3'), '', { mode: 0o644 });
    fs.chmodSync(path.join(dataDir, 'standin.sqlite3'), 0o644);
  }
  await withServer({ dataDir }, async () => {
    const mode = (f) => fs.statSync(path.join(dataDir, f)).mode & 0o777;
    assert.equal(mode('.'), 0o700);
    assert.equal(mode('presign.key'), 0o600);
    for (const f of fs.readdirSync(dataDir).filter((n) => n.startsWith('standin.sqlite3'))) {
      assert.equal(mode(f), 0o600, f);
    }
    assert.equal(mode('objects'), 0o700);
    // The key is kept, not replaced.
    assert.equal(fs.readFileSync(path.join(dataDir, 'presign.key'), 'utf8').trim(), key);
  });
});

test('upload leftovers of a stopped server are removed at start; finished objects stay', async () => {
  const dataDir = tempDir();
  await withServer({ dataDir }, async () => {});
  const objects = path.join(dataDir, 'objects');
  fs.writeFileSync(path.join(objects, 'a'.repeat(64)), 'kept');
  fs.writeFileSync(path.join(objects, `${'b'.repeat(64)}.123.abcdef.part`), 'half');
  await withServer({ dataDir }, async () => {
    assert.deepEqual(fs.readdirSync(objects), ['a'.repeat(64)]);
  });
});

test('a database that cannot be written is refused at start', async (t) => {
  const dataDir = tempDir();
  await withServer({ dataDir }, async () => {});
  if (PG) {
    // A database whose sessions may only read; its password is not in what the server says.
    const url = await databaseUrl(dataDir, { default_transaction_read_only: 'on' });
    const refusal = await startServer({ dataDir, port: 0, quiet: true, databaseUrl: url }).then(
      () => assert.fail('a read-only database was taken'), (e) => e);
    assert.match(refusal.message, /cannot be written/);
    const { password } = new URL(url);
    assert.ok(password && !refusal.message.includes(password), refusal.message);
    return;
  }
  const db = path.join(dataDir, 'standin.sqlite3');
  for (const f of fs.readdirSync(dataDir).filter((n) => n.startsWith('standin.sqlite3-'))) {
    fs.rmSync(path.join(dataDir, f));
  }
  // Immutable, so that not even root may write it.
  if (spawnSync('chattr', ['+i', db]).status !== 0) {
    t.skip('chattr +i is not available here');
    return;
  }
  try {
    await assert.rejects(startServer({ dataDir, port: 0, quiet: true }), /cannot be written/);
  } finally {
    spawnSync('chattr', ['-i', db]);
  }
});

test('a presigned PUT is capped in size, declared or streamed, and leaves nothing behind', async () => {
  await withServer({}, async (srv, dataDir) => {
    const u = await newUser(srv);
    const { upload_url: url } = (await u.call('POST', '/profile/photo-upload-url',
      { content_type: 'image/png', size: 10 * 1024 * 1024 })).json;
    // Announced too large: refused before any of the body is read (only the head is sent here).
    const { port } = new URL(srv.url);
    const target = url.slice(srv.url.length);
    const declared = await new Promise((resolve, reject) => {
      const sock = net.connect(Number(port), '127.0.0.1', () => {
        sock.write(`PUT ${target} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: image/png\r\n` +
          `content-length: ${10 * 1024 * 1024 + 1}\r\n\r\n`);
      });
      let head = '';
      sock.on('data', (d) => {
        head += d;
        if (head.includes('\r\n')) {
          sock.destroy();
          resolve(Number(head.split(' ')[1]));
        }
      });
      sock.on('error', reject);
    });
    assert.equal(declared, 413);
    // Chunked: no length announced, which a URL signed for a size refuses (or the limit is met
    // while reading).
    const streamed = await fetch(url, {
      method: 'PUT',
      headers: { 'content-type': 'image/png' },
      duplex: 'half',
      body: new ReadableStream({
        start(c) {
          for (let i = 0; i < 11; i++) c.enqueue(new Uint8Array(1024 * 1024));
          c.close();
        },
      }),
    }).catch((e) => ({ status: `failed: ${e.cause?.code}` }));
    assert.ok([403, 413].includes(streamed.status) || String(streamed.status).startsWith('failed'), String(streamed.status));
    assert.deepEqual(fs.readdirSync(path.join(dataDir, 'objects')), []);
    assert.equal((await u.call('GET', '/profile')).json.photo_url, null);
  });
});

test('test-control tokens die with the process and never reach the disk', async () => {
  const dataDir = tempDir();
  let token;
  await withServer({ dataDir, testControl: true }, async (srv) => {
    token = await nativeToken(srv);
    assert.equal((await api(srv, token)('GET', '/auth/user')).status, 200);
  });
  assert.equal((await storedBytes(dataDir)).includes(Buffer.from(token)), false);
  await withServer({ dataDir, testControl: true }, async (srv) => {
    assert.equal((await api(srv, token)('GET', '/auth/user')).status, 401);
  });
});

test('the test-control log never holds a credential', async () => {
  await withServer({ testControl: true }, async (srv) => {
    const token = await nativeToken(srv);
    const call = api(srv, token);
    await api(srv)('POST', '/auth/signup', { email: 'pw@example.test', password: 'very-secret-pw' });
    await api(srv)('POST', '/auth/token?grant_type=password', { email: 'pw@example.test', password: 'very-secret-pw' });
    const reg = await call('POST', '/projects/p/tracks/t/takes', { sample_rate: 48000, take_id: 'k' });
    await fetch(reg.json.opus_upload_url, { method: 'PUT', body: 'x' });
    await api(srv, 'made-up')('GET', '/projects/p/tracks/t/takes?token=abc123secret');
    const text = await (await fetch(`${srv.url}/__test/log`)).text();
    const sig = new URL(reg.json.opus_upload_url).searchParams.get('signature');
    for (const secret of [token, 'very-secret-pw', sig, 'abc123secret', 'made-up']) {
      assert.equal(text.includes(secret), false, secret);
    }
    const log = JSON.parse(text).requests;
    const r = log.find((e) => e.route === 'register');
    assert.deepEqual(r.headers.find(([k]) => k === 'authorization'), ['authorization', 'Bearer [redacted]']);
    assert.equal(r.auth, 'valid');
    assert.equal(log.at(-1).auth, 'invalid');
    assert.match(log.at(-1).target, /token=\[redacted\]$/);
    assert.equal(log.find((e) => e.route === 'storage-put').auth, 'none');
    assert.equal(log.find((e) => e.route === 'auth-token').body, '[redacted]');
  });
});

test('the serve command prints its ready line and answers its health route as itself', async () => {
  const dataDir = tempDir();
  const child = spawn('node', [MAIN, 'serve', '--data', dataDir, '--port', '0', '--quiet'],
    { stdio: ['ignore', 'pipe', 'inherit'], env: await cliEnv(dataDir) });
  try {
    const line = await new Promise((resolve, reject) => {
      readline.createInterface({ input: child.stdout }).once('line', resolve);
      child.once('exit', (code) => reject(new Error(`exited with ${code}`)));
    });
    const ready = JSON.parse(line);
    assert.match(ready.listening, /^http:\/\/127\.0\.0\.1:\d+$/);
    const health = await (await fetch(`${ready.listening}/health`)).json();
    assert.deepEqual(health, { service: 'sorvane-standin', instance: ready.instance, test_control: false });
  } finally {
    child.kill('SIGTERM');
  }
});

test('the stand-in listens on loopback only', async () => {
  await assert.rejects(startServer({ dataDir: tempDir(), host: '0.0.0.0', quiet: true }), /refusing to listen on 0.0.0.0 without TLS/);
});
