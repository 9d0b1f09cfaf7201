// Projects, tracks, members, activity, invitations, the vault and the rights around them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { newInviteCode } from '../src/routes/invites.js';
import { api, newUser, withServer } from './helpers.js';

async function project(owner, fields = {}) {
  const r = await owner.call('POST', '/projects', { name: 'Night Drive', sample_rate: 48000, bpm: 92, time_sig: '6/8', ...fields });
  assert.equal(r.status, 201, r.text);
  return r.json;
}

// Owner and collaborator of one project, joined through an invitation.
async function band(srv) {
  const owner = await newUser(srv, 'Olive');
  const collab = await newUser(srv, 'Cole');
  const p = await project(owner);
  const inv = await owner.call('POST', `/projects/${p.id}/invites`, {});
  assert.equal((await collab.call('POST', `/invites/${inv.json.short_code}/accept`)).status, 200);
  return { owner, collab, p };
}

test('projects: create, list the caller\'s own, read, and checked bodies', async () => {
  await withServer({}, async (srv) => {
    const ada = await newUser(srv);
    const bob = await newUser(srv);
    const p = await project(ada);
    assert.deepEqual({ name: p.name, bpm: p.bpm, time_sig: p.time_sig, sample_rate: p.sample_rate, owner_id: p.owner_id },
      { name: 'Night Drive', bpm: 92, time_sig: '6/8', sample_rate: 48000, owner_id: ada.id });
    assert.equal(p.allow_collaborator_flac, false);
    assert.deepEqual((await ada.call('GET', '/projects')).json.map((x) => x.id), [p.id]);
    assert.deepEqual((await bob.call('GET', '/projects')).json, []);
    assert.equal((await ada.call('GET', `/projects/${p.id}`)).json.id, p.id);

    for (const b of [{}, { name: '  ' }, { name: 'x', bpm: '120' }, { name: 'x', time_sig: '4' },
      { name: 'x', time_sig: '4/0' }, { name: 'x', sample_rate: 12345 }, { name: 'x', bpm: 5 }]) {
      const r = await ada.call('POST', '/projects', b);
      assert.equal(r.status, 400, JSON.stringify(b));
    }
    assert.equal((await api(srv)('GET', '/projects')).status, 401);
  });
});

test('every project route: 403 for a non-member, 404 for an unknown project', async () => {
  await withServer({}, async (srv) => {
    const { owner, p } = await band(srv);
    const outsider = await newUser(srv);
    const track = (await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'Bass' })).json;
    const unknown = crypto.randomUUID();
    const routes = [
      ['GET', '/projects/{p}'], ['PATCH', '/projects/{p}', { bpm: 100 }],
      ['GET', '/projects/{p}/tracks'], ['POST', '/projects/{p}/tracks', { name: 'x' }],
      ['GET', '/projects/{p}/members'], ['DELETE', `/projects/{p}/members/${owner.id}`],
      ['GET', '/projects/{p}/activity?limit=5'], ['POST', '/projects/{p}/messages', { text: 'hi' }],
      ['POST', '/projects/{p}/invites', {}], ['GET', '/projects/{p}/vault'],
      ['GET', '/projects/{p}/vault/recent?limit=5'],
      ['GET', `/projects/{p}/tracks/${track.id}/takes`],
      ['POST', `/projects/{p}/tracks/${track.id}/takes`, { take_id: crypto.randomUUID(), sample_rate: 48000 }],
    ];
    for (const [m, path, b] of routes) {
      const r = await outsider.call(m, path.replace('{p}', p.id), b);
      assert.equal(r.status, 403, `${m} ${path}`);
      assert.equal(r.text, 'You are not a member of this project');
      for (const id of [unknown, 'not-a-uuid']) {
        assert.equal((await owner.call(m, path.replace('{p}', id), b)).status, 404, `${m} ${path} ${id}`);
      }
    }
    for (const [m, b] of [['PATCH', { name: 'x' }], ['DELETE']]) {
      assert.equal((await outsider.call(m, `/tracks/${track.id}`, b)).status, 403);
      assert.equal((await owner.call(m, `/tracks/${unknown}`, b)).status, 404);
    }
  });
});

