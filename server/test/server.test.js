import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import net from 'node:net';

import { startServer, matchRoute } from '../src/app.js';
import { Presigner, loadOrCreateSecret } from '../src/presign.js';
import { DEFAULT_PORT } from '../src/config.js';

const MAIN = new URL('../src/main.js', import.meta.url).pathname;

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'standin-test-'));
}

async function withServer(opts, fn) {
  const dataDir = opts.dataDir ?? tempDir();
  const srv = await startServer({ dataDir, port: 0, quiet: true, ...opts });
  try {
    return await fn(srv, dataDir);
  } finally {
    await srv.close();
  }
}

function api(srv, token) {
  return async (method, p, body, extraHeaders = {}) => {
    const headers = { ...extraHeaders };
    if (token !== undefined) headers.authorization = `Bearer ${token}`;
    if (body !== undefined) headers['content-type'] = 'application/json';
    const r = await fetch(srv.url + p, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: r.status, text, json };
  };
}

// A raw request, so that the target is sent exactly as written.
function rawRequest(url, method, target, headers = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(port), hostname, () => {
      const lines = [`${method} ${target} HTTP/1.1`, `host: ${hostname}`, 'connection: close'];
      for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
      s.write(lines.join('\r\n') + '\r\n\r\n');
    });
    let data = '';
    s.on('data', (d) => { data += d; });
    s.on('end', () => resolve(Number(data.split(' ')[1])));
    s.on('error', reject);
  });
}

test('the default port is the one the app assumes', () => {
  assert.equal(DEFAULT_PORT, 8787);
});

test('every API route wants a known bearer token', async () => {
  await withServer({}, async (srv) => {
    const good = srv.store.mintToken();
    const routes = [
      ['POST', '/projects/p/tracks/t/takes', { take_id: 'x', sample_rate: 48000, start_frame: 0 }],
      ['GET', '/projects/p/tracks/t/takes'],
      ['PATCH', '/takes/x/status', { status: 'ready' }],
      ['GET', '/takes/x/download-url?format=opus'],
    ];
    for (const [m, p, b] of routes) {
      for (const tok of [undefined, '', 'not-a-token', `${good}x`]) {
        const r = await api(srv, tok)(m, p, b);
        assert.equal(r.status, 401, `${m} ${p} with ${tok}`);
      }
    }
    assert.equal((await api(srv, good)('GET', '/projects/p/tracks/t/takes')).status, 200);
  });
});

test('tokens are stored as hashes and minted from the command line', async () => {
  const dataDir = tempDir();
  const out = path.join(dataDir, 'dev-token');
  execFileSync('node', [MAIN, 'mint-token', '--data', dataDir, '--out', out]);
  const token = fs.readFileSync(out, 'utf8').trim();
  assert.equal(fs.statSync(out).mode & 0o777, 0o600);
  // A second run keeps the file and its token.
  execFileSync('node', [MAIN, 'mint-token', '--data', dataDir, '--out', out]);
  assert.equal(fs.readFileSync(out, 'utf8').trim(), token);
  const db = fs.readFileSync(path.join(dataDir, 'standin.sqlite3'));
  assert.equal(db.includes(Buffer.from(token)), false, 'token stored in clear');
  await withServer({ dataDir }, async (srv) => {
    assert.equal((await api(srv, token)('GET', '/projects/p/tracks/t/takes')).status, 200);
  });
});

