// Take audio and profile photos in both object stores: the data folder behind the server's own
// /storage/ routes, and an S3-protocol bucket on loopback that the clients reach straight.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';

import { PutObjectCommand } from '@aws-sdk/client-s3';

import { PHOTO_UPLOAD_TTL_SECS } from '../src/config.js';
import { S3Objects } from '../src/objects/s3.js';
import { s3Settings } from '../src/objects/settings.js';
import { MAIN, band, cliEnv, newUser, openSocket, tempDir, withServer } from './helpers.js';
import { startS3Endpoint } from './s3endpoint.js';

let s3;
before(async () => { s3 = await startS3Endpoint(); });
after(() => s3?.close());

const STORES = [
  ['folder', () => ({})],
  ['s3', () => ({ s3: s3.settings })],
];

const put = (url, type, body) => fetch(url, { method: 'PUT', headers: type ? { 'content-type': type } : {}, body });
const bytesOf = async (r) => Buffer.from(await r.arrayBuffer());

for (const [kind, options] of STORES) {
  test(`${kind}: a take's proxy and master go up and down through presigned URLs, checked when marked`, async () => {
    await withServer(options(), async (srv) => {
      const { owner, p, track } = await band(srv);
      const call = owner.call;
      const takeId = crypto.randomUUID();
      const reg = await call('POST', `/projects/${p.id}/tracks/${track.id}/takes`,
        { duration_ms: 1000, sample_rate: 48000, start_frame: 0, take_id: takeId });
      assert.equal(reg.status, 201);
      // The URLs lead straight to the store: the bucket, or this server's own storage routes.
      const storeBase = kind === 's3' ? `${s3.endpoint}/${s3.bucket}/` : `${srv.url}/storage/`;
      for (const u of [reg.json.opus_upload_url, reg.json.flac_upload_url]) assert.ok(u.startsWith(storeBase), u);

      const status = (s) => call('PATCH', `/takes/${takeId}/status`, { status: s });
      const expectRefused = async (s, pattern) => {
        const r = await status(s);
        assert.deepEqual([r.status, pattern.test(r.text)], [409, true], `${s}: ${r.text}`);
      };
      await expectRefused('proxy_ready', /^the Opus proxy of this take has not been uploaded$/);
      await expectRefused('ready', /^no audio of this take has been uploaded$/);
      assert.equal((await call('GET', `/takes/${takeId}/download-url?format=opus`)).status, 404);

      // Bytes too few to be an Ogg Opus file are stored but do not count as the proxy.
      assert.equal((await put(reg.json.opus_upload_url, 'audio/ogg', Buffer.alloc(90))).status, 200);
      await expectRefused('proxy_ready', /smaller than any Ogg Opus file \(91 bytes\)/);
      await expectRefused('ready', /smaller than any Ogg Opus or FLAC file/);

      const opus = Buffer.from(`OggS${'o'.repeat(200)}`);
      assert.equal((await put(reg.json.opus_upload_url, 'audio/ogg', opus)).status, 200);
      assert.deepEqual((await status('proxy_ready')).json, { id: takeId, upload_status: 'proxy_ready' });
      const flac = Buffer.from(`fLaC${'f'.repeat(300)}`);
      assert.equal((await put(reg.json.flac_upload_url, 'audio/flac', flac)).status, 200);
      assert.equal((await status('ready')).status, 200);

      for (const [format, bytes, type] of [['opus', opus, 'audio/ogg'], ['flac', flac, 'audio/flac']]) {
        const dl = await call('GET', `/takes/${takeId}/download-url?format=${format}`);
        assert.equal(dl.status, 200);
        assert.ok(dl.json.download_url.startsWith(storeBase));
        const got = await fetch(dl.json.download_url);
        assert.deepEqual([got.status, got.headers.get('content-type'), await bytesOf(got)], [200, type, bytes], format);
        const part = await fetch(dl.json.download_url, { headers: { range: 'bytes=0-3' } });
        assert.deepEqual([part.status, await part.text()], [206, bytes.subarray(0, 4).toString()]);
      }
      const list = await call('GET', `/projects/${p.id}/tracks/${track.id}/takes`);
      assert.equal(list.json[0].upload_status, 'ready');
    });
  });

  test(`${kind}: a take's status moves only forward, and "ready" needs its master stored`, async () => {
    await withServer(options(), async (srv) => {
      const { owner, collab, p, track } = await band(srv);
      const takeId = crypto.randomUUID();
      const reg = (await owner.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`, { sample_rate: 48000, take_id: takeId })).json;
      const listening = openSocket(srv, p.id, collab.token);
      await listening.next('session_started');
      const steps = [
        // [what is stored by then, status asked for, answer, status the take then has]
        [[], 'pending', 200, 'pending'],
        [['opus'], 'ready', 409, 'pending'],
        [['opus'], 'proxy_ready', 200, 'proxy_ready'],
        [['opus'], 'ready', 409, 'proxy_ready'],
        [['opus'], 'pending', 200, 'proxy_ready'],
        [['opus', 'flac'], 'ready', 200, 'ready'],
        [['opus', 'flac'], 'proxy_ready', 200, 'ready'],
        [['opus', 'flac'], 'failed', 200, 'ready'],
        [['opus', 'flac'], 'ready', 200, 'ready'],
      ];
      const stored = new Set();
      for (const [objects, asked, code, after] of steps) {
        for (const o of objects.filter((x) => !stored.has(x))) {
          const [url, type, bytes] = o === 'opus' ? [reg.opus_upload_url, 'audio/ogg', `OggS${'o'.repeat(200)}`]
            : [reg.flac_upload_url, 'audio/flac', `fLaC${'f'.repeat(300)}`];
          assert.equal((await put(url, type, Buffer.from(bytes))).status, 200);
          stored.add(o);
        }
        const r = await owner.call('PATCH', `/takes/${takeId}/status`, { status: asked });
        const now = (await owner.call('GET', `/projects/${p.id}/tracks/${track.id}/takes`)).json[0].upload_status;
        assert.deepEqual([r.status, now], [code, after], `${asked} with ${objects.join('+') || 'nothing'}: ${r.text}`);
        if (code === 409) assert.match(r.text, /^the FLAC master of this take has not been uploaded$/);
        else assert.equal(r.json.upload_status, after);
      }
      // The others heard each step forward and never a step back: what a track added afterwards
      // announces comes after all of it.
      await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'Later' });
      await listening.next('tracks_changed');
      assert.deepEqual(listening.queue.filter((m) => m.type === 'take_upload_status_changed').map((m) => m.payload.status),
        ['pending', 'proxy_ready', 'ready', 'ready']);
      listening.ws.close();
    });
  });

  test(`${kind}: deleting a track deletes the objects of its takes`, async () => {
    await withServer(options(), async (srv) => {
      const { owner, p, track } = await band(srv);
      const keep = (await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'Keep' })).json;
      const upload = async (trackId) => {
        const takeId = crypto.randomUUID();
        const reg = await owner.call('POST', `/projects/${p.id}/tracks/${trackId}/takes`, { sample_rate: 48000, take_id: takeId });
        assert.equal((await put(reg.json.opus_upload_url, 'audio/ogg', Buffer.alloc(200, 1))).status, 200);
        assert.equal((await owner.call('PATCH', `/takes/${takeId}/status`, { status: 'proxy_ready' })).status, 200);
        const url = (await owner.call('GET', `/takes/${takeId}/download-url?format=opus`)).json.download_url;
        return { take: await srv.store.take(takeId), url };
      };
      const gone = await upload(track.id);
      const kept = await upload(keep.id);
      assert.equal((await owner.call('DELETE', `/tracks/${track.id}`)).status, 204);
      assert.equal(await srv.ctx.objects.head(gone.take.opus_object), null);
      assert.equal((await fetch(gone.url)).status, 404);
      assert.equal((await srv.ctx.objects.head(kept.take.opus_object))?.size, 200);
      assert.equal((await fetch(kept.url)).status, 200);
    });
  });

  test(`${kind}: a photo upload URL takes only the image it was asked for, before and after its adoption`, async () => {
    await withServer(options(), async (srv) => {
      // Filled before the first request: the filling holds the process up for a while on a busy
      // machine, and a kept-alive connection could reach its idle limit in between.
      const huge = Buffer.alloc(50 * 1024 * 1024, 7);
      const png = Buffer.from('\x89PNG declared');
      const owner = await newUser(srv, 'Pia');
      for (const [declared, code] of [
        // Without its type and size the URL would be signed for the key alone: any body at all.
        [undefined, 400],
        [{ content_type: 'image/png' }, 400],
        [{ size: 10 }, 400],
        [{ content_type: 'image/png', size: huge.length }, 413],
        [{ content_type: 'image/png', size: 10 * 1024 * 1024 + 1 }, 413],
        [{ content_type: 'text/html', size: 10 }, 415],
      ]) {
        assert.equal((await owner.call('POST', '/profile/photo-upload-url', declared)).status, code, JSON.stringify(declared));
      }
      const { upload_url: url, photo_key: key } = (await owner.call('POST', '/profile/photo-upload-url',
        { content_type: 'image/png', size: png.length })).json;
      // More than it said is refused by the store itself, before and after the photo is taken
      // (refused from its head, the rest of the body may meet a closed connection).
      const tooBig = async () => {
        const refused = await put(url, 'image/png', huge).then((r) => r.status, (e) => e.cause?.code ?? e.message);
        assert.ok([403, 413, 'EPIPE', 'ECONNRESET', 'UND_ERR_SOCKET'].includes(refused), String(refused));
        assert.ok(((await srv.ctx.objects.head(key))?.size ?? 0) <= png.length);
      };
      await tooBig();
      // Another image type, or a body a byte shorter or longer, is not the image it was asked for.
      for (const [type, body] of [['image/jpeg', png], ['image/png', png.subarray(1)], ['image/png', Buffer.concat([png, png.subarray(0, 1)])]]) {
        assert.equal((await put(url, type, body)).status, 403, `${type} ${body.length}`);
      }
      assert.equal(await srv.ctx.objects.head(key), null);
      assert.equal((await put(url, 'image/png', png)).status, 200);
      const shown = await fetch((await owner.call('GET', '/profile')).json.photo_url);
      assert.deepEqual([shown.status, await bytesOf(shown)], [200, png]);
      await tooBig();
      await owner.call('GET', '/profile');
      assert.deepEqual(await bytesOf(await fetch((await owner.call('GET', '/profile')).json.photo_url)), png);
    });
  });

  test(`${kind}: a profile photo is uploaded without authorisation, served, and replaced`, async () => {
    await withServer(options(), async (srv) => {
      const { owner, collab, p } = await band(srv);
      // The URL is asked for an image of `asked` type and the body's size; `type` is what is sent.
      const upload = async (type, body, asked = type) => {
        const { upload_url: url, photo_key: key } = (await owner.call('POST', '/profile/photo-upload-url',
          { content_type: asked, size: Buffer.byteLength(body) })).json;
        return { key, status: (await put(url, type, body)).status };
      };
      const photoOf = async (who) => {
        const url = (await who.call('GET', `/profiles/${owner.id}`)).json.photo_url;
        const r = await fetch(url);
        return [r.headers.get('content-type'), await bytesOf(r)];
      };
      const png = Buffer.from('\x89PNG first');
      const first = await upload('image/png', png);
      assert.equal(first.status, 200);
      // The page reads its own profile after the upload.
      const mine = await owner.call('GET', '/profile');
      assert.ok(mine.json?.photo_url, mine.text);
      assert.deepEqual(await photoOf(collab), ['image/png', png]);
      const members = (await collab.call('GET', `/projects/${p.id}/members`)).json;
      assert.deepEqual([(await fetch(members.find((m) => m.user_id === owner.id).photo_url)).status], [200]);

      // Not an image, sent to a URL asked for one: refused at once by either store (the folder
      // knows no such photo type; the bucket's signature names the type), and the photo stays.
      const text = await upload('text/html', '<script>alert(1)</script>', 'image/png');
      assert.equal(text.status, kind === 'folder' ? 415 : 403);
      await owner.call('GET', '/profile');
      assert.deepEqual(await photoOf(collab), ['image/png', png]);
      assert.equal(await srv.ctx.objects.head(text.key), null);

      const jpeg = Buffer.from('\xff\xd8\xff second');
      assert.equal((await upload('image/jpeg', jpeg)).status, 200);
      await owner.call('GET', '/profile');
      assert.deepEqual(await photoOf(collab), ['image/jpeg', jpeg]);
      assert.equal(await srv.ctx.objects.head(first.key), null, 'the replaced photo is deleted');

      // A bucket upload nobody looked at before the next one was asked for is deleted then; the
      // folder has made it the photo on arrival.
      const unseen = await upload('image/png', png);
      await owner.call('POST', '/profile/photo-upload-url', { content_type: 'image/png', size: png.length });
      assert.equal((await srv.ctx.objects.head(unseen.key))?.size ?? null, kind === 'folder' ? png.length : null);
    });
  });
}

test('s3: the bucket takes an upload only as it was signed: same type, same key, unchanged and in time', async () => {
  await withServer({ s3: s3.settings }, async (srv) => {
    const owner = await newUser(srv);
    const p = (await owner.call('POST', '/projects', { name: 'P', sample_rate: 48000, bpm: 120, time_sig: '4/4' })).json;
    const track = (await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'T' })).json;
    const takeId = crypto.randomUUID();
    const reg = await owner.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`, { sample_rate: 48000, take_id: takeId });
    const url = reg.json.opus_upload_url;
    const sig = new URL(url).searchParams.get('X-Amz-Signature');
    const key = (await srv.store.take(takeId)).opus_object;
    // Signed by the same credentials two hours ago, valid for one.
    const old = new S3Objects(s3.settings, { ttlSecs: 3600, now: () => Date.now() - 2 * 3600 * 1000 });
    const refused = [
      ['another content type', url, 'audio/flac'],
      ['no content type', url, null],
      ['a forged signature', url.replace(sig, (sig[0] === 'a' ? 'b' : 'a') + sig.slice(1)), 'audio/ogg'],
      ['a longer expiry', url.replace(/X-Amz-Expires=\d+/, 'X-Amz-Expires=604800'), 'audio/ogg'],
      ['another key', url.replace(`${takeId}.opus`, `${crypto.randomUUID()}.opus`), 'audio/ogg'],
      ['an expired URL', await old.putUrl(key, { contentType: 'audio/ogg' }), 'audio/ogg'],
    ];
    for (const [name, u, type] of refused) {
      const r = await put(u, type, Buffer.alloc(200));
      assert.equal(r.status, 403, name);
    }
    assert.equal(await srv.ctx.objects.head(key), null);
    // A PUT URL does not read, and the server has no storage routes of its own.
    assert.equal((await fetch(url)).status, 403);
    assert.equal((await fetch(`${srv.url}/storage/${encodeURIComponent(key)}`)).status, 404);
    await old.close();
  });
});

test('s3 settings: a bucket needs credentials, from the environment or an owner-only file', () => {
  const dir = tempDir();
  const file = (name, mode, text) => {
    const f = path.join(dir, name);
    fs.writeFileSync(f, text, { mode });
    fs.chmodSync(f, mode);
    return f;
  };
  const secret = 'very-secret-key-0123';
  const good = file('good.json', 0o600, JSON.stringify({ access_key_id: 'AK', secret_access_key: secret }));
  const open = file('open.json', 0o644, JSON.stringify({ access_key_id: 'AK', secret_access_key: secret }));
  const broken = file('broken.json', 0o600, `{"secret_access_key": "${secret}"`);
  const cases = [
    ['no bucket', {}, {}, null],
    ['keys from the environment', {}, { SORVANE_S3_BUCKET: 'b', AWS_ACCESS_KEY_ID: 'AK', AWS_SECRET_ACCESS_KEY: secret },
      { bucket: 'b', region: 'us-east-1', forcePathStyle: false, endpoint: undefined, credentials: { accessKeyId: 'AK', secretAccessKey: secret } }],
    ['options over the environment, keys from a file',
      { s3Bucket: 'o', s3Region: 'eu-west-1', s3ForcePathStyle: true, s3Endpoint: 'http://127.0.0.1:9000', s3Credentials: good },
      { SORVANE_S3_BUCKET: 'e', AWS_ACCESS_KEY_ID: 'X', AWS_SECRET_ACCESS_KEY: 'Y' },
      { bucket: 'o', region: 'eu-west-1', forcePathStyle: true, endpoint: 'http://127.0.0.1:9000', credentials: { accessKeyId: 'AK', secretAccessKey: secret } }],
    ['no credentials', { s3Bucket: 'b' }, {}, /needs credentials/],
    ['a file others may read', { s3Bucket: 'b', s3Credentials: open }, {}, /readable by its owner only/],
    ['a file that is not JSON', { s3Bucket: 'b', s3Credentials: broken }, {}, /not one JSON object/],
    ['a missing file', { s3Bucket: 'b', s3Credentials: path.join(dir, 'none.json') }, {}, /cannot be read: ENOENT/],
    ['an endpoint that is not http', { s3Bucket: 'b', s3Endpoint: 'file:///etc' }, { AWS_ACCESS_KEY_ID: 'A', AWS_SECRET_ACCESS_KEY: 'B' }, /http or https/],
  ];
  for (const [name, opts, env, want] of cases) {
    if (want instanceof RegExp) {
      assert.throws(() => s3Settings(opts, env), (e) => want.test(e.message) && !e.message.includes(secret), name);
    } else {
      const got = s3Settings(opts, env);
      assert.deepEqual(got, want, name);
    }
  }
});

test('s3: serve refuses to start with a credentials file others may read, and never prints the secret', () => {
  const dir = tempDir();
  const creds = path.join(dir, 'creds.json');
  fs.writeFileSync(creds, JSON.stringify({ access_key_id: 'AK', secret_access_key: 'never-shown-secret' }), { mode: 0o640 });
  fs.chmodSync(creds, 0o640);
  const r = spawnSync('node', [MAIN, 'serve', '--data', path.join(dir, 'data'), '--port', '0', '--s3-bucket', 'b',
    '--s3-credentials', creds], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /must be readable by its owner only/);
  assert.equal(r.stdout, '');
  assert.ok(!r.stderr.includes('never-shown-secret'));
});

test('s3: serve refuses to start, in one line, with a bucket it cannot use', async () => {
  const dir = tempDir();
  const wrong = path.join(dir, 'wrong.json');
  fs.writeFileSync(wrong, JSON.stringify({ access_key_id: 'S3RVER', secret_access_key: 'not-the-secret' }), { mode: 0o600 });
  for (const [bucket, creds, why] of [
    [s3.bucket, wrong, /^\[standin\] the S3 bucket sorvane-test cannot be used: access is denied/],
    ['no-such-bucket', s3.credentialsFile, /^\[standin\] the S3 bucket no-such-bucket cannot be used: it does not exist$/],
  ]) {
    // Not spawnSync: the bucket's server runs in this process.
    const child = spawn('node', [MAIN, 'serve', '--data', path.join(dir, 'data'), '--port', '0', '--s3-bucket', bucket,
      '--s3-endpoint', s3.endpoint, '--s3-force-path-style', '--s3-credentials', creds], { env: await cliEnv(path.join(dir, 'data')) });
    const r = { stdout: '', stderr: '' };
    child.stdout.on('data', (d) => { r.stdout += d; });
    child.stderr.on('data', (d) => { r.stderr += d; });
    r.status = await new Promise((resolve) => child.once('close', resolve));
    assert.equal(r.status, 1, r.stderr);
    const ours = r.stderr.split('\n').filter((l) => l.startsWith('[standin]'));
    assert.equal(ours.length, 1, r.stderr);
    assert.match(ours[0], why);
    assert.equal(r.stdout, '');
    assert.ok(!r.stderr.includes('not-the-secret'));
  }
});

test('s3: what the bucket holds is checked at each look: size, type, the object announced, deleted tracks, photos', async () => {
  let t = Date.now();
  await withServer({ s3: s3.settings, limits: { maxObjectBytes: 4096 }, now: () => t, maintenanceMs: 20 }, async (srv) => {
    const { owner, collab, p, track } = await band(srv);
    const opus = Buffer.from(`OggS${'o'.repeat(200)}`);
    const take = async (trackId = track.id) => {
      const id = crypto.randomUUID();
      const reg = (await owner.call('POST', `/projects/${p.id}/tracks/${trackId}/takes`, { take_id: id, sample_rate: 48000 })).json;
      return { id, reg, row: await srv.store.take(id) };
    };
    const status = (id, s) => owner.call('PATCH', `/takes/${id}/status`, { status: s });
    const download = (id) => collab.call('GET', `/takes/${id}/download-url?format=opus`);

    // Too large, or not of its kind (put behind the URLs' back): refused at the look and deleted.
    const big = await take();
    assert.equal((await put(big.reg.opus_upload_url, 'audio/ogg', Buffer.alloc(5000, 1))).status, 200);
    const tooBig = await status(big.id, 'proxy_ready');
    assert.deepEqual([tooBig.status, /larger than 4096 bytes/.test(tooBig.text)], [413, true], tooBig.text);
    assert.equal(await srv.ctx.objects.head(big.row.opus_object), null);
    const typed = await take();
    await srv.ctx.objects.client.send(new PutObjectCommand({ Bucket: s3.bucket, Key: typed.row.opus_object, Body: opus, ContentType: 'text/html' }));
    assert.equal((await status(typed.id, 'proxy_ready')).status, 415);
    assert.equal((await download(typed.id)).status, 404);

    // Announced, the proxy must stay the same object: sent again as it was, it is; replaced, it
    // is deleted and no longer handed out.
    const k = await take();
    assert.equal((await put(k.reg.opus_upload_url, 'audio/ogg', opus)).status, 200);
    assert.equal((await status(k.id, 'proxy_ready')).status, 200);
    assert.equal((await put(k.reg.opus_upload_url, 'audio/ogg', opus)).status, 200);
    assert.equal((await download(k.id)).status, 200);
    assert.equal((await put(k.reg.opus_upload_url, 'audio/ogg', Buffer.from(`OggS${'x'.repeat(300)}`))).status, 200);
    const replaced = await download(k.id);
    assert.deepEqual([replaced.status, /replaced after it was marked ready/.test(replaced.text)], [409, true], replaced.text);
    assert.equal(await srv.ctx.objects.head(k.row.opus_object), null);
    assert.equal((await download(k.id)).status, 404);

    // A deleted track's upload URL still works at the bucket; what it puts back goes once the
    // URL has expired.
    const doomed = (await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'Gone' })).json;
    const orphan = await take(doomed.id);
    assert.equal((await owner.call('DELETE', `/tracks/${doomed.id}`)).status, 204);
    assert.equal((await put(orphan.reg.opus_upload_url, 'audio/ogg', opus)).status, 200);
    assert.ok(await srv.ctx.objects.head(orphan.row.opus_object));
    t += (3600 + 120) * 1000;
    while (await srv.ctx.objects.head(orphan.row.opus_object)) await new Promise((r) => setTimeout(r, 20));
    t = Date.now();

    // A photo's upload URL lives minutes; the photo members get is the server's own copy with the
    // checked type, which the upload URL cannot change afterwards; a photo too large is refused.
    const png = Buffer.from('\x89PNG real');
    const { upload_url: url } = (await owner.call('POST', '/profile/photo-upload-url', { content_type: 'image/png', size: png.length })).json;
    assert.ok(Number(new URL(url).searchParams.get('X-Amz-Expires')) <= 300);
    assert.equal((await put(url, 'image/png', png)).status, 200);
    const shown = (await owner.call('GET', '/profile')).json.photo_url;
    assert.equal((await put(url, 'text/html', '<script>alert(1)</script>')).status, 403);
    assert.equal((await put(url, 'image/png', Buffer.from('\x89PNG evil'))).status, 200);
    await owner.call('GET', '/profile');
    const got = await fetch((await collab.call('GET', `/profiles/${owner.id}`)).json.photo_url);
    assert.deepEqual([got.headers.get('content-type'), await bytesOf(got)], ['image/png', png]);
    assert.equal(new URL(shown).pathname, new URL(got.url).pathname);
    // Put behind the URLs' back, an image too large is still not adopted.
    const { photo_key: hugeKey } = (await owner.call('POST', '/profile/photo-upload-url', { content_type: 'image/png', size: 8 })).json;
    await srv.ctx.objects.client.send(new PutObjectCommand({ Bucket: s3.bucket, Key: hugeKey, Body: Buffer.alloc(10 * 1024 * 1024 + 1), ContentType: 'image/png' }));
    await owner.call('GET', '/profile');
    assert.equal(await srv.ctx.objects.head(hugeKey), null);
    assert.equal(new URL((await collab.call('GET', `/profiles/${owner.id}`)).json.photo_url).pathname, new URL(shown).pathname);
  });
});

