// The requests the native half makes, as its tests make them: test control on, the native tests'
// token, made-up project and track ids.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

import { Presigner, loadOrCreateSecret } from '../src/presign.js';
import { DEFAULT_PORT } from '../src/config.js';
import { MAIN, api, cliEnv, nativeToken, rawRequest, storedBytes, tempDir, withServer } from './helpers.js';

const ctl = { testControl: true };

test('the default port is the one the app assumes', () => {
  assert.equal(DEFAULT_PORT, 8787);
});

test('every API route wants a known bearer token', async () => {
  await withServer(ctl, async (srv) => {
    const good = await nativeToken(srv);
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
  const env = await cliEnv(dataDir);
  execFileSync('node', [MAIN, 'mint-token', '--data', dataDir, '--out', out], { env });
  const token = fs.readFileSync(out, 'utf8').trim();
  assert.equal(fs.statSync(out).mode & 0o777, 0o600);
  // A second run keeps the file and its token.
  execFileSync('node', [MAIN, 'mint-token', '--data', dataDir, '--out', out], { env });
  assert.equal(fs.readFileSync(out, 'utf8').trim(), token);
  assert.equal((await storedBytes(dataDir)).includes(Buffer.from(token)), false, 'token stored in clear');
  await withServer({ dataDir }, async (srv) => {
    const me = await api(srv, token)('GET', '/auth/user');
    assert.equal(me.status, 200);
    assert.equal(me.json.email, 'dev@standin.invalid');
    assert.equal((await api(srv, token)('GET', '/profile')).status, 200);
  });
});

test('a take goes up through presigned URLs and comes back down', async () => {
  await withServer(ctl, async (srv) => {
    const call = api(srv, await nativeToken(srv));
    const reg = await call('POST', '/projects/p1/tracks/t1/takes',
      { duration_ms: null, sample_rate: 48000, start_frame: 0, take_id: 'take-1' });
    assert.equal(reg.status, 201);
    assert.deepEqual(Object.keys(reg.json), ['take_id', 'opus_upload_url', 'flac_upload_url']);
    assert.equal(reg.json.take_id, 'take-1');
    assert.equal((await call('GET', '/takes/take-1/download-url?format=opus')).status, 404);
    // Nothing uploaded yet: the take cannot be marked as having audio.
    assert.equal((await call('PATCH', '/takes/take-1/status', { status: 'proxy_ready' })).status, 409);
    assert.equal((await call('PATCH', '/takes/take-1/status', { status: 'ready' })).status, 409);

    // An upload too small to be a file of its kind (here empty, then cut short) is not audio.
    for (const cut of [Buffer.alloc(0), Buffer.alloc(90)]) {
      const r = await fetch(reg.json.opus_upload_url, { method: 'PUT', headers: { 'content-type': 'audio/ogg' }, body: cut });
      assert.equal(r.status, 200);
      for (const status of ['proxy_ready', 'ready']) {
        const refused = await call('PATCH', '/takes/take-1/status', { status });
        assert.equal(refused.status, 409, `${status} after ${cut.length} bytes`);
        assert.match(refused.text, /smaller than any Ogg Opus/);
      }
    }

    const bytes = Buffer.from(`OggS ${'-'.repeat(61)} not really, but bytes all the same`);
    const n = bytes.length;
    const put = await fetch(reg.json.opus_upload_url,
      { method: 'PUT', headers: { 'content-type': 'audio/ogg' }, body: bytes });
    assert.equal(put.status, 200);
    const st = await call('PATCH', '/takes/take-1/status', { status: 'proxy_ready' });
    assert.equal(st.status, 200);
    assert.deepEqual(st.json, { id: 'take-1', upload_status: 'proxy_ready' });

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
    // Media players ask for ranges.
    const ranges = [['bytes=0-3', 206, 'OggS', `bytes 0-3/${n}`], [`bytes=${n - 4}-`, 206, 'same', `bytes ${n - 4}-${n - 1}/${n}`],
      ['bytes=-4', 206, 'same', `bytes ${n - 4}-${n - 1}/${n}`], [`bytes=${n - 9}-1000`, 206, 'all the same', `bytes ${n - 9}-${n - 1}/${n}`],
      [`bytes=${n}-`, 416, '', `bytes */${n}`]];
    for (const [range, status, body, contentRange] of ranges) {
      const r = await fetch(dl.json.download_url, { headers: { range } });
      assert.deepEqual([r.status, await r.text(), r.headers.get('content-range')],
        [status, body === 'all the same' ? bytes.subarray(n - 9).toString() : body, contentRange], range);
    }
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
  await withServer(ctl, async (srv) => {
    const token = await nativeToken(srv);
    const call = api(srv, token);
    const bad = [
      { sample_rate: 48000 },
      { take_id: '', sample_rate: 48000 },
      { take_id: 'a\nb', sample_rate: 48000 },
      { take_id: 'a', sample_rate: 0 },
      { take_id: 'a', sample_rate: 48000.5 },
      { take_id: 'a', sample_rate: '48000' },
      { take_id: 'a', sample_rate: 48000, duration_ms: -1 },
      { take_id: 'a', sample_rate: 48000, start_frame: '0' },
      { take_id: '\ud800', sample_rate: 48000 },
      [],
    ];
    for (const b of bad) {
      const r = await call('POST', '/projects/p/tracks/t/takes', b);
      assert.equal(r.status, 400, JSON.stringify(b));
      assert.match(r.headers.get('content-type'), /^text\/plain/);
      assert.ok(r.text.length > 0);
    }
    const raw = (body) => fetch(`${srv.url}/projects/p/tracks/t/takes`, {
      method: 'POST', body, headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    });
    assert.equal((await raw('{"take_id":')).status, 400);
    // Bytes that are not UTF-8 are refused, not rewritten.
    const notUtf8 = Buffer.concat([Buffer.from('{"take_id":"'), Buffer.from([0xff, 0xfe]),
      Buffer.from('","sample_rate":48000}')]);
    const r = await raw(notUtf8);
    assert.equal(r.status, 400);
    assert.equal(await r.text(), 'body is not valid UTF-8');
  });
});

test('presigned URLs are refused when anything about them changes', async () => {
  await withServer(ctl, async (srv, dataDir) => {
    const call = api(srv, await nativeToken(srv));
    const reg = await call('POST', '/projects/p/tracks/t/takes', { sample_rate: 44100, take_id: 'k' });
    const u = new URL(reg.json.opus_upload_url);
    const sig = u.searchParams.get('signature');
    const flipped = (sig[0] === 'a' ? 'b' : 'a') + sig.slice(1);
    const variants = {
      'no query': `${u.origin}${u.pathname}`,
      'flipped signature': reg.json.opus_upload_url.replace(sig, flipped),
      'other expiry': reg.json.opus_upload_url.replace(/expires=\d+/, 'expires=9999999999'),
      'other key': reg.json.opus_upload_url.replace('k.opus', 'j.opus'),
      'repeated signature': `${reg.json.opus_upload_url}&signature=${sig}`,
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
  await withServer({ dataDir, ...ctl }, async (srv) => {
    const call = api(srv, await nativeToken(srv));
    url = (await call('POST', '/projects/p/tracks/t/takes', { sample_rate: 44100, take_id: 'k' })).json.opus_upload_url;
  });
  assert.equal(fs.statSync(path.join(dataDir, 'presign.key')).mode & 0o777, 0o600);
  const u = new URL(url);
  await withServer({ dataDir, port: Number(u.port) }, async (srv) => {
    // On a fresh connection: fetch() could reuse one that the first server closed.
    assert.equal(await rawRequest(srv.url, 'PUT', u.pathname + u.search, {}, 'abc'), 200);
  });
});

test('ids travel percent-encoded inside their segment', async () => {
  await withServer(ctl, async (srv) => {
    const token = await nativeToken(srv);
    const call = api(srv, token);
    assert.equal((await call('POST', '/projects/p%3Fq/tracks/a%2Fb/takes',
      { sample_rate: 44100, take_id: '..' })).status, 201);
    const list = await call('GET', '/projects/p%3Fq/tracks/a%2Fb/takes');
    assert.equal(list.json[0].track_id, 'a/b');
    assert.equal(list.json[0].id, '..');
    // A "/" in an id cannot make two takes share an object key.
    assert.equal(list.json[0].wav_key, 'projects/p%3Fq/tracks/a%2Fb/takes/...wav');
    await call('POST', '/projects/p%3Fq/tracks/a/takes', { sample_rate: 44100, take_id: 'b/..' });
    const keys = new Set((await call('GET', '/projects/p%3Fq/tracks/a/takes')).json.map((t) => t.wav_key));
    assert.equal(keys.has(list.json[0].wav_key), false);
    // fetch() itself folds "%2E%2E" as a dot segment, so these go out raw.
    const auth = { authorization: `Bearer ${token}` };
    assert.equal(await rawRequest(srv.url, 'GET', '/takes/%2E%2E/download-url?format=wav', auth), 400);
    assert.equal(await rawRequest(srv.url, 'GET', '//projects/p%3Fq/tracks/a%2Fb/takes', auth), 200);
    assert.equal(await rawRequest(srv.url, 'GET', '/projects/a/b/tracks/t/takes', auth), 404);
    for (const bad of ['p%ZZ', 'p%FF', 'p%C3']) {
      assert.equal((await call('GET', `/projects/${bad}/tracks/t/takes`)).status, 400, bad);
    }
  });
});

test('test control is off unless asked for, and never on the default data folder', async () => {
  await withServer({}, async (srv) => {
    assert.equal((await fetch(`${srv.url}/__test/log`)).status, 404);
    assert.equal((await fetch(`${srv.url}/__test/token`, { method: 'POST' })).status, 404);
  });
  const r = (() => {
    try {
      execFileSync('node', [MAIN, 'serve', '--test-control', '--port', '0'], { stdio: 'pipe' });
      return null;
    } catch (e) {
      return e;
    }
  })();
  assert.notEqual(r, null);
  assert.match(r.stderr.toString(), /test-control needs its own --data folder/);
});

test('test control scripts replies and logs raw requests', async () => {
  await withServer(ctl, async (srv) => {
    const token = await nativeToken(srv);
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
