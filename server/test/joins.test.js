// Many members opening the session socket of one project at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { newUser, openSocket, withServer } from './helpers.js';

// 200 members join together while the database is slow to answer for the first of them: the
// others are let in meanwhile (each socket is checked on its own), and everyone is listed.
test('200 members joining at once are each let in as soon as their own check is done', { timeout: 120000 }, async () => {
  await withServer({ limits: { perAddressConnections: 1000, maxConnections: 1000 } }, async (srv) => {
    const owner = await newUser(srv, 'Olive');
    const p = (await owner.call('POST', '/projects', { name: 'Big band', sample_rate: 48000, bpm: 120, time_sig: '4/4' })).json;
    const members = [];
    for (let i = 0; i < 200; i++) {
      const u = await srv.store.createUser({ email: `m${i}@example.test`, passwordHash: 'x', displayName: `M${i}` });
      await srv.store.addMember(p.id, u.id);
      members.push({ id: u.id, token: await srv.store.mintToken({ label: 'session', userId: u.id, ttlSecs: 3600 }) });
    }
    const watcher = openSocket(srv, p.id, owner.token);
    await watcher.next('session_started');
    await watcher.next('participant_joined');

    // The first member's token is looked up only when the test says so.
    const [slow, ...rest] = members;
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const lookup = srv.store.tokenRecord.bind(srv.store);
    srv.store.tokenRecord = async (token) => {
      if (token === slow.token) await held;
      return lookup(token);
    };
    const sockets = [slow, ...rest].map((m) => openSocket(srv, p.id, m.token));
    const listed = new Set();
    while (listed.size < rest.length) listed.add((await watcher.next('participant_joined')).payload.user_id);
    assert.deepEqual([...listed].sort(), rest.map((m) => m.id).sort());
    release();
    assert.equal((await watcher.next('participant_joined')).payload.user_id, slow.id);

    // One joining now is told of all 201, and a change reaches every one of them.
    const late = openSocket(srv, p.id, owner.token);
    await late.next('session_started');
    const present = new Set();
    while (present.size < 201) present.add((await late.next('participant_joined')).payload.user_id);
    watcher.send('session_setting', { setting: { type: 'play', position_frames: 0 }, nonce: 'n-1' });
    await Promise.all(sockets.map((s) => s.next('session_setting')));
    for (const s of [watcher, late, ...sockets]) s.ws.close();
  });
});