test('a member deletes an empty track of their own; the owner deletes any', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p } = await band(srv);
    const make = async (who, name) => (await who.call('POST', `/projects/${p.id}/tracks`, { name })).json;
    const ownEmpty = await make(collab, 'Failed import');
    const ownWithTake = await make(collab, 'Vox');
    const othersEmpty = await make(owner, 'Keys');
    const reg = await collab.call('POST', `/projects/${p.id}/tracks/${ownWithTake.id}/takes`,
      { take_id: crypto.randomUUID(), sample_rate: 48000 });
    assert.ok(reg.status < 300, reg.text);

    const cases = [
      [ownEmpty, 204],
      [ownWithTake, 403],
      [othersEmpty, 403],
    ];
    for (const [track, status] of cases) {
      assert.equal((await collab.call('DELETE', `/tracks/${track.id}`)).status, status, track.name);
    }
    const names = async () => (await owner.call('GET', `/projects/${p.id}/tracks`)).json.map((t) => t.name);
    assert.deepEqual(await names(), ['Vox', 'Keys']);
    assert.equal((await owner.call('DELETE', `/tracks/${ownWithTake.id}`)).status, 204);
    assert.deepEqual(await names(), ['Keys']);
  });
});

test('the shared join link answers a browser with a page that carries the code, escaped', async () => {
  await withServer({}, async (srv) => {
    const page = await fetch(`${srv.url}/join/AB23CD45`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.match(await page.text(), /AB23CD45/);
    const hostile = await (await fetch(`${srv.url}/join/${encodeURIComponent('<script>x</script>')}`)).text();
    assert.doesNotMatch(hostile, /<script>/);
    assert.match(hostile, /&#60;script&#62;/);
  });
});

test('owner-only actions are refused to collaborators with a 403 and a text', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p } = await band(srv);
    const t1 = (await collab.call('POST', `/projects/${p.id}/tracks`, { name: 'Drums' })).json;
    const t2 = (await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'Keys' })).json;
    assert.equal((await collab.call('PATCH', `/tracks/${t1.id}`, { name: 'Kit' })).status, 200);
    assert.deepEqual((await collab.call('GET', `/projects/${p.id}/tracks`)).json.map((t) => t.name), ['Kit', 'Keys']);

    const del = await collab.call('DELETE', `/tracks/${t2.id}`);
    assert.deepEqual([del.status, del.text], [403, 'Only the project owner can delete tracks']);
    const rm = await collab.call('DELETE', `/projects/${p.id}/members/${owner.id}`);
    assert.deepEqual([rm.status, rm.text], [403, 'Only the project owner can remove members']);
    const set = await collab.call('PATCH', `/projects/${p.id}`, { allow_collaborator_flac: true });
    assert.deepEqual([set.status, set.text], [403, 'Only the project owner can change the project settings']);
    // Tempo and metre belong to the session: any member sets them.
    assert.equal((await collab.call('PATCH', `/projects/${p.id}`, { bpm: 128 })).status, 200);
    assert.equal((await collab.call('PATCH', `/projects/${p.id}`, { time_sig: '7/8' })).status, 200);
    const now = (await owner.call('GET', `/projects/${p.id}`)).json;
    assert.deepEqual([now.bpm, now.time_sig, now.allow_collaborator_flac], [128, '7/8', false]);

    assert.equal((await owner.call('DELETE', `/tracks/${t2.id}`)).status, 204);
    assert.deepEqual((await owner.call('GET', `/projects/${p.id}/tracks`)).json.map((t) => t.name), ['Kit']);
    assert.equal((await owner.call('DELETE', `/projects/${p.id}/members/${owner.id}`)).status, 400);

    const members = (await owner.call('GET', `/projects/${p.id}/members`)).json;
    assert.deepEqual(members.map((m) => [m.display_name, m.role]), [['Olive', 'owner'], ['Cole', 'collaborator']]);
    assert.deepEqual(Object.keys(members[0]).slice(0, 6),
      ['user_id', 'display_name', 'accent_color', 'photo_url', 'primary_instrument', 'role']);
    assert.equal((await owner.call('DELETE', `/projects/${p.id}/members/${collab.id}`)).status, 204);
    assert.equal((await collab.call('GET', `/projects/${p.id}`)).status, 403);
    assert.deepEqual((await collab.call('GET', '/projects')).json, []);
    const feed = (await owner.call('GET', `/projects/${p.id}/activity`)).json;
    assert.deepEqual([feed[0].event_type, feed[0].user_id], ['member_removed', collab.id]);
  });
});

