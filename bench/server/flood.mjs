// Benchmark: a 4 MiB object upload and download through presigned URLs of the stand-in server,
// first unloaded, then while 64 clients (from the same loopback address, as a page or program on
// the machine would) send wrong sign-ins as fast as the server answers them. Both figures come
// from one run against one server process; the loaded times are printed as ratios of the
// unloaded ones (goal: at most 2). Prints figures; asserts nothing.
//
//   node bench/server/flood.mjs [clients, default 64] [rounds, default 7]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

if (!isMainThread) {
  // The flooding side: each client one wrong sign-in after the other.
  const { base, email, clients } = workerData;
  let running = true;
  let sent = 0;
  const answers = {};
  parentPort.on('message', () => { running = false; });
  const report = setInterval(() => parentPort.postMessage({ sent, answers }), 20);
  await Promise.all(Array.from({ length: clients }, async (_, i) => {
    while (running) {
      try {
        const r = await fetch(`${base}/auth/token?grant_type=password`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ email: i % 2 ? email : `nobody-${i}@example.test`, password: `wrong-${Math.random()}` }),
        });
        await r.arrayBuffer();
        answers[r.status] = (answers[r.status] ?? 0) + 1;
      } catch {
        answers.error = (answers.error ?? 0) + 1;
      }
      sent += 1;
    }
  }));
  clearInterval(report);
  parentPort.postMessage({ sent, answers });
  process.exit(0);
}

const CLIENTS = Number(process.argv[2] ?? 64);
const ROUNDS = Number(process.argv[3] ?? 7);
const SIZE = 4 * 1024 * 1024;

const main = new URL('../../server/src/main.js', import.meta.url).pathname;
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-flood-'));
const child = spawn(process.execPath, [main, 'serve', '--data', dataDir, '--port', '0', '--quiet'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const base = JSON.parse(await new Promise((resolve, reject) => {
  readline.createInterface({ input: child.stdout }).once('line', resolve);
  child.once('exit', (code) => reject(new Error(`the server exited with ${code}`)));
})).listening;

const json = async (method, route, body, token) => {
  const headers = { 'content-type': 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  const r = await fetch(base + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
};

const email = `bench-${process.pid}@example.test`;
await json('POST', '/auth/signup', { email, password: 'bench-password' });
const token = (await json('POST', '/auth/token?grant_type=password', { email, password: 'bench-password' })).access_token;
const project = await json('POST', '/projects', { name: 'Bench' }, token);
const track = await json('POST', `/projects/${project.id}/tracks`, { name: 'T' }, token);
const takeId = crypto.randomUUID();
const reg = await json('POST', `/projects/${project.id}/tracks/${track.id}/takes`, { take_id: takeId, sample_rate: 48000 }, token);
const payload = crypto.randomBytes(SIZE);

async function upload() {
  const t0 = performance.now();
  const r = await fetch(reg.opus_upload_url, { method: 'PUT', body: payload });
  await r.arrayBuffer();
  if (r.status !== 200) throw new Error(`upload: ${r.status}`);
  return performance.now() - t0;
}
let downloadUrl;
async function download() {
  downloadUrl ??= (await json('GET', `/takes/${takeId}/download-url?format=opus`, undefined, token)).download_url;
  const t0 = performance.now();
  const r = await fetch(downloadUrl);
  const got = await r.arrayBuffer();
  if (r.status !== 200 || got.byteLength !== SIZE) throw new Error(`download: ${r.status} ${got.byteLength}`);
  return performance.now() - t0;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
async function measure() {
  const up = [];
  const down = [];
  for (let i = 0; i < ROUNDS; i++) {
    up.push(await upload());
    down.push(await download());
  }
  return { up: median(up), down: median(down) };
}

await upload(); // warm-up
await download();
const quiet = await measure();

// The flood runs in a worker of its own, so that its loops do not slow the measuring client.
const worker = new Worker(new URL(import.meta.url), { workerData: { base, email, clients: CLIENTS } });
let sent = 0;
let answers = {};
worker.on('message', (m) => { sent = m.sent; answers = m.answers; });
const warm = performance.now();
while (sent < CLIENTS * 4 && performance.now() - warm < 30000) await new Promise((r) => setTimeout(r, 20));
const loaded = await measure();
worker.postMessage('stop');
await new Promise((r) => worker.once('exit', r));

const ms = (x) => `${x.toFixed(1)} ms`;
console.log(`4 MiB upload:   unloaded ${ms(quiet.up)}, with ${CLIENTS} flooding clients ${ms(loaded.up)}, ratio ${(loaded.up / quiet.up).toFixed(2)}`);
console.log(`4 MiB download: unloaded ${ms(quiet.down)}, with ${CLIENTS} flooding clients ${ms(loaded.down)}, ratio ${(loaded.down / quiet.down).toFixed(2)}`);
console.log(`sign-in answers during the flood: ${Object.entries(answers).map(([k, v]) => `${k}: ${v}`).join(', ')}`);
child.kill('SIGTERM');
fs.rmSync(dataDir, { recursive: true, force: true });
