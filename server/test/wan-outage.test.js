// Live audio across a real outage: the stand-in in a network namespace of its own and a recorder
// and a listener in another, joined by the WAN bench's shaped link (bench/wan/net.sh: vde
// wirefilter, 25 +- 5 ms each way; nftables drops everything during the cut; every address in
// 127.0.0.0/8, torn down after). The link is cut for 5 s mid-take: the recorder's backlog reaches
// the stand-in late and at once, and then the recorder's socket is replaced by a fresh one, as its
// page does when its socket dies (bench/wan/socket_trace.mjs --reconnect). The stand-in must keep
// the recorder (a late backlog is stale audio to trim, not a reason to close it) and relay the
// reconnected recorder as the recorder. Needs root and the bench's tools; skipped without them,
// and in the PostgreSQL pass (the stand-in here keeps its own folder store).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const net = path.join(root, 'bench/wan/net.sh');
const have = (cmd) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
const skip =
  process.getuid?.() !== 0 ? 'needs root (network namespaces)'
    : !['ip', 'nft', 'wirefilter', 'vde_switch'].every(have) ? 'needs iproute2, nftables and vde'
      : process.env.SORVANE_TEST_DATABASE_URL ? 'the PostgreSQL pass (the stand-in here has its own store)'
        : false;

// A prefix of its own, so that a bench or another run beside it does not collide.
const P = `t${process.pid % 100000}`;
const env = { ...process.env, WAN_PREFIX: P, WAN_STATE: path.join(os.tmpdir(), `${P}-outage-net`) };
delete env.SORVANE_DATABASE_URL;
const sh = (...args) => spawnSync('bash', [net, ...args], { env, encoding: 'utf8' });

function readTrace(file) {
  const t = { arrivals: new Map(), notes: [] };
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.startsWith('#')) t.notes.push(line);
    else if (line.trim()) {
      const [seq, ms] = line.split(' ').map(Number);
      t.arrivals.set(seq, ms);
    }
  }
  return t;
}

test('a 5 s outage and a recorder reconnect: the listener hears the recorder again', { skip, timeout: 120_000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-outage-'));
  let server = null;
  t.after(() => {
    server?.kill('SIGKILL');
    sh('down');
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const up = sh('up', '25+5', '0', '0');
  assert.equal(up.status, 0, `the link did not come up: ${up.stderr}`);

  server = spawn('ip', ['netns', 'exec', `${P}s`, process.execPath, path.join(root, 'server/src/main.js'), 'serve',
    '--data', path.join(dir, 'data'), '--port', '0', '--listen', '127.0.100.1', '--host-name', '127.0.100.1', '--quiet'],
  { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      const m = /"listening":"([^"]+)"/.exec(out);
      if (m) resolve(m[1]);
    });
    server.on('exit', (code) => reject(new Error(`the stand-in exited (${code}) before listening: ${out}`)));
  });

  const trace = path.join(dir, 'outage.trace');
  const run = spawnSync('ip', ['netns', 'exec', `${P}c`, process.execPath, path.join(root, 'bench/wan/socket_trace.mjs'),
    url, '16', trace, '--cut-at', '3', '--cut-ms', '5000', '--cut-cmd', `ip netns exec ${P}r bash ${net}`, '--reconnect'],
  { env, encoding: 'utf8', timeout: 90_000 });
  const said = `${run.stdout}\n${run.stderr}`;
  // Neither socket was closed by the stand-in, and the last frame the recorder sent arrived.
  assert.equal(run.status, 0, said);
  const { arrivals, notes } = readTrace(trace);
  const reconnected = notes.find((l) => l.startsWith('# reconnect '));
  assert.ok(reconnected, `the recorder never reconnected:\n${notes.join('\n')}`);
  const from = Number(reconnected.split(' seq ')[1]);
  const sent = Number(/# sent (\d+)/.exec(notes.find((l) => l.startsWith('# sent ')))[1]);
  // What the reconnected recorder sent reached the listener (the stand-in keeps the newest frames
  // when it trims, so nearly all of them).
  const after = [...arrivals.keys()].filter((seq) => seq >= from).length;
  assert.ok(sent - from > 100, `${sent - from} frames sent after the reconnect`);
  assert.ok(after >= 0.9 * (sent - from), `${after} of the ${sent - from} frames sent after the reconnect arrived`);
  // And the backlog of the cut came through the first socket: frames sent during the outage
  // arrived (trimmed to the newest), so the stand-in kept that socket as the recorder's.
  const cut = Number(notes.find((l) => l.startsWith('# cut ')).split(' ')[2]) / 20;
  const heal = Number(notes.find((l) => l.startsWith('# heal ')).split(' ')[2]) / 20;
  assert.ok([...arrivals.keys()].some((seq) => seq >= cut && seq < heal), 'nothing sent during the outage arrived');
});
