// The session socket, shared state and talkback tokens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';

import { LIVE_QUEUE_FRAMES } from '../src/session/live_queue.js';
import { api, newUser, openSocket as open, band as setup, snap, unseq, withServer } from './helpers.js';

test('the socket wants a valid token and a member, and says why it closes', async () => {
  await withServer({}, async (srv) => {
    const { p } = await setup(srv);
    const outsider = await newUser(srv);
    const cases = [
      [p.id, 'nope', 4401],
      [p.id, outsider.token, 4403],
      [crypto.randomUUID(), outsider.token, 4404],
    ];
    for (const [pid, tok, code] of cases) {
      const c = open(srv, pid, tok);
      const { code: got, reason } = await c.closed;
      assert.equal(got, code);
      assert.ok(reason.length > 0);
      assert.equal(c.queue.length, 0, 'nothing is sent before the close');
    }
  });
});

test('joining, presence, relayed changes with the real sender, control, and leaving', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p, track } = await setup(srv);
    const a = open(srv, p.id, owner.token);
    assert.equal((await a.next('session_started')).type, 'session_started');
    assert.deepEqual((await a.next('participant_joined')).payload, { user_id: owner.id, display_name: 'Olive' });
    assert.deepEqual(snap(await a.next('transport_snapshot')), { playing: false, position_frame: 0 });

    a.send('session_setting', { setting: { type: 'play', position_frames: 4800 }, nonce: '1-1' });
    a.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 4800 }, nonce: '1-2' });
    assert.deepEqual((await a.next('control_changed')).payload, { controller_id: owner.id });

    const b = open(srv, p.id, collab.token);
    await b.next('session_started');
    const joined = [(await b.next('participant_joined')).payload.user_id, (await b.next('participant_joined')).payload.user_id];
    assert.deepEqual(joined, [owner.id, collab.id]);
    assert.deepEqual((await b.next('control_changed')).payload, { controller_id: owner.id });
    assert.deepEqual(snap(await b.next('transport_snapshot')), { playing: true, position_frame: 4800 });
    assert.deepEqual((await a.next('participant_joined')).payload, { user_id: collab.id, display_name: 'Cole' });

    // Bad messages are dropped; a good one reaches everyone, the sender too, as sent by its user.
    b.send('mix_state', { track_id: track.id, action: { type: 'volume', volume: 'loud' }, nonce: 'x' });
    b.send('mix_state', { track_id: crypto.randomUUID(), action: { type: 'mute', muted: true }, nonce: 'y' });
    b.send('mix_state', { track_id: track.id, action: { type: 'toString' }, nonce: 'z' });
    b.ws.send('not json');
    b.send('mix_state', { track_id: track.id, action: { type: 'mute', muted: true, extra: 1 }, nonce: 'n-1', user_id: owner.id });
    for (const c of [a, b]) {
      assert.deepEqual(unseq((await c.next('mix_state')).payload),
        { track_id: track.id, action: { type: 'mute', muted: true }, nonce: 'n-1', user_id: collab.id });
    }
    // Only the recorder or the owner stops a recording.
    const seen = [];
    const setting = (c, type) => c.next('session_setting').then((m) => {
      seen.push(m.payload.nonce);
      return m.payload.setting.type === type ? m : setting(c, type);
    });
    b.send('session_setting', { setting: { type: 'stop_recording' }, nonce: 'n-2' });
    b.send('session_setting', { setting: { type: 'click', enabled: true }, nonce: 'n-3' });
    await setting(a, 'click');
    a.send('session_setting', { setting: { type: 'stop_recording' }, nonce: '1-3' });
    const stop = await setting(b, 'stop_recording');
    assert.deepEqual([stop.payload.nonce, stop.payload.user_id], ['1-3', owner.id]);
    assert.equal((await b.next('control_released')).type, 'control_released');
    // B's own stop (neither recorder nor owner) was never relayed.
    assert.equal(seen.includes('n-2'), false);

    // Changes made through the API are announced.
    await owner.call('POST', `/projects/${p.id}/tracks`, { name: 'Bass' });
    await b.next('tracks_changed');

    b.ws.close();
    assert.deepEqual((await a.next('participant_left')).payload, { user_id: collab.id });
    a.ws.close();
    await a.closed;
    const types = async () => (await owner.call('GET', `/projects/${p.id}/activity`)).json.map((e) => e.event_type);
    // The end is written once the server has seen the close.
    while (!(await types()).includes('session_ended')) await new Promise((r) => setImmediate(r));
    assert.deepEqual((await types()).filter((t) => t.startsWith('session_')), ['session_ended', 'session_started']);
  });
});

