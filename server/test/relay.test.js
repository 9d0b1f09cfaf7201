// The session socket under a member who misbehaves: who is relayed, who keeps control, who is
// closed, and how long a socket lives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { band, openSocket, snap, withServer } from './helpers.js';

const frame = (n, size = 40) => {
  const b = Buffer.alloc(size);
  b.writeUInt32BE(n, 0);
  return b;
};
const setting = (s) => ({ setting: s, nonce: `${Date.now()}-${Math.random()}` });

async function live(srv) {
  const b = await band(srv);
  const owner = openSocket(srv, b.p.id, b.owner.token);
  const collab = openSocket(srv, b.p.id, b.collab.token);
  await owner.next('session_started');
  await collab.next('session_started');
  await owner.next('participant_joined');
  return { ...b, a: owner, b: collab };
}

test('live audio is relayed from the recording member only; a second recorder is refused', async () => {
  await withServer({}, async (srv) => {
    const { a, b, collab, track } = await live(srv);
    // Nobody records: frames go nowhere. The text sent after them arrives first, so they were dropped.
    b.ws.send(frame(1));
    b.send('session_setting', setting({ type: 'click', enabled: true }));
    await a.next('session_setting');
    assert.equal(a.queue.some((m) => m.binary), false);

    b.send('session_setting', setting({ type: 'start_recording', track_id: track.id, start_frame: 0 }));
    assert.equal((await a.next('control_changed')).payload.controller_id, collab.id);
    // The owner tries to take over: refused to the owner alone, the recorder keeps control.
    a.send('session_setting', setting({ type: 'start_recording', track_id: track.id, start_frame: 10 }));
    assert.match((await a.next('error')).payload.message, /recording/);
    a.ws.send(frame(2));
    b.ws.send(frame(3));
    assert.equal((await a.nextBinary()).binary.readUInt32BE(0), 3);
    b.send('session_setting', setting({ type: 'stop_recording' }));
    await a.next('control_released');
    assert.equal(b.queue.some((m) => m.binary), false);
    assert.equal(b.queue.some((m) => m.type === 'control_changed' && m.payload.controller_id !== collab.id), false);
    a.ws.close();
    b.ws.close();
  });
});

test('a sender past its rate is closed, not its listeners; malformed frames are logged in bulk', async () => {
  const lines = [];
  await withServer({ log: (l) => lines.push(l) }, async (srv) => {
    const { a, b, track } = await live(srv);
    // A handful of malformed messages: dropped, and summed up rather than logged one by one.
    // A NUL in a track id never reaches the database (which would refuse it, once a message).
    const nul = JSON.stringify({ type: 'mix_state', payload: { track_id: `${track.id}\u0000`, action: { type: 'mute', muted: true } } });
    for (let i = 0; i < 90; i++) b.ws.send([() => 'not json', () => JSON.stringify({ type: 'nope', payload: {} }), () => nul][i % 3]());
    b.send('session_setting', setting({ type: 'start_recording', track_id: track.id, start_frame: 0 }));
    await a.next('control_changed');
    const summary = () => lines.filter((l) => /malformed/.test(l));
    while (summary().length === 0) await new Promise((r) => setTimeout(r, 20));
    assert.ok(summary().length <= 2, summary().join('\n'));
    assert.equal(lines.filter((l) => /dropped a message|failed/.test(l)).length, 0, lines.join('\n'));

    // Far more frames than live audio ever sends: the sender is cut with a code and a reason.
    for (let i = 0; i < 20000 && b.ws.readyState === 1; i++) b.ws.send(frame(i, 200));
    const closed = await b.closed;
    assert.equal(closed.code, 1008);
    assert.match(closed.reason, /too fast/);
    // Said once, however much more it sent before the close reached it.
    assert.equal(lines.filter((l) => /faster than a session allows/.test(l)).length, 1);
    // The listener stays, and hears that the sender left.
    assert.equal((await a.next('participant_left')).payload.user_id !== undefined, true);
    assert.equal(a.ws.readyState, 1);
    a.ws.close();
  });
});

test('old access ends while the server runs: sockets close at token expiry, expired rows go', async () => {
  let t = Date.now();
  await withServer({ now: () => t, maintenanceMs: 20 }, async (srv) => {
    const { p, owner } = await band(srv);
    await owner.call('POST', `/projects/${p.id}/invites`, {});
    const s = openSocket(srv, p.id, owner.token);
    await s.next('session_started');
    const count = async (table) => (await srv.store.db.get(`SELECT CAST(COUNT(*) AS INTEGER) AS n FROM ${table}`)).n;
    assert.ok(await count('tokens') > 0 && await count('invites') > 0);
    t += 8 * 24 * 3600 * 1000; // past the sign-in tokens and the invitations
    assert.deepEqual(await s.closed, { code: 4401, reason: 'access token expired' });
    while (await count('tokens') + await count('invites') > 0) await new Promise((r) => setTimeout(r, 10));
  });
});