test('a take goes up through presigned URLs and comes back down', async () => {
  await withServer({}, async (srv) => {
    const call = api(srv, srv.store.mintToken());
    const reg = await call('POST', '/projects/p1/tracks/t1/takes',
      { duration_ms: null, sample_rate: 48000, start_frame: 0, take_id: 'take-1' });
    assert.equal(reg.status, 201);
    assert.equal(reg.json.take_id, 'take-1');
    assert.equal((await call('GET', '/takes/take-1/download-url?format=opus')).status, 404);

    const bytes = Buffer.from('OggS not really, but bytes all the same');
    const put = await fetch(reg.json.opus_upload_url,
      { method: 'PUT', headers: { 'content-type': 'audio/ogg' }, body: bytes });
    assert.equal(put.status, 200);
    assert.equal((await call('PATCH', '/takes/take-1/status', { status: 'proxy_ready' })).status, 200);

    const list = await call('GET', '/projects/p1/tracks/t1/takes');
    assert.equal(list.json.length, 1);
    assert.equal(list.json[0].upload_status, 'proxy_ready');
    assert.equal(list.json[0].duration_ms, 0); // an integer even when registered without one
    assert.equal(list.json[0].opus_key, 'projects/p1/tracks/t1/takes/take-1.opus');
    assert.deepEqual(Object.keys(list.json[0]), ['id', 'track_id', 'wav_key', 'opus_key',
      'duration_ms', 'sample_rate', 'start_frame', 'upload_status', 'recorded_at']);

    const dl = await call('GET', '/takes/take-1/download-url?format=opus');
    assert.equal(dl.status, 200);
    assert.equal(dl.json.expires_in_secs, 3600);
    const got = await fetch(dl.json.download_url);
    assert.equal(got.status, 200);
    assert.equal(got.headers.get('content-type'), 'audio/ogg');
    assert.deepEqual(Buffer.from(await got.arrayBuffer()), bytes);
    assert.equal((await call('GET', '/takes/take-1/download-url?format=flac')).status, 404);
    assert.equal((await call('GET', '/takes/take-1/download-url?format=wav')).status, 400);

    // Re-registration for the FLAC URL keeps the take; another track may not take the id.
    const again = await call('POST', '/projects/p1/tracks/t1/takes', { sample_rate: 48000, take_id: 'take-1' });
    assert.equal(again.status, 200);
    const other = await call('POST', '/projects/p1/tracks/t2/takes', { sample_rate: 48000, take_id: 'take-1' });
    assert.equal(other.status, 409);
    assert.equal((await call('PATCH', '/takes/nope/status', { status: 'ready' })).status, 404);
    assert.equal((await call('PATCH', '/takes/take-1/status', { status: 'done' })).status, 400);
  });
});

test('registration bodies are checked', async () => {
  await withServer({}, async (srv) => {
    const call = api(srv, srv.store.mintToken());
    const bad = [
      { sample_rate: 48000 },
      { take_id: '', sample_rate: 48000 },
      { take_id: 'a\nb', sample_rate: 48000 },
      { take_id: 'a', sample_rate: 0 },
      { take_id: 'a', sample_rate: 48000.5 },
      { take_id: 'a', sample_rate: 48000, duration_ms: -1 },
      { take_id: 'a', sample_rate: 48000, start_frame: '0' },
    ];
    for (const b of bad) {
      assert.equal((await call('POST', '/projects/p/tracks/t/takes', b)).status, 400, JSON.stringify(b));
    }
    const notJson = await fetch(`${srv.url}/projects/p/tracks/t/takes`, {
      method: 'POST', body: '{"take_id":', headers: { authorization: `Bearer ${srv.store.mintToken()}` },
    });
    assert.equal(notJson.status, 400);
  });
});

test('presigned URLs are refused when anything about them changes', async () => {
  await withServer({}, async (srv, dataDir) => {
    const call = api(srv, srv.store.mintToken());
    const reg = await call('POST', '/projects/p/tracks/t/takes', { sample_rate: 44100, take_id: 'k' });
    const u = new URL(reg.json.opus_upload_url);
    const sig = u.searchParams.get('signature');
    const flipped = (sig[0] === 'a' ? 'b' : 'a') + sig.slice(1);
    const variants = {
      'no query': `${u.origin}${u.pathname}`,
      'flipped signature': reg.json.opus_upload_url.replace(sig, flipped),
      'other expiry': reg.json.opus_upload_url.replace(/expires=\d+/, 'expires=9999999999'),
      'other key': reg.json.opus_upload_url.replace('k.opus', 'j.opus'),
    };
    for (const [name, url] of Object.entries(variants)) {
      const r = await fetch(url, { method: 'PUT', body: 'x' });
      assert.equal(r.status, 403, name);
    }
    // A PUT URL does not read the object back.
    assert.equal((await fetch(reg.json.opus_upload_url)).status, 403);
    // An expired URL, signed with the same secret.
    const past = new Presigner(loadOrCreateSecret(dataDir), srv.url, 10, () => 1000);
    assert.equal((await fetch(past.url('PUT', 'projects/p/tracks/t/takes/k.opus'), { method: 'PUT', body: 'x' })).status, 403);
  });
});

test('the signing secret is made once and survives a restart', async () => {
  const dataDir = tempDir();
  let url;
  await withServer({ dataDir }, async (srv) => {
    const call = api(srv, srv.store.mintToken());
    url = (await call('POST', '/projects/p/tracks/t/takes', { sample_rate: 44100, take_id: 'k' })).json.opus_upload_url;
  });
  assert.equal(fs.statSync(path.join(dataDir, 'presign.key')).mode & 0o777, 0o600);
  const port = new URL(url).port;
  await withServer({ dataDir, port: Number(port) }, async () => {
    assert.equal((await fetch(url, { method: 'PUT', body: 'abc' })).status, 200);
  });
});

