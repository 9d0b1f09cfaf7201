// What the data folder keeps: no stale objects, no activity per socket, a development token
// that is renewed once it no longer works.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { MAIN, api, band, cliEnv, newUser, openSocket, tempDir, withServer } from './helpers.js';

const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
const files = (dataDir) => fs.readdirSync(path.join(dataDir, 'objects'));

test('a replaced photo and the objects of a deleted track are removed, and stay removed', async () => {
  await withServer({}, async (srv, dataDir) => {
    const u = await newUser(srv);
    for (let i = 0; i < 3; i++) {
      const { upload_url: url } = (await u.call('POST', '/profile/photo-upload-url', { content_type: 'image/png', size: PNG.length })).json;
      assert.equal((await fetch(url, { method: 'PUT', headers: { 'content-type': 'image/png' }, body: PNG })).status, 200);
    }
    assert.equal(files(dataDir).length, 1);
    const photo = (await u.call('GET', '/profile')).json.photo_url;
    assert.equal((await fetch(photo)).status, 200);

    const { owner, p, track } = await band(srv);
    const id = crypto.randomUUID();
    const reg = (await owner.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`, { take_id: id, sample_rate: 48000 })).json;
    assert.equal((await fetch(reg.opus_upload_url, { method: 'PUT', body: Buffer.alloc(200) })).status, 200);
    assert.equal(files(dataDir).length, 2);
    assert.equal((await owner.call('DELETE', `/tracks/${track.id}`)).status, 204);
    assert.equal(files(dataDir).length, 1);
    // An upload URL of the deleted take stores nothing any more.
    assert.equal((await fetch(reg.flac_upload_url, { method: 'PUT', body: Buffer.alloc(200) })).status, 404);
    assert.equal(files(dataDir).length, 1);
    assert.equal((await srv.store.db.get('SELECT CAST(COUNT(*) AS INTEGER) AS n FROM objects')).n, 1);
  });
});

test('reconnecting to a session records it once, not once per socket', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p } = await band(srv);
    for (let i = 0; i < 25; i++) {
      const s = openSocket(srv, p.id, i % 2 ? owner.token : collab.token);
      await s.next('session_started');
      s.ws.close();
      await s.closed;
    }
    // The hub writes a session's entries after the sockets come and go: the last end is in once
    // what it has queued is written and the newest entry is that end.
    const newest = async () => (await owner.call('GET', `/projects/${p.id}/activity?limit=1`)).json[0]?.event_type;
    for (;;) {
      await srv.ctx.sessions.settled();
      if (await newest() === 'session_ended') break;
      await new Promise((r) => setTimeout(r, 10));
    }
    await owner.call('POST', `/projects/${p.id}/messages`, { text: 'still here' });
    const kinds = (await owner.call('GET', `/projects/${p.id}/activity?limit=50`)).json.map((e) => e.event_type);
    assert.equal(kinds.filter((k) => k === 'session_started').length, 1, kinds.join());
    assert.ok(kinds.filter((k) => k === 'session_ended').length <= 1, kinds.join());
  });
});

test('the development token is minted again once the one in its file no longer works', async () => {
  const dataDir = tempDir();
  const out = path.join(dataDir, 'dev-token');
  fs.writeFileSync(out, 'expired-or-unknown\n', { mode: 0o600 });
  const env = await cliEnv(dataDir);
  execFileSync('node', [MAIN, 'mint-token', '--data', dataDir, '--out', out], { env });
  const token = fs.readFileSync(out, 'utf8').trim();
  assert.notEqual(token, 'expired-or-unknown');
  assert.equal(fs.statSync(out).mode & 0o777, 0o600);
  await withServer({ dataDir }, async (srv) => {
    assert.equal((await api(srv, token)('GET', '/auth/user')).status, 200);
  });
  // A working token is kept.
  execFileSync('node', [MAIN, 'mint-token', '--data', dataDir, '--out', out], { env });
  assert.equal(fs.readFileSync(out, 'utf8').trim(), token);
});
