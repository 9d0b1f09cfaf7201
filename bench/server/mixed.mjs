// Benchmark: one mixed load against each storage back end of the server, in one run, side by
// side: sign-ins, project reads, 200 takes uploaded and downloaded in parallel through their
// presigned URLs, while 50 session sockets relay live audio (10 projects of 5 members, the owner
// of each sending 50 frames a second). The server runs behind a declared proxy (loopback) and
// each simulated member sends its own X-Forwarded-For, as members behind a load balancer would,
// so the per-address sign-in limits count members, not the benchmark. Prints requests per second,
// p50/p99 per kind of request, the relay's frames per second and latency, and the server's
// memory; asserts nothing. A failed request ends its own round trip only and is counted; with
// BENCH_SERVER_LOG=1 the server logs each request and the stack of each internal error.
// Then, on PostgreSQL, the live-audio relay alone: sessions of two members with both members on
// one server process, beside the same with each member on a process of its own (the processes
// meet through the database); p50/p99 of each and their ratio.
//
//   node bench/server/mixed.mjs [takes, default 200] [take size in KiB, default 1024]
//   node bench/server/mixed.mjs relay     the live-audio relay across processes only
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { backends, postgres } from './backends.mjs';

async function run() {
  if (process.argv[2] === 'relay') {
    await relayAcrossProcesses();
    return;
  }
  const TAKES = Number(process.argv[2] ?? 200);
  const TAKE_BYTES = Number(process.argv[3] ?? 1024) * 1024;
  const PROJECTS = 10;
  const MEMBERS = 5; // per project: 50 sockets
  const SIGN_INS = 150; // besides each member's first
  const READS = 2000;
  const IN_FLIGHT = 240;

  const results = [];
  for (const backend of backends()) {
    if (backend.missing) {
      results.push({ name: backend.name, missing: backend.missing });
      continue;
    }
    process.stderr.write(`[bench] ${backend.name}\n`);
    const env = await backend.start();
    try {
      results.push({ name: backend.name, ...(await measure(env, { TAKES, TAKE_BYTES, PROJECTS, MEMBERS, SIGN_INS, READS, IN_FLIGHT })) });
    } finally {
      await backend.stop();
    }
  }
  print(results, { TAKES, TAKE_BYTES });
  await relayAcrossProcesses();
}

// Live audio only: SESSIONS sessions of a recorder and a listener, 50 frames a second for
// SECONDS, first with both on one process, then with the listener on a second process.
async function relayAcrossProcesses() {
  const SESSIONS = 10;
  const SECONDS = 10;
  const db = postgres();
  if (!db.available) {
    console.log('live audio across processes: not run (no PostgreSQL)');
    return;
  }
  process.stderr.write('[bench] live audio across processes\n');
  const env = { args: [], env: { SORVANE_DATABASE_URL: db.start() } };
  const servers = [await startServer(env), await startServer(env)];
  const rows = [];
  try {
    const base = servers[0].base;
    const member = async (i) => {
      const client = `203.0.113.${i + 1}`;
      const email = `relay-${process.pid}-${i}@example.test`;
      await request(base, 'POST', '/auth/signup', { client, body: { email, password: 'bench-password' } });
      const { access_token: token, user } = await request(base, 'POST', '/auth/token?grant_type=password', { client, body: { email, password: 'bench-password' } });
      return { client, token, id: user.id };
    };
    const sessions = await Promise.all(Array.from({ length: SESSIONS }, async (_, i) => {
      const [rec, lis] = [await member(2 * i), await member(2 * i + 1)];
      const project = await request(base, 'POST', '/projects', { ...rec, body: { name: `Relay ${i}`, sample_rate: 48000, bpm: 120, time_sig: '4/4' } });
      const { short_code: code } = await request(base, 'POST', `/projects/${project.id}/invites`, { ...rec, body: {} });
      await request(base, 'POST', `/invites/${code}/accept`, lis);
      const track = await request(base, 'POST', `/projects/${project.id}/tracks`, { ...rec, body: { name: 'Live' } });
      return { project, track, rec, lis };
    }));
    for (const [label, listenerServer] of [['one process', servers[0]], ['two processes', servers[1]]]) {
      rows.push({ label, ...(await relayRun(sessions, servers[0], listenerServer, SECONDS)) });
    }
  } finally {
    for (const s of servers) await s.stop();
    db.stop();
  }
  const ms = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');
  console.log(`\nLive audio alone: ${SESSIONS} sessions of a recorder and a listener, 50 frames a second for ${SECONDS} s, PostgreSQL`);
  for (const r of rows) console.log(`${r.label.padEnd(30)}p50/p99 ms ${ms(r.p50)}/${ms(r.p99)}   relayed/sent ${r.received}/${r.sent}`);
  const [one, two] = rows;
  console.log(`${'two processes / one process'.padEnd(30)}p50 x${(two.p50 / one.p50).toFixed(2)}   p99 x${(two.p99 / one.p99).toFixed(2)}`);
}