test('ids travel percent-encoded inside their segment', async () => {
  assert.deepEqual(matchRoute('GET', '//projects/a%2Fb/tracks/t%3Fx/takes').params,
    { projectId: 'a%2Fb', trackId: 't%3Fx' });
  assert.equal(matchRoute('GET', '/projects/a/b/tracks/t/takes').name, 'unknown');
  assert.equal(matchRoute('PATCH', '/takes/%2E%2E/status').params.takeId, '%2E%2E');
  await withServer({}, async (srv) => {
    const call = api(srv, srv.store.mintToken());
    assert.equal((await call('POST', '/projects/p%3Fq/tracks/a%2Fb/takes',
      { sample_rate: 44100, take_id: '..' })).status, 201);
    const list = await call('GET', '/projects/p%3Fq/tracks/a%2Fb/takes');
    assert.equal(list.json[0].track_id, 'a/b');
    // fetch() itself folds "%2E%2E" as a dot segment, so this one goes out raw.
    assert.equal(await rawRequest(srv.url, 'GET', '/takes/%2E%2E/download-url?format=wav',
      { authorization: `Bearer ${srv.store.mintToken()}` }), 400);
    assert.equal(list.json[0].id, '..');
    assert.equal((await call('GET', '/projects/p%ZZ/tracks/t/takes')).status, 400);
  });
});

test('test control is off unless asked for', async () => {
  await withServer({}, async (srv) => {
    assert.equal((await fetch(`${srv.url}/__test/log`)).status, 404);
    assert.equal((await fetch(`${srv.url}/__test/token`, { method: 'POST' })).status, 404);
  });
});

test('test control scripts replies and logs raw requests', async () => {
  await withServer({ testControl: true }, async (srv) => {
    const token = (await (await fetch(`${srv.url}/__test/token`, { method: 'POST' })).json()).token;
    const script = (route, replies) => fetch(`${srv.url}/__test/script`, {
      method: 'POST', body: JSON.stringify({ route, replies }),
    });
    await script('list', [{ status: 503, body: 'busy' }, { action: 'pass' }]);
    const call = api(srv, token);
    const first = await call('GET', '/projects/p/tracks/t/takes');
    assert.equal(first.status, 503);
    assert.equal(first.text, 'busy');
    assert.equal((await call('GET', '/projects/p/tracks/t/takes')).status, 200);
    assert.equal((await call('GET', '/projects/p/tracks/t/takes')).status, 200);

    await script('status', [{ action: 'close' }]);
    await assert.rejects(call('PATCH', '/takes/x/status', { status: 'ready' }));

    await script('list', [{ action: 'truncate', status: 200, body: '[{"id":' }]);
    await assert.rejects((async () => { const r = await fetch(`${srv.url}/projects/p/tracks/t/takes`); await r.text(); })());

    await script('list', [{ action: 'slow', status: 200, chunks: ['[', ']'], delay_ms: 5 }]);
    assert.equal((await call('GET', '/projects/p/tracks/t/takes')).text, '[]');

    await script('list', [{ action: 'stall', ms: 30, then: { status: 204 } }]);
    assert.equal((await call('GET', '/projects/p/tracks/t/takes')).status, 204);

    assert.equal(await rawRequest(srv.url, 'GET', '//projects/a%2Fb/tracks/%2E%2E/takes',
      { authorization: 'Bearer ' }), 401);
    const log = (await (await fetch(`${srv.url}/__test/log`)).json()).requests;
    const last = log[log.length - 1];
    assert.equal(last.target, '//projects/a%2Fb/tracks/%2E%2E/takes');
    assert.equal(last.route, 'list');
    // HTTP parsers drop trailing blanks of a header value: "Bearer " arrives as "Bearer".
    assert.deepEqual(last.headers.find(([k]) => k === 'authorization'), ['authorization', 'Bearer']);
    const patch = log.find((e) => e.route === 'status');
    assert.equal(patch.body, '{"status":"ready"}');

    await fetch(`${srv.url}/__test/reset`, { method: 'POST' });
    assert.deepEqual((await (await fetch(`${srv.url}/__test/log`)).json()).requests, []);
  });
});
