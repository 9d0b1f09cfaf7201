// Two server processes on one PostgreSQL cluster of the test's own, and real faults between them:
// listening connections cut while a change is made, a process stalled past its recorder's grace
// (SIGSTOP, then SIGCONT), the cluster stopped. After each, every member ends on the state the
// others hold, and a sender whose change could not be taken is told so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import pg from 'pg';

import { PG, newUser, openSocket, tempDir } from './helpers.js';
import { nextWhere, pgSh, serveLogged, shared, within } from './processes.js';

const onPg = { skip: PG ? false : 'several processes need PostgreSQL (from the top: scripts/pg.sh run npm --prefix server test)' };

// A cluster of the test's own and `count` processes on it (one data folder), each with its log.
async function cluster(t, count) {
  const root = tempDir();
  fs.chmodSync(root, 0o711);
  const pgDir = path.join(root, 'pg');
  const url = pgSh('start', pgDir);
  const procs = [];
  t.after(() => {
    for (const p of procs) {
      p.child.kill('SIGCONT');
      p.child.kill('SIGKILL');
    }
    pgSh('stop', pgDir);
  });
  const data = tempDir();
  for (let i = 0; i < count; i++) procs.push(await serveLogged(['--data', data, '--port', '0', '--database-url', url]));
  const srv = procs.map((p) => ({ url: p.ready.listening }));
  return { pgDir, url, procs, srv };
}

// The owner on the first process and the collaborator on the last, each having heard of the other.
async function pair(srv) {
  const owner = await newUser(srv[0], 'Olive');
  const collab = await newUser(srv[srv.length - 1], 'Cole');
  const { p, track } = await shared(owner, collab, 'Live', 'Gtr');
  const a = openSocket(srv[0], p.id, owner.token);
  await a.next('session_started');
  const b = openSocket(srv[srv.length - 1], p.id, collab.token);
  await b.next('session_started');
  await nextWhere(a, 'participant_joined', (x) => x.user_id === collab.id);
  await nextWhere(b, 'participant_joined', (x) => x.user_id === owner.id);
  return { owner, collab, p, track, a, b };
}

// Every message of these types a socket is told from now on, for checks on what it ended with.
function keep(sock, types) {
  const seen = [];
  sock.ws.addEventListener('message', (e) => {
    if (typeof e.data !== 'string') return;
    const m = JSON.parse(e.data);
    if (types.includes(m.type)) seen.push({ ...m, at: Date.now() });
  });
  return seen;
}

test('a mute and a play made while the listening connections are cut reach the other process once it listens again', onPg, async (t) => {
  const { url, procs, srv } = await cluster(t, 2);
  const { track, a, b } = await pair(srv);
  const told = keep(b, ['mix_state', 'session_setting']);

  // Every listening connection is cut, again and again, until the owner's changes went out.
  const admin = new pg.Client({ connectionString: url });
  await admin.connect();
  t.after(() => admin.end());
  const cut = () => admin.query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'LISTEN %' AND pid <> pg_backend_pid()");
  let cutting = true;
  const cuts = (async () => { while (cutting) await cut(); })();
  await procs[1].logged(/the listening connection to the database was lost/);
  a.send('mix_state', { track_id: track.id, action: { type: 'mute', muted: true }, nonce: 'm' });
  a.send('session_setting', { setting: { type: 'play', position_frames: 48_000 }, nonce: 'p', transport: { playing: true, position_frame: 48_000 } });
  await nextWhere(a, 'session_setting', (x) => x.nonce === 'p');
  const back = procs[1].logged(/listening again/);
  cutting = false;
  await cuts;
  const faultEnd = Date.now();

  // The collaborator's process takes both from the owner's once it listens again.
  const muted = () => told.find((m) => m.type === 'mix_state' && m.payload.track_id === track.id && m.payload.action.muted === true);
  const playing = () => told.find((m) => m.type === 'session_setting' && m.payload.transport?.playing === true);
  await within(20_000, 'the listening connection back', back);
  await within(20_000, 'the mute and the play on the collaborator', (async () => {
    while (!muted() || !playing()) await Promise.race([b.next('mix_state'), b.next('session_setting')]);
  })());
  const ms = Math.max(muted().at, playing().at) - faultEnd;
  console.log(`# the collaborator matched the owner's process ${ms} ms after the cuts ended`);
  // And the state it is told says so too.
  const sync = (await nextWhere(b, 'state_sync', (x) => x.is_playing)).payload;
  assert.equal(sync.shared.mutedTracks[track.id], true);
  assert.equal(sync.position_frame >= 48_000, true);
  a.ws.close();
  b.ws.close();
});