async function relayRun(sessions, recorderServer, listenerServer, seconds) {
  const latencies = [];
  let received = 0;
  let sent = 0;
  const open = (srv, project, m, onFrame) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`${srv.base.replace(/^http/, 'ws')}/ws/sessions/${project.id}?token=${m.token}`);
    ws.binaryType = 'arraybuffer';
    ws.addEventListener('message', (e) => {
      if (typeof e.data === 'string') {
        if (JSON.parse(e.data).type === 'control_changed') ws.controlled = true;
        return;
      }
      onFrame?.(e.data);
    });
    ws.addEventListener('open', () => resolve(ws));
    ws.addEventListener('error', reject);
  });
  const pairs = await Promise.all(sessions.map(async ({ project, track, rec, lis }) => {
    const listener = await open(listenerServer, project, lis, (data) => {
      received += 1;
      latencies.push(performance.now() - new DataView(data).getFloat64(4));
    });
    const recorder = await open(recorderServer, project, rec);
    startRecording(recorder, track);
    return { recorder, listener };
  }));
  // Both sides know the recorder is in control before any frame counts.
  while (!pairs.every((p) => p.listener.controlled)) await new Promise((resolve) => { setTimeout(resolve, 20); });
  await new Promise((resolve) => { setTimeout(resolve, 300); });
  const frame = Buffer.alloc(4 + 160);
  const recorders = pairs.map((p) => p.recorder);
  let seq = 0;
  await new Promise((resolve) => {
    const ticker = setInterval(() => {
      seq += 1;
      sent += sendFrames(recorders, frame, seq);
      if (seq >= seconds * 50) {
        clearInterval(ticker);
        resolve();
      }
    }, 20);
  });
  await new Promise((resolve) => { setTimeout(resolve, 500); });
  for (const p of pairs) {
    p.recorder.close();
    p.listener.close();
  }
  await new Promise((resolve) => { setTimeout(resolve, 500); });
  return { p50: quantile(latencies, 0.5), p99: quantile(latencies, 0.99), received, sent };
}

