// The deployment page's one-band set-up, walked as written on loopback: the service's command
// line and the nightly backup are read from docs/deploy.md and run with the machine's paths moved
// into a folder of the test, a certificate made now, and loopback for the public address. A
// member's way through it (walk.js) runs in a process that trusts that certificate, as the app
// trusts the system's list. So the page cannot drift from the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { freePort, makeCert, tempDir } from './helpers.js';

const PAGE = fs.readFileSync(new URL('../../docs/deploy.md', import.meta.url), 'utf8');
const MAIN = new URL('../src/main.js', import.meta.url).pathname;
const WALK = new URL('./walk.js', import.meta.url).pathname;

// The indented block of the page that holds `marker`, as shell text (continuation lines joined).
function block(marker) {
  const lines = PAGE.split('\n');
  const at = lines.findIndex((l) => l.includes(marker));
  assert.ok(at >= 0, `the page holds ${marker}`);
  let start = at;
  while (start > 0 && /^ {4,}\S/.test(lines[start - 1])) start--;
  let end = at;
  while (end + 1 < lines.length && /^ {4,}\S/.test(lines[end + 1])) end++;
  return lines.slice(start, end + 1).map((l) => l.trim()).join('\n').replace(/\\\n/g, ' ');
}

test('the one-band set-up of the deployment page works as written', async (t) => {
  const root = tempDir();
  const port = await freePort();
  const origin = `https://localhost:${port}`;
  // The machine's places, moved into the test's folder; the public name and port, to loopback.
  const moved = (text) => text
    .replaceAll('/var/lib/sorvane', path.join(root, 'lib'))
    .replaceAll('/var/backups/sorvane', path.join(root, 'backups'))
    .replaceAll('https://band.example.org', origin);
  fs.mkdirSync(path.join(root, 'lib', 'tls'), { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(root, 'backups'), { mode: 0o700 });
  const cert = makeCert(path.join(root, 'lib', 'tls'));
  assert.deepEqual([cert.cert, cert.key], [path.join(root, 'lib/tls/cert.pem'), path.join(root, 'lib/tls/key.pem')]);

  // The service's command line, as the unit runs it.
  const exec = /ExecStart=(\S+) (\S+) (serve .*)$/m.exec(block('ExecStart='));
  assert.ok(exec, 'the unit has an ExecStart with serve');
  assert.deepEqual([exec[1], exec[2]], ['/usr/bin/node', '/opt/sorvane/server/src/main.js']);
  const args = moved(exec[3]).split(/\s+/).filter(Boolean)
    .map((a, i, all) => (all[i - 1] === '--listen' ? '127.0.0.1' : all[i - 1] === '--port' ? String(port) : a));
  assert.ok(args.includes('--tls-cert') && args.includes('--public-url'), args.join(' '));
  const env = { ...process.env };
  delete env.SORVANE_DATABASE_URL; // one band: SQLite in the data folder
  const child = spawn(process.execPath, [MAIN, ...args, '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'], env });
  t.after(() => child.kill('SIGKILL'));
  const ready = JSON.parse(await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the server exited with ${code}`)));
  }));
  assert.equal(ready.listening, origin);

  // A member's way, from a process that trusts the certificate.
  const walked = await new Promise((resolve, reject) => {
    const c = spawn(process.execPath, ['--experimental-websocket', WALK, 'walk', origin],
      { stdio: ['ignore', 'pipe', 'inherit'], env: { ...env, NODE_EXTRA_CA_CERTS: cert.cert } });
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.once('exit', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`the walk failed (${code})`))));
  });

  // The nightly backup while the server runs: a database copy only root can read, and the objects.
  const backup = moved(block('.backup'));
  execFileSync('sh', ['-c', backup], { stdio: 'inherit' });
  const copy = path.join(root, 'backups', 'standin.sqlite3');
  assert.equal(fs.statSync(copy).mode & 0o077, 0, 'the database copy is readable by its owner only');
  const takes = execFileSync('sqlite3', [copy, 'SELECT id FROM takes'], { encoding: 'utf8' }).trim();
  assert.equal(takes, walked.take);
  const copied = fs.readdirSync(path.join(root, 'backups', 'data', 'objects'), { recursive: true })
    .filter((f) => fs.statSync(path.join(root, 'backups', 'data', 'objects', f)).isFile());
  assert.ok(copied.length >= 1, 'the take is among the copied objects');
  assert.ok(fs.existsSync(path.join(root, 'backups', 'data', 'presign.key')));
  assert.ok(!fs.existsSync(path.join(root, 'backups', 'data', 'standin.sqlite3')));
});