test('a recording is the transport playing from its start frame until it stops', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p, track } = await setup(srv);
    const a = open(srv, p.id, owner.token);
    assert.deepEqual(snap(await a.next('transport_snapshot')), { playing: false, position_frame: 0 });
    // The recorder sends start_recording only, never a play: whoever asks the server next must
    // hear that the transport runs, or the recorder's own page would stop it under the take.
    a.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 96000 }, nonce: '1-1' });
    await a.next('control_changed');
    // Whoever joins during the take is told the take's start, as the others heard it, so that it
    // listens too; the recorder's own second socket is not (the take is its own).
    const joiner = open(srv, p.id, collab.token);
    const again = open(srv, p.id, owner.token);
    assert.deepEqual(snap(await joiner.next('transport_snapshot')), { playing: true, position_frame: 96000 });
    assert.deepEqual((await joiner.next('session_setting')).payload, {
      setting: { type: 'start_recording', track_id: track.id, start_frame: 96000 }, user_id: owner.id,
    });
    await again.next('transport_snapshot');
    // A later change reaches both: nothing came before it on the recorder's socket.
    const nextSetting = async (c) => (await c.next('session_setting')).payload.setting.type;
    a.send('session_setting', { setting: { type: 'set_position', frame: 97000 }, nonce: '1-3' });
    assert.equal(await nextSetting(again), 'set_position');
    assert.equal(await nextSetting(joiner), 'set_position');
    for (const c of [joiner, again]) c.ws.close();
    await Promise.all([joiner.closed, again.closed]);

    a.send('session_setting', { setting: { type: 'stop_recording' }, nonce: '1-2' });
    await a.next('control_released');
    const late = open(srv, p.id, collab.token);
    assert.deepEqual(snap(await late.next('transport_snapshot')), { playing: false, position_frame: 97000 });
    a.send('session_setting', { setting: { type: 'set_position', frame: 5 }, nonce: '1-4' });
    assert.equal(await nextSetting(late), 'set_position');
    late.ws.close();
    a.ws.close();
    await Promise.all([late.closed, a.closed]);
  });
});

test('live audio goes to the others of the same project only, one packet per frame at most', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p, track } = await setup(srv);
    const other = (await owner.call('POST', '/projects', { name: 'Other' })).json;
    const a = open(srv, p.id, owner.token);
    const b = open(srv, p.id, collab.token);
    const c = open(srv, other.id, owner.token);
    await Promise.all([a.opened, b.opened, c.opened]);
    await a.next('participant_joined');
    await a.next('participant_joined');
    const frame = Buffer.from([0, 0, 0, 7, 0xfc]);
    a.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'r' });
    await b.next('control_changed');
    a.ws.send(Buffer.alloc(4 + 1276, 1)); // larger than any Opus packet: dropped
    a.ws.send(Buffer.alloc(4)); // no packet: dropped
    a.ws.send(frame);
    // A marker after the frames: it is the first thing A gets back, and B gets the frame first.
    a.send('mix_state', { track_id: track.id, action: { type: 'pan', pan: 0.5 }, nonce: 'm' });
    assert.deepEqual((await b.nextBinary()).binary, frame);
    await b.next('mix_state');
    await a.next('mix_state');
    assert.equal(a.queue.some((m) => m.binary), false, 'the sender does not get its own audio');
    assert.equal(b.queue.some((m) => m.binary), false, 'oversized and empty frames are dropped');
    c.send('mix_state', { track_id: crypto.randomUUID(), action: { type: 'pan', pan: 0 }, nonce: 'q' });
    assert.equal(c.queue.some((m) => m.binary), false);
    for (const x of [a, b, c]) x.ws.close();
  });
});

