// Several server processes on one PostgreSQL database: what one process knows the other knows,
// and one project's session is one session whichever process each member reached, also after
// one of them was killed and started again. SQLite is one process: nothing to run there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';

import pg from 'pg';

import { MAIN, PG, api, freePort, newUser, openSocket, serveEnv, snap, tempDir, unseq } from './helpers.js';
import { nextWhere, pgSh, serveLogged, shared, within } from './processes.js';

// The project a request belongs to, by its path, or null.
const projectOf = (url) => /^\/+(?:ws\/sessions|projects)\/([^/?]+)/.exec(url)?.[1] ?? null;
// The upstream of a project: a hash of its id, as the load balancer's consistent hash does.
const upstreamOf = (projectId, ports) => ports[crypto.createHash('sha256').update(projectId).digest().readUInt32BE(0) % ports.length];

// A tiny load balancer: requests of one project (and its session socket) to one upstream,
// everything else in turn; forwarded headers as a proxy that terminates TLS sends them.
async function routingProxy(ports) {
  let turn = 0;
  const pick = (url) => {
    const p = projectOf(url);
    return p ? upstreamOf(p, ports) : ports[turn++ % ports.length];
  };
  const forwarded = (req) => ({
    ...req.headers, 'x-forwarded-for': req.socket.remoteAddress, 'x-forwarded-proto': 'https', 'x-forwarded-host': 'band.test',
  });
  const server = http.createServer((req, res) => {
    const up = http.request({ host: '127.0.0.1', port: pick(req.url), method: req.method, path: req.url, headers: forwarded(req) }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  server.on('upgrade', (req, socket, head) => {
    const up = net.connect(pick(req.url), '127.0.0.1', () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`, ...Object.entries(forwarded(req)).map(([k, v]) => `${k}: ${v}`)];
      up.write(`${lines.join('\r\n')}\r\n\r\n`);
      up.write(head);
      socket.pipe(up).pipe(socket);
    });
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

async function serve(args) {
  const child = spawn(process.execPath, [MAIN, 'serve', '--quiet', ...args], { stdio: ['ignore', 'pipe', 'inherit'], env: await serveEnv(args) });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`serve exited with ${code}`)));
  });
  return { child, ready: JSON.parse(line), exited };
}

// Live-audio frames from `from` every 20 ms until `to` hears one (the recorder's process may learn
// the session's state a moment after its socket opened); resolves with the frame heard.
async function framesUntilHeard(from, to) {
  const heard = to.nextBinary();
  let seq = 0;
  const sender = setInterval(() => {
    const frame = Buffer.alloc(40, 1);
    frame.writeUInt32BE(++seq, 0);
    from.ws.send(frame);
  }, 20);
  try {
    return await heard;
  } finally {
    clearInterval(sender);
  }
}

// The owner's socket on the first process and the collaborator's on the second, each having heard
// of the other.
async function meetAcross(srv, p, owner, collab) {
  const a = openSocket(srv[0], p.id, owner.token);
  await a.next('session_started');
  const b = openSocket(srv[1], p.id, collab.token);
  await b.next('session_started');
  await nextWhere(a, 'participant_joined', (x) => x.user_id === collab.id);
  await nextWhere(b, 'participant_joined', (x) => x.user_id === owner.id);
  return [a, b];
}

// Two processes on one data folder and database (killed at the test's end), the owner signed up
// through the first and the collaborator through the second, and their shared project.
async function twoProcesses(t) {
  const data = tempDir();
  const ports = [await freePort(), await freePort()];
  const procs = [];
  t.after(() => { for (const p of procs) p.child.kill('SIGKILL'); });
  const start = async (i) => { procs[i] = await serve(['--data', data, '--port', String(ports[i])]); };
  await start(0);
  await start(1);
  const srv = ports.map((port) => ({ url: `http://127.0.0.1:${port}` }));
  const owner = await newUser(srv[0], 'Olive');
  const collab = await newUser(srv[1], 'Cole');
  const { p, track } = await shared(owner, collab, 'Live', 'Gtr');
  return { procs, start, srv, owner, collab, p, track };
}

const onPg = { skip: PG ? false : 'several processes need PostgreSQL (from the top: scripts/pg.sh run npm --prefix server test)' };

test('two processes on one database behind a proxy that routes by project id', onPg, async (t) => {
  const data = tempDir();
  const ports = [await freePort(), await freePort()];
  const proxy = await routingProxy(ports);
  const procs = [];
  t.after(() => {
    for (const p of procs) p.child.kill('SIGTERM');
    proxy.server.close();
  });
  for (const [i, port] of ports.entries()) {
    procs.push(await serve(['--data', data, '--port', String(port), '--public-url', 'https://band.test',
      '--behind-proxy', '127.0.0.1']));
  }
  const direct = ports.map((port) => ({ url: `http://127.0.0.1:${port}` }));
  const front = { url: proxy.url };

  // Signed up and in through one process, known to the other.
  const owner = await newUser(direct[0], 'Olive');
  const collab = await newUser(direct[1], 'Cole');
  for (const [who, srv] of [[owner, direct[1]], [collab, direct[0]]]) {
    const me = await api(srv, who.token)('GET', '/auth/user');
    assert.equal(me.status, 200);
    assert.equal(me.json.id, who.id);
  }
  const at = (srv, who) => api(srv, who.token);
  const p = (await at(direct[0], owner)('POST', '/projects', { name: 'Live', sample_rate: 48000, bpm: 120, time_sig: '4/4' })).json;
  const code = (await at(direct[1], owner)('POST', `/projects/${p.id}/invites`, {})).json.short_code;
  assert.equal((await at(direct[0], collab)('POST', `/invites/${code}/accept`)).status, 200);
  const track = (await at(direct[1], owner)('POST', `/projects/${p.id}/tracks`, { name: 'Gtr' })).json;

  // A take registered through one process is listed through the other.
  const takeId = crypto.randomUUID();
  const reg = await at(direct[0], collab)('POST', `/projects/${p.id}/tracks/${track.id}/takes`, { take_id: takeId, sample_rate: 48000 });
  assert.equal(reg.status, 201);
  const listed = await at(direct[1], owner)('GET', `/projects/${p.id}/tracks/${track.id}/takes`);
  assert.deepEqual(listed.json.map((x) => x.id), [takeId]);

  // Both members' sockets through the proxy meet on the project's process: live audio relays.
  const a = openSocket(front, p.id, owner.token);
  const b = openSocket(front, p.id, collab.token);
  await a.next('session_started');
  await b.next('session_started');
  await a.next('participant_joined');
  b.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'n-1' });
  assert.equal((await a.next('control_changed')).payload.controller_id, collab.id);
  const frame = Buffer.alloc(40);
  frame.writeUInt32BE(7, 0);
  b.ws.send(frame);
  assert.equal((await a.nextBinary()).binary.readUInt32BE(0), 7);

  // Requests that name no project, sent to the process without the session, are announced on it.
  const other = direct[ports.indexOf(upstreamOf(p.id, ports)) === 0 ? 1 : 0];
  const uploadUrl = reg.json.opus_upload_url.replace('https://band.test', proxy.url);
  assert.equal((await fetch(uploadUrl, { method: 'PUT', body: Buffer.alloc(128) })).status, 200);
  assert.equal((await at(other, collab)('PATCH', `/takes/${takeId}/status`, { status: 'proxy_ready' })).status, 200);
  assert.deepEqual((await a.next('take_upload_status_changed')).payload, { take_id: takeId, track_id: track.id, status: 'proxy_ready' });
  assert.equal((await at(other, owner)('PATCH', `/tracks/${track.id}`, { name: 'Bass' })).status, 200);
  await b.next('tracks_changed');
  assert.equal((await at(other, owner)('DELETE', `/projects/${p.id}/members/${collab.id}`)).status, 204);
  assert.deepEqual(await b.closed, { code: 4403, reason: 'removed from the project' });
  a.ws.close();
});

test('one session across two processes, also after one is killed and started again', onPg, async (t) => {
  const { procs, start, srv, owner, collab, p, track } = await twoProcesses(t);

  // The owner on one process, the collaborator on the other: each hears of the other, the
  // recorder's control and audio cross one way, a mix change the other.
  const meet = async (b) => {
    await b.next('session_started');
    await nextWhere(b, 'participant_joined', (x) => x.user_id === owner.id);
    await nextWhere(a, 'participant_joined', (x) => x.user_id === collab.id);
    b.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 96000 }, nonce: 'n-1' });
    assert.equal((await a.next('control_changed')).payload.controller_id, collab.id);
    assert.equal((await framesUntilHeard(b, a)).binary.length, 40);
    a.send('mix_state', { track_id: track.id, action: { type: 'mute', muted: true }, nonce: 'n-2' });
    // (A process that comes back first takes the mix the others hold, then hears the change.)
    const mix = await nextWhere(b, 'mix_state', (x) => x.nonce === 'n-2');
    assert.deepEqual(unseq(mix.payload), { track_id: track.id, action: { type: 'mute', muted: true }, nonce: 'n-2', user_id: owner.id });
  };
  const a = openSocket(srv[0], p.id, owner.token);
  await a.next('session_started');
  await meet(openSocket(srv[1], p.id, collab.token));

  // The collaborator's process dies: the owner's side sees the recorder leave, and the recorder
  // keeps control for its take, whose page records on.
  procs[1].child.kill('SIGKILL');
  await procs[1].exited;
  await nextWhere(a, 'participant_left', (x) => x.user_id === collab.id);
  assert.equal(a.queue.some((m) => m.type === 'control_released'), false);

  // Started again, the collaborator comes back to it and the two hear each other again.
  await start(1);
  const back = Date.now();
  await within(5000, 'members hearing each other after the restart', meet(openSocket(srv[1], p.id, collab.token)));
  assert.ok(Date.now() - back < 5000);

  // A joiner on the first process is told how the session stands there.
  const late = openSocket(srv[0], p.id, collab.token);
  assert.equal((await late.next('control_changed')).payload.controller_id, collab.id);
  assert.deepEqual(snap(await late.next('transport_snapshot')), { playing: true, position_frame: 96000 });

  a.ws.close();

  // A session that begins on the second process, then on the first: what its first member there
  // says at once, before that process has heard from the other, still reaches the other.
  const { p: q, track: qTrack } = await shared(owner, collab, 'Next', 'Keys');
  const first = openSocket(srv[1], q.id, collab.token);
  await first.next('session_started');
  const second = openSocket(srv[0], q.id, owner.token);
  await second.next('session_started');
  second.send('mix_state', { track_id: qTrack.id, action: { type: 'solo', solo: true }, nonce: 'n-3' });
  const heard = await within(20000, 'a change from a new part of the session', first.next('mix_state'));
  assert.equal(heard.payload.user_id, owner.id);
  first.ws.close();
  second.ws.close();
});

test('a session across two processes heals after its database restarts and its connections are cut', onPg, async (t) => {
  const root = tempDir();
  fs.chmodSync(root, 0o711);
  const pgDir = path.join(root, 'pg');
  const url = pgSh('start', pgDir);
  const procs = [];
  t.after(() => {
    for (const p of procs) p.child.kill('SIGKILL');
    pgSh('stop', pgDir);
  });
  const data = tempDir();
  for (let i = 0; i < 2; i++) procs.push(await serveLogged(['--data', data, '--port', '0', '--database-url', url]));
  const srv = procs.map((p) => ({ url: p.ready.listening }));
  const owner = await newUser(srv[0], 'Olive');
  const collab = await newUser(srv[1], 'Cole');
  const { p, track } = await shared(owner, collab, 'Live', 'Gtr');

  // The owner on one process listens to the collaborator recording on the other, who sends live
  // audio all along.
  const a = openSocket(srv[0], p.id, owner.token);
  await a.next('session_started');
  const b = openSocket(srv[1], p.id, collab.token);
  await b.next('session_started');
  await nextWhere(a, 'participant_joined', (x) => x.user_id === collab.id);
  b.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'n-1' });
  await a.next('control_changed');
  let seq = 0;
  const sender = setInterval(() => {
    const frame = Buffer.alloc(40, 1);
    frame.writeUInt32BE(++seq, 0);
    if (b.ws.readyState === WebSocket.OPEN) b.ws.send(frame);
  }, 20);
  t.after(() => clearInterval(sender));
  // Heard across, both ways: the recorder's audio now, and a mix change of the owner's.
  let nonce = 0;
  const crossing = async (what) => {
    const from = seq;
    for (;;) if ((await a.nextBinary()).binary.readUInt32BE(0) > from) break;
    const n = `mix-${++nonce}`;
    a.send('mix_state', { track_id: track.id, action: { type: 'mute', muted: nonce % 2 === 1 }, nonce: n });
    await nextWhere(b, 'mix_state', (x) => x.nonce === n);
    return what;
  };
  await within(10000, 'the session across the processes', crossing('at first'));

  // The database restarts: down until the recorder's process has lost its sending connection
  // (and goes on publishing meanwhile), then up again.
  // A process hears the others only while its listening connection is back: a message sent
  // before then is not replayed (the state's catch-up follows it), so each step waits for both.
  const listening = () => procs.map((x) => x.logged(/\[bus\] listening again/));
  const lost = procs[1].logged(/a sending connection to the database was lost/);
  let relistened = listening();
  pgSh('down', pgDir);
  await lost;
  pgSh('up', pgDir);
  await within(10000, 'both processes listening after the database restarted', Promise.all(relistened));
  await within(10000, 'the session across the processes after the database restarted', crossing('after the restart'));

  // Every connection of the servers to the database is cut.
  const admin = new pg.Client({ connectionString: url });
  await admin.connect();
  relistened = listening();
  const { rows } = await admin.query("SELECT pg_terminate_backend(pid) AS cut FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND backend_type = 'client backend'");
  await admin.end();
  // At least the listening and the sending connection of each process.
  assert.ok(rows.length >= 4, `${rows.length} connections cut`);
  await within(10000, 'both processes listening after their connections were cut', Promise.all(relistened));
  await within(10000, 'the session across the processes after its connections were cut', crossing('after the cut'));
  a.ws.close();
  b.ws.close();
});

