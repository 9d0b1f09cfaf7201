// The server's state of a session is the one its members end on: every change is told with its
// place in the order and the whole transport it leaves, state_sync carries everything a member
// may have missed, a session outlives its last socket while its recorder is away, and a stop ends
// only the take it names.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { band, openSocket, withServer } from './helpers.js';

const within = (ms, what, promise) => Promise.race([promise,
  new Promise((_, reject) => { setTimeout(() => reject(new Error(`${what} not within ${ms} ms`)), ms).unref(); })]);

async function nextWhere(sock, type, match) {
  for (;;) {
    const m = await sock.next(type);
    if (match(m.payload)) return m;
  }
}

async function meet(srv, p, owner, collab) {
  const a = openSocket(srv, p.id, owner.token);
  await a.next('session_started');
  const b = openSocket(srv, p.id, collab.token);
  await b.next('session_started');
  await nextWhere(a, 'participant_joined', (x) => x.user_id === collab.id);
  return [a, b];
}

test('two presses that cross end in the transport the server tells last, for both members', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p } = await band(srv);
    const [a, b] = await meet(srv, p, owner, collab);
    // Each row: what the transport was, then the two presses sent at once (with the transport each
    // leaves on its sender's page).
    const rows = [
      ['two seeks while stopped', [{ type: 'set_position', frame: 100 }, false], [{ type: 'set_position', frame: 900 }, false]],
      ['a stop against a seek', [{ type: 'stop', position_frames: 446_880 }, false], [{ type: 'set_position', frame: 432_000 }, true]],
      ['two seeks while playing', [{ type: 'set_position', frame: 48_000 }, true], [{ type: 'set_position', frame: 96_000 }, true]],
      ['play against rewind', [{ type: 'play', position_frames: 4800 }, true], [{ type: 'rewind' }, false]],
    ];
    let n = 0;
    for (const [name, [sa, pa], [sb, pb]] of rows) {
      const at = (st) => st.frame ?? st.position_frames ?? 0;
      const na = `a-${++n}`;
      const nb = `b-${n}`;
      a.send('session_setting', { setting: sa, nonce: na, transport: { playing: pa, position_frame: at(sa) } });
      b.send('session_setting', { setting: sb, nonce: nb, transport: { playing: pb, position_frame: at(sb) } });
      // Both sockets are told both, in one order, each with its place and the transport it leaves.
      const told = [];
      for (const m of [a, b]) {
        const mine = [await nextWhere(m, 'session_setting', (x) => x.nonce === na || x.nonce === nb)];
        mine.push(await nextWhere(m, 'session_setting', (x) => x.nonce === (mine[0].payload.nonce === na ? nb : na)));
        told.push(mine.map((x) => x.payload));
      }
      assert.deepEqual(told[0].map((x) => x.nonce), told[1].map((x) => x.nonce), name);
      const [first, last] = told[0];
      assert.ok(last.seq > first.seq, name);
      // The server's own state is the last one told.
      const sync = (await nextWhere(a, 'state_sync', (x) => x.transport_seq >= last.seq)).payload;
      assert.deepEqual({ playing: sync.is_playing, position_frame: sync.position_frame }, last.transport, name);
      assert.equal(sync.transport_seq, last.seq, name);
    }
    // A playing member's report sent before it heard a newer change is dropped: it would take the
    // others back to where the transport was.
    a.send('session_setting', { setting: { type: 'play', position_frames: 0 }, nonce: 'p', transport: { playing: true, position_frame: 0 } });
    const play = await nextWhere(b, 'session_setting', (x) => x.nonce === 'p');
    b.send('session_setting', { setting: { type: 'set_position', frame: 5 }, nonce: 'stale', report: true, after: play.payload.seq - 1 });
    b.send('session_setting', { setting: { type: 'set_position', frame: 7 }, nonce: 'fresh', report: true, after: play.payload.seq });
    const next = await nextWhere(a, 'session_setting', (x) => x.setting.type === 'set_position');
    assert.deepEqual([next.payload.nonce, next.payload.report, next.payload.transport], ['fresh', true, { playing: true, position_frame: 7 }]);
    a.ws.close();
    b.ws.close();
  });
});

