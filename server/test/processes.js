// Helpers of the tests that run several server processes on one PostgreSQL database: waiting for
// a message, a time limit on a wait, a shared project, a cluster of a test's own and a `serve`
// process whose log lines a test can wait for.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import readline from 'node:readline';

import { MAIN } from './helpers.js';

// The next message of a type that `match` accepts (others of that type are skipped).
export async function nextWhere(sock, type, match) {
  for (;;) {
    const m = await sock.next(type);
    if (match(m.payload)) return m;
  }
}

// Waits for a promise, failing the test after `ms`.
export const within = (ms, what, promise) => Promise.race([promise,
  new Promise((_, reject) => { setTimeout(() => reject(new Error(`${what} not within ${ms} ms`)), ms).unref(); })]);

// A project of the owner's that the collaborator joined by invitation, with one track.
export async function shared(owner, collab, name, trackName) {
  const p = (await owner.call('POST', '/projects', { name, sample_rate: 48000, bpm: 120, time_sig: '4/4' })).json;
  const code = (await owner.call('POST', `/projects/${p.id}/invites`, {})).json.short_code;
  assert.equal((await collab.call('POST', `/invites/${code}/accept`)).status, 200);
  const track = (await owner.call('POST', `/projects/${p.id}/tracks`, { name: trackName })).json;
  return { p, track };
}

// A cluster of this test's own (its restart must not reach the other test files' servers).
const PG_SH = new URL('../../scripts/pg.sh', import.meta.url).pathname;
export const pgSh = (...args) => execFileSync('bash', [PG_SH, ...args], { encoding: 'utf8' }).trim();

// A `serve` process on a database, its log lines watched: logged(re) resolves at the first line
// (since the call) that matches.
export async function serveLogged(args) {
  const child = spawn(process.execPath, [MAIN, 'serve', ...args], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, SORVANE_DATABASE_URL: '' } });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const waiters = [];
  readline.createInterface({ input: child.stderr }).on('line', (l) => {
    for (const w of [...waiters]) if (w.re.test(l)) waiters.splice(waiters.indexOf(w), 1) && w.resolve(l);
  });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`serve exited with ${code}`)));
  });
  return { child, exited, ready: JSON.parse(line), logged: (re) => new Promise((resolve) => waiters.push({ re, resolve })) };
}