test('s3: a photo upload that no read of the profile adopted is deleted once its URL has expired', async () => {
  let t = Date.now();
  await withServer({ s3: s3.settings, now: () => t, maintenanceMs: 20 }, async (srv) => {
    const owner = await newUser(srv, 'Ola');
    const upload = async (png) => {
      const { upload_url: url, photo_key: key } = (await owner.call('POST', '/profile/photo-upload-url',
        { content_type: 'image/png', size: png.length })).json;
      assert.equal((await put(url, 'image/png', png)).status, 200);
      return key;
    };
    const photo = Buffer.from('\x89PNG adopted');
    const adoptedKey = await upload(photo);
    const shown = (await owner.call('GET', '/profile')).json.photo_url;
    // The page asks and puts, but never reads its profile again (or a script asks only to store).
    const left = await upload(Buffer.from('\x89PNG left behind'));
    assert.ok(await srv.ctx.objects.head(left));

    // The clock stands past the URL's life; the sweep that starts after one which began then has
    // seen it.
    t += (PHOTO_UPLOAD_TTL_SECS + 61) * 1000;
    const swept = new Promise((resolve) => {
      const due = srv.store.duePurges.bind(srv.store);
      let seen = 0;
      srv.store.duePurges = (now, ...rest) => {
        if (now * 1000 >= t - 999 && ++seen === 2) resolve();
        return due(now, ...rest);
      };
    });
    await swept;
    assert.equal(await srv.ctx.objects.head(left), null, 'the upload outlived its URL');
    assert.equal(await srv.ctx.objects.head(adoptedKey), null);
    const mine = (await owner.call('GET', '/profile')).json.photo_url;
    assert.equal(new URL(mine).pathname, new URL(shown).pathname);
    assert.deepEqual(await bytesOf(await fetch(mine)), photo);
  });
});