test('invitation codes are random, expire, and unknown and expired look the same', async () => {
  const codes = new Set(Array.from({ length: 2000 }, newInviteCode));
  assert.equal(codes.size, 2000);
  for (const c of codes) assert.match(c, /^[A-HJ-NP-Z2-9]{8}$/);

  let clock = Date.parse('2030-01-01T00:00:00Z');
  await withServer({ now: () => clock }, async (srv) => {
    const owner = await newUser(srv, 'Olive');
    const p = await project(owner);
    const inv = (await owner.call('POST', `/projects/${p.id}/invites`, {})).json;
    assert.ok(Date.parse(inv.expires_at) > clock);
    const anon = api(srv);
    const seen = await anon('GET', `/invites/${inv.short_code}`);
    assert.deepEqual(seen.json, { invited_by: 'Olive', project_name: 'Night Drive', expires_at: inv.expires_at });
    assert.equal((await anon('GET', `/invites/${inv.token}`)).json.project_name, 'Night Drive');
    assert.equal((await anon('GET', `/invites/${inv.short_code.toLowerCase()}`)).status, 200);

    const unknown = await anon('GET', '/invites/ZZZZZZZZ');
    assert.deepEqual([unknown.status, unknown.text], [404, 'This invite is invalid or has expired.']);
    // A link token is matched exactly: upper-cased it names nothing.
    assert.equal((await anon('GET', `/invites/${inv.token.toUpperCase()}`)).status, 404);
    assert.equal((await anon('POST', `/invites/${inv.short_code}/accept`)).status, 401);

    // The owner accepting changes nothing.
    const again = await owner.call('POST', `/invites/${inv.short_code}/accept`);
    assert.deepEqual(again.json, { project_id: p.id, joined: false });
    assert.equal((await owner.call('GET', `/projects/${p.id}/activity`)).json.length, 0);

    // By pasted link token and by short code.
    const a = await newUser(srv, 'Ann');
    const b = await newUser(srv, 'Ben');
    assert.deepEqual((await a.call('POST', `/invites/${inv.token}/accept`)).json, { project_id: p.id, joined: true });
    assert.equal((await b.call('POST', `/invites/${inv.short_code.toLowerCase()}/accept`)).json.joined, true);
    assert.equal((await a.call('POST', `/invites/${inv.short_code}/accept`)).json.joined, false);
    const feed = (await owner.call('GET', `/projects/${p.id}/activity`)).json;
    assert.deepEqual(feed.map((e) => [e.event_type, e.user_name]), [['member_joined', 'Ben'], ['member_joined', 'Ann']]);
    assert.equal((await owner.call('GET', `/projects/${p.id}/members`)).json.length, 3);

    clock += 8 * 24 * 3600 * 1000;
    const expired = await anon('GET', `/invites/${inv.short_code}`);
    assert.deepEqual([expired.status, expired.text], [unknown.status, unknown.text]);
    const late = await newUser(srv, 'Late');
    assert.equal((await late.call('POST', `/invites/${inv.short_code}/accept`)).status, 404);
  });
});

test('activity: newest first, limited, with messages and the actor\'s name', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p } = await band(srv);
    for (let i = 1; i <= 4; i++) {
      assert.equal((await (i % 2 ? owner : collab).call('POST', `/projects/${p.id}/messages`, { text: `note ${i}` })).status, 204);
    }
    assert.equal((await owner.call('POST', `/projects/${p.id}/messages`, { text: '   ' })).status, 400);
    const feed = (await owner.call('GET', `/projects/${p.id}/activity?limit=3`)).json;
    assert.deepEqual(feed.map((e) => e.payload.text), ['note 4', 'note 3', 'note 2']);
    assert.deepEqual([feed[0].event_type, feed[0].user_name, feed[0].user_id], ['message', 'Cole', collab.id]);
    assert.ok(!Number.isNaN(Date.parse(feed[0].created_at)));
    assert.equal((await owner.call('GET', `/projects/${p.id}/activity`)).json.length, 5);
    for (const q of ['limit=x', 'limit=-1', 'limit=1.5']) {
      assert.equal((await owner.call('GET', `/projects/${p.id}/activity?${q}`)).status, 400, q);
    }
  });
});