test('a process stalled past its recorder\'s grace ends the take as the others did, and lets go of the recorder', onPg, async (t) => {
  const { procs, srv } = await cluster(t, 2);
  const { owner, collab, track, a, b } = await pair(srv);
  // The collaborator records on the second process.
  b.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 4800 }, nonce: 'r' });
  await nextWhere(a, 'control_changed', (x) => x.controller_id === collab.id);

  // Its process stalls; the first ends the take for its members once the grace is over.
  procs[1].child.kill('SIGSTOP');
  await within(90_000, 'the take ended for the owner', nextWhere(a, 'session_setting', (x) => x.setting.type === 'stop_recording'));
  await a.next('control_released');
  procs[1].child.kill('SIGCONT');
  const resumed = Date.now();

  // The stalled process takes that: the recorder's socket is told its take ended (named), and the
  // owner may record.
  const stop = await within(20_000, 'the stop on the stalled process', nextWhere(b, 'session_setting', (x) => x.setting.type === 'stop_recording'));
  assert.deepEqual(stop.payload.take, { user_id: collab.id, track_id: track.id, start_frame: 4800 });
  await b.next('control_released');
  const stopMs = Date.now() - resumed;
  let started = null;
  for (let i = 0; !started; i++) {
    a.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: `o-${i}` });
    const m = await within(20_000, 'an answer to the owner\'s Record', Promise.race([a.next('control_changed'), a.next('error')]));
    if (m.type === 'control_changed') started = m;
  }
  assert.equal(started.payload.controller_id, owner.id);
  await within(20_000, 'the stalled process told of the owner\'s take', nextWhere(b, 'control_changed', (x) => x.controller_id === owner.id));
  console.log(`# after SIGCONT: the stalled process ended the take in ${stopMs} ms, both agreed on the new recorder in ${Date.now() - resumed} ms`);
  a.ws.close();
  b.ws.close();
});

test('while the database is stopped a sender is told its change was not taken, and the log says why', onPg, async (t) => {
  const { pgDir, procs, srv } = await cluster(t, 1);
  const { track, a, b } = await pair(srv);
  const lines = [];
  const logged = procs[0].logged(/the database is unavailable/);
  pgSh('down', pgDir);
  const changes = [
    ['mix_state', { track_id: track.id, action: { type: 'mute', muted: true }, nonce: 'm' }],
    ['session_setting', { setting: { type: 'play', position_frames: 0 }, nonce: 'p' }],
    ['session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'r' }],
  ];
  for (const [type, payload] of changes) {
    b.send(type, payload);
    const no = (await within(20_000, `an answer to ${payload.nonce}`, b.next('not_taken'))).payload;
    assert.equal(no.nonce, payload.nonce);
    assert.equal(no.of, type);
    assert.equal(no.message, 'The server could not take this change: its database is unavailable');
    // The server's state to go back to follows: nothing of the change is in it.
    const sync = (await b.next('state_sync')).payload;
    assert.deepEqual([sync.is_playing, sync.controller_id, sync.shared.mutedTracks?.[track.id] ?? false], [false, '', false]);
  }
  lines.push(await logged);
  assert.match(lines[0], /not taken/);
  assert.equal(a.queue.some((m) => m.type === 'mix_state' || m.type === 'session_setting'), false);
  // Back up, a change is taken again.
  pgSh('up', pgDir);
  for (let i = 0; ; i++) {
    b.send('mix_state', { track_id: track.id, action: { type: 'mute', muted: true }, nonce: `again-${i}` });
    const m = await within(20_000, 'an answer after the restart', Promise.race([b.next('mix_state'), b.next('not_taken')]));
    if (m.type === 'mix_state') break;
  }
  a.ws.close();
  b.ws.close();
});