// After an upload the page and its account menu read the profile together, often beside a save of
// the form: each read finds the same upload, and the first to copy it deletes it. Whichever way
// they interleave, every read answers the new photo, the old one goes, nothing is left behind, and
// the save holds. The orders that part them are forced by holding the second look at the upload,
// or the second copy of it, until the first read has deleted it; `null` leaves them free.
test('s3: reads of the profile at once after an upload adopt it once, in any order, beside a save', async () => {
  await withServer({ s3: s3.settings }, async (srv) => {
    const owner = await newUser(srv, 'Ada');
    const objects = srv.ctx.objects;
    const own = { head: objects.head, copy: objects.copy, remove: objects.remove };
    const keyOf = (photoUrl) => decodeURIComponent(new URL(photoUrl).pathname).split(`/${s3.bucket}/`)[1];
    let before = null;
    for (const [round, held] of [null, 'head', 'copy', null, 'head', 'copy'].entries()) {
      const png = Buffer.from(`\x89PNG round ${round}`);
      const { upload_url: url, photo_key: key } = (await owner.call('POST', '/profile/photo-upload-url',
        { content_type: 'image/png', size: png.length })).json;
      assert.equal((await put(url, 'image/png', png)).status, 200);
      let calls = 0;
      let opened;
      const deleted = new Promise((resolve) => { opened = resolve; });
      objects.remove = async (k) => {
        await own.remove.call(objects, k);
        if (k === key) opened();
      };
      objects.head = own.head;
      objects.copy = own.copy;
      if (held) {
        objects[held] = async (k, ...rest) => {
          if (k === key && ++calls === 2) await deleted;
          return own[held].call(objects, k, ...rest);
        };
      }
      const reads = Array.from({ length: 3 }, () => owner.call('GET', '/profile'));
      const save = owner.call('PATCH', '/profile', { display_name: `Ada ${round}`, bio: `round ${round}` });
      // A read that answers without deleting anything lets the held one go too.
      for (const r of reads) r.then(opened, opened);
      const replies = await Promise.all(reads);
      const label = `round ${round}, ${held ?? 'free'}`;
      assert.deepEqual(replies.map((r) => r.status), [200, 200, 200], `${label}: ${replies.map((r) => r.text).join(' | ')}`);
      const shown = new Set(replies.map((r) => r.json.photo_url && new URL(r.json.photo_url).pathname));
      assert.equal(shown.size, 1, `${label}: ${[...shown].join(' ')}`);
      const got = await fetch(replies[0].json.photo_url);
      assert.deepEqual([got.status, await bytesOf(got)], [200, png], label);
      assert.equal((await save).status, 200, label);
      const mine = (await owner.call('GET', '/profile')).json;
      assert.deepEqual([mine.display_name, mine.bio, new URL(mine.photo_url).pathname], [`Ada ${round}`, `round ${round}`, [...shown][0]], label);
      // The upload and the photo it replaced are gone from the bucket.
      const [upload, replaced] = [await own.head.call(objects, key), before && await own.head.call(objects, before)];
      assert.deepEqual([upload, replaced], [null, null], label);
      before = keyOf(mine.photo_url);
    }
    Object.assign(objects, own);
  });
});
