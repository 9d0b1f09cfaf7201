// What a member may do to others: a removed member stays out, and a take is its recorder's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { band, newUser, openSocket, withServer } from './helpers.js';

const OPUS = Buffer.alloc(256, 1);

// A take registered and uploaded by `who` on the band's track.
async function uploadedTake(who, p, track) {
  const id = crypto.randomUUID();
  const reg = await who.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`,
    { take_id: id, sample_rate: 48000, duration_ms: 1000, start_frame: 480 });
  assert.equal(reg.status, 201, reg.text);
  assert.equal((await fetch(reg.json.opus_upload_url, { method: 'PUT', body: OPUS })).status, 200);
  assert.equal((await who.call('PATCH', `/takes/${id}/status`, { status: 'proxy_ready' })).status, 200);
  return { id, reg: reg.json };
}

test('a removed member keeps no way back in but the owner\'s new invitation: old invitation, another member\'s, socket and storage URLs', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p, track, code } = await band(srv);
    const own = await uploadedTake(owner, p, track);
    const mine = await uploadedTake(collab, p, track);
    const download = (await collab.call('GET', `/takes/${own.id}/download-url?format=opus`)).json.download_url;
    assert.equal((await fetch(download)).status, 200);
    const sock = openSocket(srv, p.id, collab.token);
    await sock.next('session_started');

    assert.equal((await owner.call('DELETE', `/projects/${p.id}/members/${collab.id}`)).status, 204);
    assert.deepEqual(await sock.closed, { code: 4403, reason: 'removed from the project' });
    // URLs handed out before the removal no longer open anything.
    assert.equal((await fetch(download)).status, 403);
    assert.equal((await fetch(mine.reg.flac_upload_url, { method: 'PUT', body: OPUS })).status, 403);
    // The invitation made before the removal does not let them back; a new one does.
    const again = await collab.call('POST', `/invites/${code}/accept`);
    assert.equal(again.status, 403, again.text);
    assert.equal((await collab.call('GET', `/projects/${p.id}`)).status, 403);
    // The invitation still serves anyone else.
    const newcomer = await newUser(srv);
    assert.equal((await newcomer.call('POST', `/invites/${code}/accept`)).json.joined, true);
    // Only the owner lets a removed member back: a collaborator's new invitation does not.
    const byOther = (await newcomer.call('POST', `/projects/${p.id}/invites`, {})).json.short_code;
    const sneak = await collab.call('POST', `/invites/${byOther}/accept`);
    assert.equal(sneak.status, 403, sneak.text);
    const fresh = (await owner.call('POST', `/projects/${p.id}/invites`, {})).json.short_code;
    assert.equal((await collab.call('POST', `/invites/${fresh}/accept`)).json.joined, true);
    assert.equal((await fetch(download)).status, 200);
  });
});

test('only the member who registered a take may re-register it, set its status or upload it', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p, track } = await band(srv);
    const a = await uploadedTake(collab, p, track);
    const before = (await owner.call('GET', `/projects/${p.id}/tracks/${track.id}/takes`)).json;

    const hijack = await owner.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`,
      { take_id: a.id, sample_rate: 8000, start_frame: 999999 });
    assert.equal(hijack.status, 403, hijack.text);
    assert.equal(hijack.json, undefined); // no upload URLs handed out
    assert.equal((await owner.call('PATCH', `/takes/${a.id}/status`, { status: 'failed' })).status, 403);
    assert.deepEqual((await owner.call('GET', `/projects/${p.id}/tracks/${track.id}/takes`)).json, before);

    // Notes are the vault's, open to every member.
    assert.equal((await owner.call('PATCH', `/takes/${a.id}/notes`, { notes: 'keeper' })).status, 204);
    // The recorder goes on as before.
    const re = await collab.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`, { take_id: a.id, sample_rate: 48000 });
    assert.equal(re.status, 200);
    assert.equal((await fetch(re.json.flac_upload_url, { method: 'PUT', body: OPUS })).status, 200);
    assert.equal((await collab.call('PATCH', `/takes/${a.id}/status`, { status: 'ready' })).status, 200);
  });
});