test('take status updates are announced and the state is synced on a timer', async () => {
  await withServer({ stateSyncMs: 20 }, async (srv) => {
    const { owner, collab, p, track } = await setup(srv);
    const a = open(srv, p.id, owner.token);
    await a.opened;
    // One at once on joining, then the timer's.
    for (let i = 0; i < 2; i++) {
      const { controller_id: c, participant_ids: ids, is_playing: playing, position_frame: f } = (await a.next('state_sync')).payload;
      assert.deepEqual({ c, ids, playing, f }, { c: '', ids: [owner.id], playing: false, f: 0 });
    }
    const takeId = crypto.randomUUID();
    const reg = await collab.call('POST', `/projects/${p.id}/tracks/${track.id}/takes`, { take_id: takeId, sample_rate: 48000 });
    await fetch(reg.json.opus_upload_url, { method: 'PUT', body: Buffer.alloc(128) });
    await collab.call('PATCH', `/takes/${takeId}/status`, { status: 'proxy_ready' });
    assert.deepEqual((await a.next('take_upload_status_changed')).payload,
      { take_id: takeId, track_id: track.id, status: 'proxy_ready' });
    // A take recorded during the session belongs to it.
    assert.ok((await owner.call('GET', `/projects/${p.id}/vault`)).json[0].session_id);
    a.ws.close();
  });
});

test('shared state: stored as sent, checked, members only', async () => {
  await withServer({}, async (srv) => {
    const { owner, collab, p, track } = await setup(srv);
    const url = `/projects/${p.id}/shared-state`;
    assert.deepEqual((await owner.call('GET', url)).json, {});
    const state = {
      clickOn: true, countIn: false, masterVolume: 0.707, loopEnabled: true, loopStartFrame: 0,
      loopEndFrame: 96000.5, punchEnabled: false, punchInFrame: 0, punchOutFrame: 0,
      mutedTracks: { [track.id]: true }, soloedTracks: {}, armedTracks: { [track.id]: false },
      trackVolumes: { [track.id]: 0.8 }, trackPans: { [track.id]: -0.25 }, activeTakeIds: {},
    };
    assert.equal((await collab.call('PUT', url, state)).status, 204);
    assert.deepEqual((await owner.call('GET', url)).json, state);
    const { clickOn, ...missing } = state;
    void clickOn;
    for (const bad of [missing, { ...state, masterVolume: 'loud' }, { ...state, trackPans: { [track.id]: 3 } },
      { ...state, mutedTracks: { [track.id]: 'yes' } }, { ...state, loopStartFrame: -1 }]) {
      assert.equal((await owner.call('PUT', url, bad)).status, 400, JSON.stringify(bad).slice(0, 80));
    }
    const outsider = await newUser(srv);
    assert.equal((await outsider.call('GET', url)).status, 403);
    assert.equal((await outsider.call('PUT', url, state)).status, 403);
  });
});

