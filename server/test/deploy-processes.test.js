// Two server processes on one database behind a proxy that routes by project id: what one
// process knows the other knows, a project's session sockets meet on one process, and the
// announcements of requests that name no project reach that process from the other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';

import { PeerBus } from '../src/peers.js';

import { MAIN, api, newUser, openSocket, serveEnv, tempDir } from './helpers.js';

async function freePort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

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
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`serve exited with ${code}`)));
  });
  return { child, ready: JSON.parse(line) };
}

test('two processes on one database behind a proxy that routes by project id', async (t) => {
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
      '--behind-proxy', '127.0.0.1', '--peer', `http://127.0.0.1:${ports[1 - i]}`]));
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

test('a peer\'s message is heard only when signed with the shared key and recent', async (t) => {
  const data = tempDir();
  const { child, ready } = await serve(['--data', data, '--port', '0', '--peer', 'http://127.0.0.1:9']);
  t.after(() => child.kill('SIGTERM'));
  const signer = new PeerBus({ peers: [], secret: Buffer.from(fs.readFileSync(path.join(data, 'presign.key'), 'utf8').trim(), 'hex') });
  const guess = new PeerBus({ peers: [], secret: crypto.randomBytes(32) });
  const now = Math.floor(Date.now() / 1000);
  const msg = (name, args) => JSON.stringify({ name, args });
  const good = msg('tracksChanged', [crypto.randomUUID()]);
  for (const [bus, time, body, status, why] of [
    [signer, now, good, 204, ''],
    [guess, now, good, 403, 'signature mismatch'],
    [signer, now - 600, good, 403, 'message too old'],
    [signer, now, msg('closeAll', []), 403, 'unknown announcement'],
    [signer, now, msg('tracksChanged', [1]), 403, 'unknown announcement'],
    [null, now, good, 403, 'missing or malformed signature'],
  ]) {
    const headers = { 'content-type': 'application/json' };
    if (bus) Object.assign(headers, { 'x-peer-time': String(time), 'x-peer-signature': bus.sign(String(time), body) });
    const r = await fetch(`${ready.address}/__peer/hub`, { method: 'POST', headers, body });
    assert.equal(r.status, status, why);
    assert.equal(await r.text(), why);
  }
});
