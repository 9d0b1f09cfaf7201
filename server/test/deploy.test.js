// The server beyond loopback: it starts there only with TLS of its own or behind a declared
// reverse proxy, believes forwarded headers from that proxy only, and names its public URL in
// every URL it hands out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { startServer } from '../src/app.js';
import { MAIN, databaseUrl, makeCert, newUser, serveEnv, tempDir } from './helpers.js';

// The first address of this machine that is not loopback, if it has one.
function lanAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  }
  return null;
}

// Runs `serve` with the arguments; answers { code, stdout, stderr } once it exits.
async function serveExit(args) {
  const env = await serveEnv(args);
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [MAIN, 'serve', '--quiet', '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'], env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code) => resolve({ code, stdout, stderr }));
  });
}

// Starts `serve`; answers its first line (parsed) and the child, or rejects when it exits first.
async function serveRunning(args) {
  const child = spawn(process.execPath, [MAIN, 'serve', '--quiet', '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'], env: await serveEnv(args) });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`serve exited with ${code}`)));
  });
  return { ready: JSON.parse(line), child };
}

test('beyond loopback the server refuses to start without TLS or a declared proxy', async () => {
  const lan = lanAddress();
  const data = tempDir();
  const cases = [
    [['--listen', '0.0.0.0'], /^\[standin\] refusing to listen on 0\.0\.0\.0 without TLS: give --tls-cert and --tls-key, or --behind-proxy/],
    [['--listen', '::'], /refusing to listen on :: without TLS/],
    ...(lan ? [[['--listen', lan, '--public-url', `https://${lan}`], new RegExp(`refusing to listen on ${lan.replaceAll('.', '\\.')} without TLS`)]] : []),
    [['--listen', '0.0.0.0', '--behind-proxy', '10.0.0.1'], /needs --public-url/],
    [['--listen', '0.0.0.0', '--behind-proxy', '10.0.0.1', '--public-url', 'http://band.test'], /must be https/],
    [['--listen', '0.0.0.0', '--behind-proxy', 'proxy.test', '--public-url', 'https://band.test'], /--behind-proxy takes an IP address/],
    [['--listen', 'band.test'], /--listen takes an IP address or localhost/],
    [['--public-url', 'https://band.test/sorvane'], /without a path/],
    [['--listen', '0.0.0.0', '--behind-proxy', '10.0.0.1', '--public-url', 'https://band.test', '--test-control', '--data', data], /test control is for loopback only/],
    [['--listen', '0.0.0.0', '--tls-cert', path.join(data, 'none.pem')], /--tls-cert and --tls-key go together/],
    [['--listen', '0.0.0.0', '--tls-cert', path.join(data, 'none.pem'), '--tls-key', path.join(data, 'none.key'), '--public-url', 'https://band.test'],
      /cannot read the TLS certificate .*none\.pem: ENOENT/],
  ];
  await Promise.all(cases.map(async ([args, why]) => {
    const r = await serveExit(args);
    assert.notEqual(r.code, 0, args.join(' '));
    assert.equal(r.stdout, '', args.join(' '));
    assert.match(r.stderr, why, args.join(' '));
  }));
});

// A certificate for band.test and 127.0.0.1, made for this run only.
test('with a certificate it listens on every address and answers over HTTPS by its public URL', async () => {
  const tls = makeCert(tempDir(), 'band.test');
  const { ready, child } = await serveRunning(['--listen', '0.0.0.0', '--tls-cert', tls.cert, '--tls-key', tls.key,
    '--public-url', 'https://band.test', '--data', tempDir()]);
  try {
    assert.equal(ready.listening, 'https://band.test');
    const port = Number(new URL(ready.address).port);
    const get = (host, p, to = '127.0.0.1') => new Promise((resolve, reject) => {
      https.get({ host: to, port, path: p, ca: tls.ca, servername: 'band.test', headers: { host } }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve({ status: res.statusCode, body }));
      }).on('error', reject);
    });
    const health = await get('band.test', '/health');
    assert.equal(health.status, 200);
    assert.equal(JSON.parse(health.body).instance, ready.instance);
    assert.deepEqual(JSON.parse((await get('band.test', '/config')).body), { auth_url: 'https://band.test/auth' });
    assert.equal((await get('other.test', '/config')).status, 421);
    const lan = lanAddress();
    if (lan) assert.equal((await get('band.test', '/health', lan)).status, 200);
    // Plain HTTP on that port gets no answer of the API.
    const plain = await new Promise((resolve) => {
      http.get({ host: '127.0.0.1', port, path: '/health' }, (res) => resolve(res.statusCode)).on('error', () => resolve('refused'));
    });
    assert.notEqual(plain, 200);
  } finally {
    child.kill('SIGTERM');
  }
});