test('the state a member joins or comes back to is all of it: take, recorder away, settings, tempo and mix', async () => {
  await withServer({ stateSyncMs: 60_000 }, async (srv) => {
    const { owner, collab, p, track } = await band(srv);
    const [a, b] = await meet(srv, p, owner, collab);
    a.send('mix_state', { track_id: track.id, action: { type: 'mute', muted: true }, nonce: 'm' });
    a.send('mix_state', { track_id: track.id, action: { type: 'volume', volume: 0.5 }, nonce: 'v' });
    a.send('session_setting', { setting: { type: 'loop', enabled: true, start_frame: 10, end_frame: 20 }, nonce: 'l' });
    a.send('session_setting', { setting: { type: 'set_tempo', bpm: 93, numerator: 7, denominator: 8 }, nonce: 't' });
    b.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 4800 }, nonce: 'r' });
    await nextWhere(a, 'control_changed', (x) => x.controller_id === collab.id);
    await nextWhere(a, 'session_setting', (x) => x.nonce === 't');
    // The recorder's socket drops: the session holds its take for it.
    b.ws.close();
    await nextWhere(a, 'participant_left', (x) => x.user_id === collab.id);
    const late = openSocket(srv, p.id, owner.token);
    const sync = (await late.next('state_sync')).payload;
    assert.equal(sync.controller_id, collab.id);
    assert.deepEqual(sync.take, { user_id: collab.id, track_id: track.id, start_frame: 4800 });
    assert.ok(sync.recorder_away_ms > 0 && sync.recorder_away_ms <= 32_000, String(sync.recorder_away_ms));
    assert.equal(sync.is_playing, true);
    assert.equal(sync.shared.mutedTracks[track.id], true);
    assert.equal(sync.shared.trackVolumes[track.id], 0.5);
    assert.deepEqual([sync.shared.loopEnabled, sync.shared.loopStartFrame, sync.shared.loopEndFrame], [true, 10, 20]);
    assert.deepEqual(sync.shared.tempo, { bpm: 93, numerator: 7, denominator: 8 });
    late.ws.close();
    a.ws.close();
  });
});

test('a session outlives its last socket while its recorder is away, and a stop ends only the take it names', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p, track } = await band(srv);
    const [a, b] = await meet(srv, p, owner, collab);
    // The collaborator records; then every socket of the session is gone, the listener's first.
    b.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 4800 }, nonce: 'r' });
    await nextWhere(a, 'control_changed', (x) => x.controller_id === collab.id);
    a.ws.close();
    await a.closed;
    b.ws.close();
    await b.closed;
    // The owner comes back first: the recorder's take still runs there, so the owner's Record is
    // refused, and it listens to the take.
    const a2 = openSocket(srv, p.id, owner.token);
    assert.equal((await a2.next('control_changed')).payload.controller_id, collab.id);
    assert.equal((await nextWhere(a2, 'session_setting', (x) => x.setting.type === 'start_recording')).payload.user_id, collab.id);
    a2.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'o' });
    assert.equal((await a2.next('error')).payload.message, 'Another participant is recording; wait until they stop');
    // The owner's stop of a take of its own that runs nowhere ends nothing; the recorder's take
    // runs on, and its own stop (naming it) ends it, named for all.
    a2.send('session_setting', { setting: { type: 'stop_recording' }, nonce: 's-old', take: { track_id: track.id, start_frame: 0 } });
    const b2 = openSocket(srv, p.id, collab.token);
    await b2.next('session_started');
    b2.send('session_setting', { setting: { type: 'stop_recording' }, nonce: 's', take: { track_id: track.id, start_frame: 4800 } });
    const stop = await nextWhere(a2, 'session_setting', (x) => x.setting.type === 'stop_recording');
    assert.equal(stop.payload.nonce, 's');
    assert.deepEqual(stop.payload.take, { user_id: collab.id, track_id: track.id, start_frame: 4800 });
    await a2.next('control_released');
    a2.ws.close();
    b2.ws.close();
  });
});