test('talkback tokens: 503 without a room server (and the reason a file is not used, said once), a room token with one', async () => {
  const lines = [];
  await withServer({ log: (l) => lines.push(l) }, async (srv, dataDir) => {
    const { owner, p } = await setup(srv);
    const url = `/projects/${p.id}/livekit-token`;
    const none = await owner.call('POST', url);
    assert.deepEqual([none.status, none.text], [503, 'LiveKit is not configured on this server']);
    fs.writeFileSync(path.join(dataDir, 'livekit.json'), '{"url": "ws://127.0.0.1:7880", "api_key": "devkey"}');
    for (let i = 0; i < 2; i++) assert.equal((await owner.call('POST', url)).status, 503);
    assert.deepEqual(lines.filter((l) => /talkback/.test(l)),
      [`[standin] ${path.join(dataDir, 'livekit.json')} is not used for talkback: it needs the texts url, api_key and api_secret`]);
    fs.writeFileSync(path.join(dataDir, 'livekit.json'),
      JSON.stringify({ url: 'ws://127.0.0.1:7880', api_key: 'devkey', api_secret: 'a-secret-of-thirty-two-characters!' }), { mode: 0o644 });
    const r = await owner.call('POST', url);
    assert.equal(r.status, 200);
    assert.equal(r.json.url, 'ws://127.0.0.1:7880');
    const claims = JSON.parse(Buffer.from(r.json.token.split('.')[1], 'base64url').toString());
    assert.equal(claims.sub, owner.id);
    assert.equal(claims.iss, 'devkey');
    assert.equal(claims.video.room, `project-${p.id}`);
    assert.equal(claims.video.roomJoin, true);
    assert.ok(claims.exp - Math.floor(Date.now() / 1000) <= 10 * 60, 'a short-lived room token');
    assert.equal(fs.statSync(path.join(dataDir, 'livekit.json')).mode & 0o777, 0o600);
    assert.equal((await (await newUser(srv)).call('POST', url)).status, 403);
    assert.equal((await api(srv)('POST', url)).status, 401);
  });
});

test('a removed member is taken out of the talkback room', async () => {
  // A room server of our own on loopback, which only notes what it is asked.
  const asked = [];
  let heard;
  const heardOne = new Promise((resolve) => { heard = resolve; });
  const room = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      asked.push({ path: req.url, body, auth: req.headers.authorization });
      res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
      heard();
    });
  });
  await new Promise((r) => room.listen(0, '127.0.0.1', r));
  try {
    await withServer({}, async (srv, dataDir) => {
      const { owner, collab, p } = await setup(srv);
      fs.writeFileSync(path.join(dataDir, 'livekit.json'), JSON.stringify({
        url: `ws://127.0.0.1:${room.address().port}`, api_key: 'devkey', api_secret: 'a-secret-of-thirty-two-characters!',
      }));
      assert.equal((await owner.call('DELETE', `/projects/${p.id}/members/${collab.id}`)).status, 204);
      await heardOne;
      assert.match(asked[0].path, /RemoveParticipant$/);
      assert.deepEqual(JSON.parse(asked[0].body), { room: `project-${p.id}`, identity: collab.id });
      assert.match(asked[0].auth, /^Bearer /);
    });
  } finally {
    room.close();
  }
});

// A socket that upgrades and then never reads again.
function stalledSocket(srv, projectId, token) {
  const { hostname, port } = new URL(srv.url);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(port), hostname, () => {
      s.write([`GET /ws/sessions/${projectId}?token=${token} HTTP/1.1`, `Host: ${hostname}`,
        'Upgrade: websocket', 'Connection: Upgrade', `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}`,
        'Sec-WebSocket-Version: 13', '', ''].join('\r\n'));
    });
    let head = '';
    s.on('data', (d) => {
      head += d.toString('latin1');
      if (head.includes('\r\n\r\n')) {
        s.pause();
        s.removeAllListeners('data');
        resolve(s);
      }
    });
    s.on('error', reject);
  });
}

// The band's owner (a) and collaborator (b) in the session beside a third member whose socket
// never reads (stalledSocket).
async function withStalledListener(srv) {
  const { owner, collab, p, track } = await setup(srv);
  const slow = await newUser(srv, 'Slow');
  const code = (await owner.call('POST', `/projects/${p.id}/invites`, {})).json.short_code;
  await slow.call('POST', `/invites/${code}/accept`);
  const a = open(srv, p.id, owner.token);
  const b = open(srv, p.id, collab.token);
  await Promise.all([a.opened, b.opened]);
  const stalled = await stalledSocket(srv, p.id, slow.token);
  return { owner, track, slow, a, b, stalled };
}