test('two members on two processes press Record together: one records, both processes agree, the other is told', onPg, async (t) => {
  const { procs, start, srv, owner, collab, p, track } = await twoProcesses(t);
  const [a, b] = await meetAcross(srv, p, owner, collab);

  const stray = (m) => m.queue.filter((x) => x.type === 'control_changed' || x.type === 'error');
  const wins = new Set();
  for (let round = 0; round < 6; round++) {
    const setting = { type: 'start_recording', track_id: track.id, start_frame: round };
    a.send('session_setting', { setting, nonce: `a-${round}` });
    b.send('session_setting', { setting, nonce: `b-${round}` });
    // Both processes name the same recorder, once; the other member is refused with the line.
    const [ca, cb] = await Promise.all([a.next('control_changed'), b.next('control_changed')]);
    assert.equal(ca.payload.controller_id, cb.payload.controller_id, `round ${round}`);
    const [winner, loser] = ca.payload.controller_id === owner.id ? [a, b] : [b, a];
    wins.add(ca.payload.controller_id);
    assert.equal((await loser.next('error')).payload.message, 'Another participant is recording; wait until they stop');
    await within(10_000, 'the recorder heard across the processes', framesUntilHeard(winner, loser));
    winner.send('session_setting', { setting: { type: 'stop_recording' }, nonce: `s-${round}` });
    await Promise.all([a.next('control_released'), b.next('control_released')]);
    assert.deepEqual([stray(a), stray(b)], [[], []], `round ${round}`);
    for (const m of [a, b]) m.queue.length = 0;
  }

  // The collaborator's process dies mid-take: its hold on the session's recorder goes with it, so
  // once the owner ends the take the owner can record.
  b.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'k-1' });
  assert.equal((await a.next('control_changed')).payload.controller_id, collab.id);
  procs[1].child.kill('SIGKILL');
  await procs[1].exited;
  await nextWhere(a, 'participant_left', (x) => x.user_id === collab.id);
  a.send('session_setting', { setting: { type: 'stop_recording' }, nonce: 'k-2' });
  await a.next('control_released');
  a.send('session_setting', { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'k-3' });
  assert.equal((await a.next('control_changed')).payload.controller_id, owner.id);
  assert.deepEqual(stray(a), []);
  a.ws.close();
  await a.closed;
});