async function startServer(env) {
  const main = new URL('../../server/src/main.js', import.meta.url).pathname;
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-mixed-'));
  const child = spawn(process.execPath, [main, 'serve', '--data', dataDir, '--port', '0', ...(process.env.BENCH_SERVER_LOG ? [] : ['--quiet']),
    '--behind-proxy', '127.0.0.1', ...env.args], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env.env } });
  const ready = JSON.parse(await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the server exited with ${code}`)));
  }));
  return {
    base: ready.listening,
    pid: child.pid,
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Kilobytes of the process's resident memory: now and at its peak.
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

// Times of each kind of request, in ms, and the wall time the kind was busy.
class Stats {
  constructor() { this.kinds = new Map(); }
  kind(name) {
    if (!this.kinds.has(name)) this.kinds.set(name, { times: [], first: Infinity, last: 0, failed: 0 });
    return this.kinds.get(name);
  }
  async time(name, fn) {
    const k = this.kind(name);
    const t0 = performance.now();
    k.first = Math.min(k.first, t0);
    try {
      return await fn();
    } catch (e) {
      k.failed += 1;
      throw e;
    } finally {
      const t1 = performance.now();
      k.times.push(t1 - t0);
      k.last = Math.max(k.last, t1);
    }
  }
}

// A recorder takes control of the session to send live audio on `track`.
function startRecording(ws, track) {
  ws.send(JSON.stringify({ type: 'session_setting', payload: { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: `${Date.now()}-1` } }));
}

// One 20 ms tick of live audio: frame `seq` from each recorder's socket, stamped with its sending
// time (bytes 4..11) for the listeners' latency; answers how many were sent.
function sendFrames(sockets, frame, seq) {
  for (const ws of sockets) {
    frame.writeUInt32BE(seq, 0);
    frame.writeDoubleBE(performance.now(), 4);
    ws.send(frame);
  }
  return sockets.length;
}

// One API request of a member (`client` is the address the proxy header names): its JSON reply,
// or a throw that names the status.
async function request(base, method, route, { token, body, client } = {}) {
  const headers = { 'x-forwarded-for': client };
  if (token) headers.authorization = `Bearer ${token}`;
  if (body !== undefined) headers['content-type'] = 'application/json';
  const r = await fetch(base + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

const quantile = (xs, q) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// At most `width` requests in flight: the client's connection pool opens more sockets than
// requests in flight under churn, and the server closes connections past its limit (400).
function gate(width) {
  let busy = 0;
  const waiting = [];
  return async (fn) => {
    if (busy >= width) await new Promise((resolve) => waiting.push(resolve));
    else busy += 1;
    try {
      return await fn();
    } finally {
      const next = waiting.shift();
      if (next) next();
      else busy -= 1;
    }
  };
}

// `count` jobs, at most `width` at once.
async function pool(count, width, job) {
  let next = 0;
  await Promise.all(Array.from({ length: Math.min(width, count) }, async () => {
    while (next < count) await job(next++);
  }));
}

async function measure(env, o) {
  const stats = new Stats();
  const http = gate(o.IN_FLIGHT);
  const server = await startServer(env);
  try {
    const call = (kind, method, route, options = {}) => stats.time(kind, () => http(() => request(server.base, method, route, options)));

    // Members: one address each, signed up and in; projects of five with a track each.
    const members = await Promise.all(Array.from({ length: o.PROJECTS * o.MEMBERS }, async (_, i) => {
      const client = `198.51.100.${i + 1}`;
      const email = `bench-${process.pid}-${i}@example.test`;
      await call('sign-up', 'POST', '/auth/signup', { client, body: { email, password: 'bench-password', data: { display_name: `M${i}` } } });
      const { access_token: token } = await call('sign-in', 'POST', '/auth/token?grant_type=password', { client, body: { email, password: 'bench-password' } });
      const me = await call('project read', 'GET', '/auth/user', { client, token });
      return { client, email, token, id: me.id };
    }));
    process.stderr.write('[bench] members in\n');
    const projects = await Promise.all(Array.from({ length: o.PROJECTS }, async (_, p) => {
      const band = members.slice(p * o.MEMBERS, (p + 1) * o.MEMBERS);
      const [owner] = band;
      const project = await call('setup', 'POST', '/projects', { ...owner, body: { name: `Band ${p}`, sample_rate: 48000, bpm: 120, time_sig: '4/4' } });
      for (const m of band.slice(1)) {
        const { short_code: code } = await call('setup', 'POST', `/projects/${project.id}/invites`, { ...owner, body: {} });
        await call('setup', 'POST', `/invites/${code}/accept`, m);
      }
      const track = await call('setup', 'POST', `/projects/${project.id}/tracks`, { ...owner, body: { name: 'Live' } });
      return { project, track, band };
    }));

    process.stderr.write('[bench] projects made\n');
    // Live audio: each project's owner records and sends 50 frames a second to its four
    // listeners, each frame stamped with its sending time.
    const relay = { latencies: [], received: 0, sent: 0, stop: null };
    const sockets = [];
    await Promise.all(projects.flatMap(({ project, band }) => band.map(async (m, i) => {
      const ws = new WebSocket(`${server.base.replace(/^http/, 'ws')}/ws/sessions/${project.id}?token=${m.token}`);
      ws.binaryType = 'arraybuffer';
      ws.addEventListener('message', (e) => {
        if (typeof e.data === 'string') return;
        relay.received += 1;
        relay.latencies.push(performance.now() - new DataView(e.data).getFloat64(4));
      });
      await new Promise((resolve, reject) => { ws.addEventListener('open', resolve); ws.addEventListener('error', reject); });
      sockets.push({ ws, recorder: i === 0, project });
    })));
    process.stderr.write('[bench] sockets open\n');
    const recorders = sockets.filter((s) => s.recorder);
    for (const s of recorders) {
      const track = projects.find((p) => p.project === s.project).track;
      startRecording(s.ws, track);
    }
    let seq = 0;
    const frame = Buffer.alloc(4 + 160);
    const recorderSockets = recorders.map((s) => s.ws);
    const ticker = setInterval(() => {
      seq += 1;
      relay.sent += sendFrames(recorderSockets, frame, seq);
    }, 20);
    const relayStart = performance.now();

    // The mix, all at once: more sign-ins, project reads, and the takes' round trips. A failed
    // request ends its own round trip only; it is counted and its text kept.
    const failures = new Map();
    const keepGoing = (fn) => fn().catch((e) => {
      const text = e.message.replace(/[0-9a-f-]{36}/g, '{id}');
      failures.set(text, (failures.get(text) ?? 0) + 1);
    });
    const audio = crypto.randomBytes(o.TAKE_BYTES);
    const before = memory(server.pid);
    const t0 = performance.now();
    await Promise.all([
      pool(o.SIGN_INS, 16, async (i) => keepGoing(async () => {
        const m = members[i % members.length];
        await call('sign-in', 'POST', '/auth/token?grant_type=password', { client: m.client, body: { email: m.email, password: 'bench-password' } });
      })),
      pool(o.READS, 50, async (i) => keepGoing(async () => {
        const { project, band } = projects[i % projects.length];
        const m = band[i % band.length];
        const route = ['/projects', `/projects/${project.id}`, `/projects/${project.id}/tracks`,
          `/projects/${project.id}/members`, `/projects/${project.id}/vault`][i % 5];
        await call('project read', 'GET', route, m);
      })),
      Promise.all(Array.from({ length: o.TAKES }, async (_, i) => keepGoing(async () => {
        const { project, track, band } = projects[i % projects.length];
        const m = band[0];
        const takeId = crypto.randomUUID();
        const reg = await call('take register', 'POST', `/projects/${project.id}/tracks/${track.id}/takes`,
          { ...m, body: { take_id: takeId, sample_rate: 48000, duration_ms: 60000, start_frame: 0 } });
        await stats.time('take upload', () => http(async () => {
          const r = await fetch(reg.opus_upload_url, { method: 'PUT', headers: { 'content-type': 'audio/ogg' }, body: audio });
          await r.arrayBuffer();
          if (!r.ok) throw new Error(`upload: ${r.status}`);
        }));
        await call('status update', 'PATCH', `/takes/${takeId}/status`, { ...m, body: { status: 'proxy_ready' } });
        const listener = band[1 + (i % (band.length - 1))];
        const { download_url: url } = await call('download URL', 'GET', `/takes/${takeId}/download-url?format=opus`, listener);
        await stats.time('take download', () => http(async () => {
          const r = await fetch(url);
          const got = await r.arrayBuffer();
          if (!r.ok || got.byteLength !== o.TAKE_BYTES) throw new Error(`download: ${r.status} ${got.byteLength}`);
        }));
      }))),
    ]);
    const wall = performance.now() - t0;
    const during = memory(server.pid);
    clearInterval(ticker);
    const relayWall = performance.now() - relayStart;
    for (const s of sockets) s.ws.close();

    const kinds = {};
    let requests = 0;
    for (const [name, k] of stats.kinds) {
      if (name === 'setup' || name === 'sign-up') continue;
      requests += k.times.length;
      kinds[name] = { count: k.times.length, failed: k.failed, rps: k.times.length / ((k.last - k.first) / 1000),
        p50: quantile(k.times, 0.5), p99: quantile(k.times, 0.99) };
    }
    return {
      kinds,
      wall,
      rps: requests / (wall / 1000),
      relay: { fps: relay.received / (relayWall / 1000), expected: relay.sent * (o.MEMBERS - 1), received: relay.received,
        p50: quantile(relay.latencies, 0.5), p99: quantile(relay.latencies, 0.99) },
      memory: { before, during },
      failures,
    };
  } finally {
    await server.stop();
  }
}

function print(results, o) {
  const cols = results.map((r) => r.name);
  const w = Math.max(24, ...cols.map((c) => c.length + 2));
  const row = (label, cells) => console.log(label.padEnd(30) + cells.map((c) => String(c).padStart(w)).join(''));
  const cell = (r, f) => (r.missing ? '-' : f(r));
  const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(1)}` : '-');
  console.log(`Mixed load: ${o.TAKES} takes of ${o.TAKE_BYTES / 1024} KiB uploaded and downloaded in parallel, ` +
    'sign-ins and project reads, while 50 sockets relay live audio');
  row('', cols);
  const kinds = [...new Set(results.flatMap((r) => Object.keys(r.kinds ?? {})))];
  for (const k of kinds) {
    row(`${k} req/s`, results.map((r) => cell(r, (x) => (x.kinds[k] ? x.kinds[k].rps.toFixed(1) : '-'))));
    row(`${k} p50/p99 ms`, results.map((r) => cell(r, (x) => (x.kinds[k] ? `${ms(x.kinds[k].p50)}/${ms(x.kinds[k].p99)}` : '-'))));
  }
  row('all requests req/s', results.map((r) => cell(r, (x) => x.rps.toFixed(1))));
  row('mix wall time s', results.map((r) => cell(r, (x) => (x.wall / 1000).toFixed(2))));
  row('live audio frames/s', results.map((r) => cell(r, (x) => x.relay.fps.toFixed(0))));
  row('live audio relayed/sent', results.map((r) => cell(r, (x) => `${x.relay.received}/${x.relay.expected}`)));
  row('live audio p50/p99 ms', results.map((r) => cell(r, (x) => `${ms(x.relay.p50)}/${ms(x.relay.p99)}`)));
  row('server RSS MiB before/after', results.map((r) => cell(r, (x) => `${(x.memory.before.rss / 1024).toFixed(0)}/${(x.memory.during.rss / 1024).toFixed(0)}`)));
  row('server peak RSS MiB', results.map((r) => cell(r, (x) => (x.memory.during.peak / 1024).toFixed(0))));
  row('failed requests', results.map((r) => cell(r, (x) => Object.values(x.kinds).reduce((n, k) => n + k.failed, 0))));
  for (const r of results.filter((x) => x.failures?.size)) {
    for (const [text, n] of r.failures) console.log(`${r.name}: ${n} x ${text}`);
  }
  for (const r of results.filter((x) => x.missing)) console.log(`${r.name}: not run (${r.missing})`);
}

if (!globalThis.WebSocket) {
  // Node 20 has its WebSocket client behind a flag.
  const child = spawn(process.execPath, ['--experimental-websocket', ...process.argv.slice(1)], { stdio: 'inherit' });
  child.on('exit', (code) => process.exit(code ?? 1));
} else {
  await run();
}
