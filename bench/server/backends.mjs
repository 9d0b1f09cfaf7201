// The storage back ends the server benchmark runs against, each started and stopped around its
// run: SQLite with the folder store in the data folder (the embedded default), SQLite with an S3
// endpoint, and PostgreSQL with an S3 endpoint. The S3 endpoint is the tests' signature-checking
// S3 server on loopback, in a process of its own so it loads neither the server nor the client.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

const S3_SCRIPT = new URL('../../server/test/s3endpoint.js', import.meta.url).pathname;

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

function s3Backend(name) {
  let s3;
  return {
    name,
    async start() {
      s3 = await helper(S3_SCRIPT);
      return { args: [], env: s3.ready.env };
    },
    async stop() { await s3?.stop(); },
  };
}

export function backends() {
  return [
    { name: 'SQLite + folder', async start() { return { args: [], env: {} }; }, async stop() {} },
    s3Backend('SQLite + S3'),
    { name: 'PostgreSQL + S3', missing: 'this server has no PostgreSQL driver yet' },
  ];
}