test('a recorder removed behind the hub\'s back (an announcement that never came) is closed while it streams', async () => {
  await withServer({}, async (srv) => {
    const { a, b, p, collab, track } = await live(srv);
    b.send('session_setting', setting({ type: 'start_recording', track_id: track.id, start_frame: 0 }));
    await a.next('control_changed');
    b.ws.send(frame(1));
    assert.equal((await a.nextBinary()).binary.readUInt32BE(0), 1);
    // Straight in the database: no process tells the session.
    assert.equal(await srv.store.removeMember(p.id, collab.id), true);
    // Live audio goes on without waiting for the database, until the background check closes it.
    const closed = b.closed.then((c) => c);
    let n = 2;
    const sending = setInterval(() => { if (b.ws.readyState === WebSocket.OPEN) b.ws.send(frame(n++)); }, 20);
    try {
      assert.deepEqual(await closed, { code: 4403, reason: 'removed from the project' });
    } finally {
      clearInterval(sending);
    }
    a.ws.close();
  });
});

// Waits for a promise, failing the test after `ms` (what never comes is a failure, not a hang).
const within = (ms, what, promise) => Promise.race([promise,
  new Promise((_, reject) => { setTimeout(() => reject(new Error(`${what} not within ${ms} ms`)), ms).unref(); })]);

// The next binary frame whose number is at least `n`.
async function heardFrom(sock, n) {
  for (;;) {
    const m = await sock.nextBinary();
    if (m.binary.readUInt32BE(0) >= n) return m.binary.readUInt32BE(0);
  }
}

test('a recorder whose socket drops mid-take is the recorder again when it comes back; one gone for good has its take ended', async () => {
  const cases = [
    // Back within the grace: control never left it, so its audio is relayed again as it is.
    { name: 'back in time', graceMs: 60_000, reannounce: false },
    // Back after it: the take was ended for the others; the page's announcement of its running
    // take makes it the recorder again.
    { name: 'back late', graceMs: 30, reannounce: true },
  ];
  for (const c of cases) {
    await withServer({ recorderGraceMs: c.graceMs }, async (srv) => {
      const { a, b, p, collab, owner, track } = await live(srv);
      b.send('session_setting', setting({ type: 'start_recording', track_id: track.id, start_frame: 4800 }));
      await a.next('control_changed');
      b.ws.send(frame(1));
      await heardFrom(a, 1);
      b.ws.close();
      assert.equal((await a.next('participant_left')).payload.user_id, collab.id, c.name);
      if (!c.reannounce) {
        assert.equal(a.queue.some((m) => m.type === 'control_released'), false, c.name);
      } else {
        // The others' take ends: they stop listening, and nobody is told it still plays.
        let stop;
        do stop = await a.next('session_setting'); while (stop.payload.setting.type !== 'stop_recording');
        // It names the take it ends.
        const { setting: st, user_id: u, take } = stop.payload;
        assert.deepEqual({ st, u, take }, {
          st: { type: 'stop_recording' }, u: collab.id, take: { user_id: collab.id, track_id: track.id, start_frame: 4800 },
        }, c.name);
        await a.next('control_released');
      }
      const back = openSocket(srv, p.id, collab.token);
      await back.next('session_started');
      if (c.reannounce) back.send('session_setting', setting({ type: 'start_recording', track_id: track.id, start_frame: 4800 }));
      assert.equal((await back.next('control_changed')).payload.controller_id, collab.id, c.name);
      // The listener hears the recorder again.
      let n = 100;
      const sending = setInterval(() => back.ws.send(frame(n++)), 20);
      try {
        await within(5000, `${c.name}: the recorder's audio after it came back`, heardFrom(a, 100));
      } finally {
        clearInterval(sending);
      }
      back.send('session_setting', setting({ type: 'stop_recording' }));
      await a.next('control_released');
      // After the stop the session is stopped and has no controller, for a joiner as for all.
      const late = openSocket(srv, p.id, owner.token);
      assert.deepEqual(snap(await late.next('transport_snapshot')), { playing: false, position_frame: 4800 }, c.name);
      assert.equal(late.queue.some((m) => m.type === 'control_changed'), false, c.name);
      for (const s of [a, back, late]) s.ws.close();
    });
  }
});