// One request from a chosen local address; answers { status, json }.
function from(localAddress, port, method, p, headers = {}, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, localAddress, method, path: p, headers }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, json });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('behind a declared proxy only that proxy\'s forwarded headers count', async () => {
  const PROXY = '127.0.0.2';
  const OTHER = '127.0.0.1';
  const dataDir = tempDir();
  const srv = await startServer({
    dataDir, databaseUrl: await databaseUrl(dataDir), host: '0.0.0.0', port: 0, quiet: true, proxies: [PROXY], publicUrl: 'https://band.test',
    authRate: { perAddress: 1, refusalPauseMs: 0 },
  });
  try {
    const { port } = srv;
    const bound = `127.0.0.1:${port}`;
    // The host name: a forwarded one is checked in place of the Host header, from the proxy only.
    for (const [addr, host, forwarded, status] of [
      [PROXY, bound, 'band.test', 200],
      [PROXY, 'band.test', 'evil.test', 421],
      [OTHER, 'evil.test', 'band.test', 421],
      [OTHER, 'band.test', 'evil.test', 200],
    ]) {
      const r = await from(addr, port, 'GET', '/config', { host, 'x-forwarded-host': forwarded });
      assert.equal(r.status, status, `${addr} host ${host} forwarded ${forwarded}`);
    }
    // The client's address: sign-ins are limited per forwarded client behind the proxy, and per
    // connecting address otherwise, whatever it claims.
    const signIn = (addr, client) => from(addr, port, 'POST', '/auth/token?grant_type=password',
      { host: 'band.test', 'content-type': 'application/json', 'x-forwarded-for': client },
      JSON.stringify({ email: 'nobody@example.test', password: 'wrong-password' }));
    assert.equal((await signIn(PROXY, '203.0.113.1')).status, 400);
    assert.equal((await signIn(PROXY, '203.0.113.1')).status, 429);
    assert.equal((await signIn(PROXY, '203.0.113.2')).status, 400);
    assert.equal((await signIn(OTHER, '203.0.113.3')).status, 400);
    assert.equal((await signIn(OTHER, '203.0.113.4')).status, 429);
  } finally {
    await srv.close();
  }
});

test('the public URL names every URL handed out and is the one page origin added', async () => {
  const PUBLIC = 'https://band.test:8443';
  const dataDir = tempDir();
  const srv = await startServer({ dataDir, databaseUrl: await databaseUrl(dataDir), port: 0, quiet: true, publicUrl: `${PUBLIC}/` });
  try {
    assert.equal(srv.url, PUBLIC);
    const port = srv.port;
    const local = { ...srv, url: srv.address };
    const u = await newUser(local);
    const p = (await u.call('POST', '/projects', { name: 'P', sample_rate: 48000, bpm: 120, time_sig: '4/4' })).json;
    const t = (await u.call('POST', `/projects/${p.id}/tracks`, { name: 'Bass' })).json;
    const reg = await u.call('POST', `/projects/${p.id}/tracks/${t.id}/takes`, { take_id: crypto.randomUUID(), sample_rate: 48000, duration_ms: 10 });
    assert.equal(reg.status, 201);
    const photo = (await u.call('POST', '/profile/photo-upload-url', { content_type: 'image/png', size: 8 })).json;
    for (const url of [reg.json.opus_upload_url, reg.json.flac_upload_url, photo.upload_url]) {
      assert.ok(url.startsWith(`${PUBLIC}/storage/`), url);
    }
    assert.equal((await u.call('GET', '/config')).json.auth_url, `${PUBLIC}/auth`);
    // The page at the public URL may call; the same host by another scheme or port may not.
    for (const [origin, status] of [[PUBLIC, 200], ['sorvane://localhost', 200], ['http://band.test:8443', 403], ['https://band.test', 403]]) {
      const r = await from('127.0.0.1', port, 'GET', '/projects', { host: 'band.test:8443', origin, authorization: `Bearer ${u.token}` });
      assert.equal(r.status, status, origin);
    }
  } finally {
    await srv.close();
  }
});