test('a client that stops reading is dropped and does not hold the others up', async () => {
  // A recorder far faster than live audio, so that the stalled socket's backlog fills quickly.
  await withServer({ senderRate: { frames: 1e9, bytes: 1e12, keepFrames: Infinity } }, async (srv) => {
    const { owner, track, slow, a, b, stalled } = await withStalledListener(srv);
    assert.equal((await b.next('participant_joined')).payload.user_id, owner.id);
    while ((await b.next('participant_joined')).payload.user_id !== slow.id);
    a.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'r' });
    await b.next('control_changed');
    let left = false;
    b.next('participant_left').then((m) => { left = m.payload.user_id === slow.id; });
    const frame = Buffer.alloc(1279, 7);
    let received = 0;
    b.ws.addEventListener('message', (e) => { if (typeof e.data !== 'string') received += 1; });
    let sent = 0;
    // Audio keeps flowing until the server gives up on the stalled socket.
    for (let batch = 0; batch < 400 && !left; batch++) {
      for (let i = 0; i < 200; i++) a.ws.send(frame);
      sent += 200;
      while (received < sent - 2000 && !left) await new Promise((r) => setTimeout(r, 1));
    }
    assert.equal(left, true, `the stalled socket was still there after ${sent} frames`);
    // B got everything while the stalled one was being dropped.
    while (received < sent) await new Promise((r) => setTimeout(r, 1));
    stalled.destroy();
    a.ws.close();
    b.ws.close();
  });
});

// Server-to-client frames off a raw socket (unmasked; lengths up to 64 KiB): text as parsed JSON,
// binary as { seq } of its first four bytes.
function frameReader(socket) {
  let buf = Buffer.alloc(0);
  const frames = [];
  const waiters = [];
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    for (;;) {
      if (buf.length < 2) break;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (buf.length < 4) break;
        len = buf.readUInt16BE(2);
        at = 4;
      }
      if (buf.length < at + len) break;
      const op = buf[0] & 0x0f;
      const body = buf.subarray(at, at + len);
      frames.push(op === 2 ? { seq: body.readUInt32BE(0) } : { text: body.toString() });
      buf = buf.subarray(at + len);
    }
    for (const w of waiters.splice(0)) w();
  });
  return {
    frames,
    until: async (ok) => { while (!ok()) await new Promise((r) => waiters.push(r)); },
  };
}

test('a listener that falls behind gets the newest live audio, not the backlog', async () => {
  await withServer({ senderRate: { frames: 1e9, bytes: 1e12, keepFrames: Infinity }, maxSendBacklog: 1 << 30 }, async (srv) => {
    const { track, slow, a, b, stalled } = await withStalledListener(srv);
    while ((await b.next('participant_joined')).payload.user_id !== slow.id);
    a.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'r' });
    await b.next('control_changed');
    // Far more than the stalled socket's buffers in the system can hold.
    const total = 30000;
    let received = 0;
    b.ws.addEventListener('message', (e) => { if (typeof e.data !== 'string') received += 1; });
    const frame = Buffer.alloc(100, 7);
    for (let seq = 0; seq < total; seq++) {
      frame.writeUInt32BE(seq, 0);
      a.ws.send(Buffer.from(frame));
      if (seq % 500 === 499) while (received < seq - 1000) await new Promise((r) => setTimeout(r, 1));
    }
    // The listener that keeps up gets every frame; once it has, the hub has queued all of them.
    while (received < total) await new Promise((r) => setTimeout(r, 1));
    const reader = frameReader(stalled);
    stalled.resume();
    const audio = () => reader.frames.filter((f) => f.seq !== undefined).map((f) => f.seq);
    await reader.until(() => audio().at(-1) === total - 1);
    const seqs = audio();
    assert.ok(seqs.every((s, i) => i === 0 || s > seqs[i - 1]), 'in order');
    const jumps = seqs.filter((s, i) => i > 0 && s !== seqs[i - 1] + 1).length;
    assert.equal(jumps, 1, 'one run of stale audio dropped');
    // After the drop: exactly the newest frames the hub keeps for a listener.
    const tail = seqs.slice(seqs.findIndex((s, i) => i > 0 && s !== seqs[i - 1] + 1));
    assert.deepEqual(tail, Array.from({ length: LIVE_QUEUE_FRAMES }, (_, i) => total - LIVE_QUEUE_FRAMES + i));
    stalled.destroy();
    a.ws.close();
    b.ws.close();
  });
});
