// Two server processes on one database: the read-then-write requests stay whole when the same
// take is registered, or the same invitation accepted, through both at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { PG, api, newUser, serveChild, tempDir } from './helpers.js';

// Two processes on one data folder and database, stopped after the test.
async function twoProcesses(t) {
  const data = tempDir();
  // One after the other: the second finds the first one's signing key and schema.
  const a = await serveChild(data);
  t.after(() => a.stop());
  const b = await serveChild(data);
  t.after(() => b.stop());
  return [{ url: a.url }, { url: b.url }];
}

test('the same take registered and the same invitation accepted through two processes at once', async (t) => {
  const servers = await twoProcesses(t);

  const owner = await newUser(servers[0], 'Olive');
  const collab = await newUser(servers[1], 'Cole');
  const at = (i, who) => api(servers[i % 2], who.token);
  const p = (await at(0, owner)('POST', '/projects', { name: 'Live' })).json;
  const { short_code: code } = (await at(1, owner)('POST', `/projects/${p.id}/invites`, {})).json;

  const n = 16;
  const accepts = await Promise.all(Array.from({ length: n }, (_, i) => at(i, collab)('POST', `/invites/${code}/accept`)));
  assert.deepEqual(accepts.map((r) => r.status), Array(n).fill(200), accepts.map((r) => r.text).join('\n'));
  assert.equal(accepts.filter((r) => r.json.joined).length, 1);

  const track = (await at(0, owner)('POST', `/projects/${p.id}/tracks`, { name: 'Gtr' })).json;
  const takeId = crypto.randomUUID();
  const regs = await Promise.all(Array.from({ length: n }, (_, i) => at(i, collab)(
    'POST', `/projects/${p.id}/tracks/${track.id}/takes`, { take_id: takeId, sample_rate: 48000 })));
  assert.deepEqual(regs.map((r) => r.status).sort(), [...Array(n - 1).fill(200), 201], regs.map((r) => r.text).join('\n'));

  const listed = (await at(1, owner)('GET', `/projects/${p.id}/tracks/${track.id}/takes`)).json;
  assert.deepEqual(listed.map((k) => k.id), [takeId]);
  const kinds = (await at(0, owner)('GET', `/projects/${p.id}/activity`)).json.map((e) => e.event_type);
  assert.deepEqual(kinds.filter((k) => k !== 'message').sort(), ['member_joined', 'take_recorded']);
});

// Several processes are a PostgreSQL deployment; on one SQLite file two of them only queue.
test('200 takes registered at once through two processes: each stored, never a 500',
  { skip: PG ? false : 'several processes at once need PostgreSQL (from the top: scripts/pg.sh run npm --prefix server test)' }, async (t) => {
  const servers = await twoProcesses(t);
  const owner = await newUser(servers[0], 'Olive');
  const p = (await api(servers[0], owner.token)('POST', '/projects', { name: 'Busy' })).json;
  const track = (await api(servers[0], owner.token)('POST', `/projects/${p.id}/tracks`, { name: 'Gtr' })).json;
  const ids = Array.from({ length: 200 }, () => crypto.randomUUID());
  const register = (id, i) => api(servers[i % 2], owner.token)('POST', `/projects/${p.id}/tracks/${track.id}/takes`,
    { take_id: id, sample_rate: 48000 });
  let pending = ids.map((id, i) => [id, i]);
  // At most 50 under way per process (far more than its 10 database connections, far fewer than
  // the connections one address may hold).
  const inFlight = async (jobs, width) => {
    const out = [];
    let next = 0;
    await Promise.all(Array.from({ length: width }, async () => {
      while (next < jobs.length) {
        const k = next++;
        out[k] = await jobs[k]();
      }
    }));
    return out;
  };
  // What the clients do: a 503 is sent again; nothing else may fail.
  while (pending.length) {
    const replies = await inFlight(pending.map(([id, i]) => () => register(id, i)), 100);
    const bad = replies.filter((r) => r.status !== 201 && r.status !== 503);
    assert.deepEqual(bad.map((r) => `${r.status} ${r.text}`), []);
    pending = pending.filter((_, k) => replies[k].status === 503);
  }
  const listed = (await api(servers[1], owner.token)('GET', `/projects/${p.id}/tracks/${track.id}/takes`)).json;
  assert.deepEqual(listed.map((k) => k.id).sort(), [...ids].sort());
});