// A loopback hop between a client and the server that can hold what the client sends and hand it
// on in one piece, as a stalled link does when it heals.
async function holdingHop(srv) {
  const target = new URL(srv.url);
  let held = null;
  let bytes = 0;
  let upstream = null;
  const waiters = [];
  const server = net.createServer((client) => {
    const up = net.connect(Number(target.port), target.hostname);
    upstream = up;
    client.on('data', (d) => {
      if (!held) return void up.write(d);
      held.push(d);
      bytes += d.length;
      for (const w of waiters.splice(0)) w();
      return undefined;
    });
    up.on('data', (d) => client.write(d));
    for (const [x, y] of [[client, up], [up, client]]) {
      x.on('error', () => y.destroy());
      x.on('close', () => y.destroy());
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    hold() { held = []; bytes = 0; },
    // Resolves once `n` bytes are held.
    async holding(n) { while (bytes < n) await new Promise((r) => waiters.push(r)); },
    release() { upstream.write(Buffer.concat(held)); held = null; },
    close() { server.close(); },
  };
}

test('a backlog that reaches the server at once is stale audio: its newest frames go on, the recorder stays', async () => {
  const lines = [];
  await withServer({ log: (l) => lines.push(l) }, async (srv) => {
    const { a, p, collab, track } = await live(srv);
    const hop = await holdingHop(srv);
    const b = openSocket({ url: hop.url }, p.id, collab.token);
    await b.next('session_started');
    b.send('session_setting', setting({ type: 'start_recording', track_id: track.id, start_frame: 0 }));
    await a.next('control_changed');
    b.ws.send(frame(1));
    await heardFrom(a, 1);
    // Eight seconds of live audio held on the way (a masked client frame of 40 bytes is 46 on the
    // wire), then delivered in one piece: far more than a second's allowance at once.
    const burst = 400;
    hop.hold();
    for (let i = 2; i < 2 + burst; i++) b.ws.send(frame(i));
    await hop.holding(burst * 46);
    hop.release();
    const last = 1 + burst;
    const heard = [];
    while (heard.at(-1) !== last) heard.push((await within(5000, 'the newest frame of the backlog', a.nextBinary())).binary.readUInt32BE(0));
    // Only the newest of it reached the listener: about 300 ms of each read the server made of it
    // (one or a few).
    assert.ok(heard.length <= 60, `${heard.length} frames of the backlog relayed`);
    assert.ok(heard[0] > last - 60, `the oldest relayed frame was ${heard[0]}`);
    // The recorder was not closed: what it sends now is heard at once.
    b.ws.send(frame(last + 1));
    assert.equal(await within(5000, 'a frame after the backlog', heardFrom(a, last + 1)), last + 1);
    assert.equal(b.ws.readyState, WebSocket.OPEN);
    assert.equal(lines.filter((l) => /faster than a session allows/.test(l)).length, 0, lines.join('\n'));
    a.ws.close();
    b.ws.close();
    hop.close();
  });
});

// The pages cannot see TCP's acknowledgements: the recorder is told which frame arrived last, the
// listeners that the recorder's audio has stopped coming (so a listener's healthy socket is kept
// through the recorder's silence). A recorder whose link stalled goes on over a fresh socket; the
// old one's backlog, delivered once the link heals, is stale and not relayed.
test('the recorder hears what arrived, the listeners hear its silence, and of its sockets the newest is heard', async () => {
  await withServer({}, async (srv) => {
    const { a, p, collab, track } = await live(srv);
    const hop = await holdingHop(srv);
    const b = openSocket({ url: hop.url }, p.id, collab.token);
    await b.next('session_started');
    b.send('session_setting', setting({ type: 'start_recording', track_id: track.id, start_frame: 0 }));
    await a.next('control_changed');
    b.ws.send(frame(1));
    await heardFrom(a, 1);
    assert.deepEqual((await within(5000, 'an acknowledgement', b.next('live_ack'))).payload, { sequence: 1 });
    // The recorder sends nothing for a while: the listener hears how long it has been quiet.
    assert.ok((await within(5000, 'a quiet notice', a.next('live_quiet'))).payload.quiet_ms >= 250);
    assert.equal(b.queue.some((m) => m.type === 'live_quiet'), false, 'the recorder is not told its own quiet');

    // The recorder's link stalls with frames 2..41 and a change on it; its page goes on over a
    // fresh socket, whose frames are heard and acknowledged.
    hop.hold();
    for (let i = 2; i < 42; i++) b.ws.send(frame(i));
    b.send('session_setting', setting({ type: 'click', enabled: true }));
    await hop.holding(40 * 46);
    const fresh = openSocket(srv, p.id, collab.token);
    await fresh.next('session_started');
    fresh.ws.send(frame(100));
    assert.equal(await within(5000, 'the fresh socket\'s frame', heardFrom(a, 100)), 100);
    let ack;
    do ack = await within(5000, 'the fresh socket\'s acknowledgement', fresh.next('live_ack')); while (ack.payload.sequence < 100);
    // The link heals: the old socket's backlog arrives (the change behind it shows it was read)
    // and none of it is relayed.
    const heard = [];
    a.ws.addEventListener('message', (e) => typeof e.data !== 'string' && heard.push(Buffer.from(e.data).readUInt32BE(0)));
    hop.release();
    await within(5000, 'the change behind the backlog', a.next('session_setting'));
    fresh.ws.send(frame(101));
    assert.equal(await heardFrom(a, 101), 101);
    assert.deepEqual(heard, [101]);
    // The next take is another member's, on a socket older than the last recorder's: heard.
    fresh.send('session_setting', setting({ type: 'stop_recording' }));
    await a.next('control_released');
    a.send('session_setting', setting({ type: 'start_recording', track_id: track.id, start_frame: 0 }));
    await fresh.next('control_changed');
    a.ws.send(frame(500));
    assert.equal(await within(5000, 'the next recorder\'s frame', heardFrom(fresh, 500)), 500);
    for (const s of [a, b, fresh]) s.ws.close();
    hop.close();
  });
});