test('play and stop pressed together on two processes leave both members and both processes in one state', onPg, async (t) => {
  const { srv, owner, collab, p } = await twoProcesses(t);
  const [a, b] = await meetAcross(srv, p, owner, collab);
  // Every setting each socket is told, in order, kept aside from its queue.
  const told = new Map([a, b].map((m) => [m, []]));
  for (const [m, list] of told) {
    m.ws.addEventListener('message', (e) => {
      const x = typeof e.data === 'string' ? JSON.parse(e.data) : null;
      if (x?.type === 'session_setting') list.push(x.payload);
    });
  }
  const until = async (m, pred) => {
    while (!told.get(m).some(pred)) await m.next('session_setting');
  };
  // What a page shows after its own press: each press of another's it is told, in turn; its own
  // again when the echo of its own comes after another's (the server applied its own last).
  const shown = (m, own, mine) => {
    let state = own;
    let echoed = false;
    let crossed = false;
    for (const x of told.get(m)) {
      if (x.setting.type !== 'play' && x.setting.type !== 'stop') continue;
      if (x.user_id === mine && x.nonce) {
        echoed = true;
        if (crossed) state = own;
      } else {
        state = x.setting.type;
        if (!echoed) crossed = true;
      }
    }
    return state;
  };
  const snapshot = async (i) => {
    const c = openSocket(srv[i], p.id, owner.token);
    const { payload } = await c.next('transport_snapshot');
    c.ws.close();
    await c.closed;
    return payload.playing;
  };
  for (let round = 0; round < 10; round++) {
    for (const list of told.values()) list.length = 0;
    a.send('session_setting', { setting: { type: 'play', position_frames: round }, nonce: `p-${round}` });
    b.send('session_setting', { setting: { type: 'stop', position_frames: round }, nonce: `s-${round}` });
    // A change sent after each press, heard on both sides: the presses are through everywhere.
    a.send('session_setting', { setting: { type: 'click', enabled: round % 2 === 0 }, nonce: `ca-${round}` });
    b.send('session_setting', { setting: { type: 'count_in', enabled: round % 2 === 0 }, nonce: `cb-${round}` });
    for (const m of [a, b]) {
      await within(20_000, `round ${round}: the changes through`, until(m, (x) => x.nonce === `ca-${round}`));
      await within(20_000, `round ${round}: the changes through`, until(m, (x) => x.nonce === `cb-${round}`));
    }
    const pages = [shown(a, 'play', owner.id), shown(b, 'stop', collab.id)];
    const servers = [await snapshot(0), await snapshot(1)];
    assert.equal(pages[0], pages[1], `round ${round}: the pages show ${pages}`);
    assert.deepEqual(servers, [pages[0] === 'play', pages[0] === 'play'], `round ${round}`);
  }
  a.ws.close();
  b.ws.close();
});
