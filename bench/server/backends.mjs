// The storage back ends the server benchmark runs against, each started and stopped around its
// run: SQLite with the folder store in the data folder (the embedded default), SQLite with an S3
// endpoint, and PostgreSQL with an S3 endpoint. The S3 endpoint is the tests' signature-checking
// S3 server on loopback, in a process of its own so it loads neither the server nor the client.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const S3_SCRIPT = new URL('../../server/test/s3endpoint.js', import.meta.url).pathname;
const PG_SCRIPT = new URL('../../scripts/pg.sh', import.meta.url).pathname;
const PG_DRIVER = new URL('../../server/src/store/postgres.js', import.meta.url).pathname;

// A helper process that prints one JSON line once it is ready; stopped with SIGTERM.
async function helper(script, args = []) {
  const child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${script} exited with ${code}`)));
  });
  return {
    ready: JSON.parse(line),
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// A PostgreSQL 15 cluster of its own (scripts/pg.sh), on loopback.
export function postgres() {
  let root;
  return {
    available: fs.existsSync(PG_SCRIPT) && fs.existsSync(PG_DRIVER),
    start() {
      root = fs.mkdtempSync(path.join(os.tmpdir(), 'sorvane-bench-pg-'));
      fs.chmodSync(root, 0o711);
      return execFileSync('bash', [PG_SCRIPT, 'start', path.join(root, 'pg')], { encoding: 'utf8' }).trim();
    },
    stop() {
      if (!root) return;
      execFileSync('bash', [PG_SCRIPT, 'stop', path.join(root, 'pg')], { stdio: 'inherit' });
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

function s3Backend(name, { pg = false } = {}) {
  let s3;
  const db = pg ? postgres() : null;
  return {
    name,
    async start() {
      s3 = await helper(S3_SCRIPT);
      const env = { ...s3.ready.env };
      if (db) env.SORVANE_DATABASE_URL = db.start();
      return { args: [], env };
    },
    async stop() {
      await s3?.stop();
      db?.stop();
    },
  };
}

export function backends() {
  return [
    { name: 'SQLite + folder', async start() { return { args: [], env: {} }; }, async stop() {} },
    s3Backend('SQLite + S3'),
    fs.existsSync(PG_SCRIPT) && fs.existsSync(PG_DRIVER)
      ? s3Backend('PostgreSQL + S3', { pg: true })
      : { name: 'PostgreSQL + S3', missing: 'this server has no PostgreSQL driver yet' },
  ];
}
