// A member's way through a server, as the app and the page go: health, sign-up and sign-in of an
// owner and a member, a project, an invitation accepted, both in the session, a take uploaded,
// announced and downloaded. Used by deploy-page.test.js in a process of its own that trusts the
// server's certificate; prints one JSON line of what it saw, and exits non-zero on any failure.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { newUser, openSocket } from './helpers.js';

export async function walk(base) {
  const srv = { url: base };
  const health = await (await fetch(`${base}/health`)).json();
  assert.equal(health.service, 'sorvane-standin');
  const owner = await newUser(srv, 'Olive');
  const member = await newUser(srv, 'Cole');
  const p = (await owner.call('POST', '/projects', { name: 'Band', sample_rate: 48000, bpm: 120, time_sig: '4/4' })).json;
  const invite = await owner.call('POST', `/projects/${p.id}/invites`, {});
  assert.equal(invite.status, 201, invite.text);
  const accepted = await member.call('POST', `/invites/${invite.json.short_code}/accept`);
  assert.equal(accepted.json?.joined, true, accepted.text);
  const track = (await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'Gtr' })).json;

  const a = openSocket(srv, p.id, owner.token);
  const b = openSocket(srv, p.id, member.token);
  await a.next('session_started');
  await b.next('session_started');
  for (;;) if ((await a.next('participant_joined')).payload.user_id === member.id) break;

  const takeId = crypto.randomUUID();
  const reg = await owner.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`, { take_id: takeId, sample_rate: 48000, duration_ms: 1000 });
  assert.equal(reg.status, 201, reg.text);
  assert.ok(reg.json.opus_upload_url.startsWith(`${base}/storage/`), reg.json.opus_upload_url);
  const opus = Buffer.from(`OggS${'o'.repeat(500)}`);
  const up = await fetch(reg.json.opus_upload_url, { method: 'PUT', headers: { 'content-type': 'audio/ogg' }, body: opus });
  assert.equal(up.status, 200);
  assert.equal((await owner.call('PATCH', `/takes/${takeId}/status`, { status: 'proxy_ready' })).status, 200);
  const told = await b.next('take_upload_status_changed');
  assert.deepEqual(told.payload, { take_id: takeId, track_id: track.id, status: 'proxy_ready' });
  const dl = await member.call('GET', `/takes/${takeId}/download-url?format=opus`);
  const got = Buffer.from(await (await fetch(dl.json.download_url)).arrayBuffer());
  assert.deepEqual(got, opus);
  a.ws.close();
  b.ws.close();
  return { project: p.id, take: takeId, bytes: got.length };
}

if (process.argv[2] === 'walk') {
  walk(process.argv[3]).then((r) => {
    process.stdout.write(`${JSON.stringify(r)}\n`);
    process.exit(0);
  }, (e) => {
    process.stderr.write(`${e.stack}\n`);
    process.exit(1);
  });
}