test('the vault lists the takes the native half registers; FLAC only as the project allows', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p } = await band(srv);
    const track = (await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'Vox' })).json;
    const takeId = crypto.randomUUID();
    // A take id that is not a UUID is refused on a real project.
    assert.equal((await collab.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`,
      { take_id: 'take-1', sample_rate: 48000 })).status, 400);
    assert.equal((await collab.call('POST', `/projects/${p.id}/tracks/${crypto.randomUUID()}/takes`,
      { take_id: takeId, sample_rate: 48000 })).status, 404);
    const reg = await collab.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`,
      { duration_ms: 7000, sample_rate: 48000, start_frame: 96000, take_id: takeId });
    assert.equal(reg.status, 201);
    for (const [url, type] of [[reg.json.opus_upload_url, 'audio/ogg'], [reg.json.flac_upload_url, 'audio/flac']]) {
      assert.equal((await fetch(url, { method: 'PUT', headers: { 'content-type': type }, body: Buffer.alloc(128) })).status, 200);
    }
    assert.equal((await collab.call('PATCH', `/takes/${takeId}/status`, { status: 'ready' })).status, 200);

    const vault = (await owner.call('GET', `/projects/${p.id}/vault`)).json;
    assert.equal(vault.length, 1);
    const v = vault[0];
    assert.deepEqual({ id: v.id, track_id: v.track_id, track_name: v.track_name, recorded_by: v.recorded_by,
      recorded_by_name: v.recorded_by_name, duration_ms: v.duration_ms, sample_rate: v.sample_rate,
      start_frame: v.start_frame, comp_pass: v.comp_pass, notes: v.notes, has_flac: v.has_flac },
    { id: takeId, track_id: track.id, track_name: 'Vox', recorded_by: collab.id, recorded_by_name: 'Cole',
      duration_ms: 7000, sample_rate: 48000, start_frame: 96000, comp_pass: 1, notes: '', has_flac: true });
    assert.equal((await owner.call('GET', `/projects/${p.id}/vault/recent?limit=1`)).json[0].id, takeId);
    const feed = (await owner.call('GET', `/projects/${p.id}/activity?limit=1`)).json[0];
    assert.deepEqual([feed.event_type, feed.payload.track_name, feed.user_name], ['take_recorded', 'Vox', 'Cole']);
    // The native half's list of the track is the same record.
    assert.equal((await owner.call('GET', `/projects/${p.id}/tracks/${track.id}/takes`)).json[0].id, takeId);

    // Notes by one member, seen by the other; never by an outsider.
    assert.equal((await owner.call('PATCH', `/takes/${takeId}/notes`, { notes: 'keeper' })).status, 204);
    assert.equal((await collab.call('GET', `/projects/${p.id}/vault`)).json[0].notes, 'keeper');
    const outsider = await newUser(srv);
    assert.equal((await outsider.call('PATCH', `/takes/${takeId}/notes`, { notes: 'x' })).status, 403);
    assert.equal((await outsider.call('GET', `/takes/${takeId}/download-url?format=opus`)).status, 403);

    const flac = `/takes/${takeId}/download-url?format=flac`;
    assert.equal((await collab.call('GET', `/takes/${takeId}/download-url?format=opus`)).status, 200);
    const refused = await collab.call('GET', flac);
    assert.deepEqual([refused.status, refused.text], [403, 'Only the project owner may download FLAC masters of this project']);
    assert.equal((await owner.call('GET', flac)).status, 200);
    assert.equal((await owner.call('PATCH', `/projects/${p.id}`, { allow_collaborator_flac: true })).status, 200);
    assert.equal((await collab.call('GET', flac)).status, 200);

    // Deleting the track takes its takes with it.
    assert.equal((await owner.call('DELETE', `/tracks/${track.id}`)).status, 204);
    assert.deepEqual((await owner.call('GET', `/projects/${p.id}/vault`)).json, []);
  });
});
