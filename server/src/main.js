#!/usr/bin/env node
// Command line of the stand-in server.
//   serve [--data DIR] [--port N] [--test-control] [--quiet]
//       Listens on 127.0.0.1 (port 8787 unless given; 0 picks a free one) and prints one JSON
//       line {"listening": URL} on standard output once it accepts connections.
//   mint-token [--data DIR] [--label NAME] [--out FILE]
//       Adds a bearer token and prints it on standard output, or writes it to FILE (mode 0600)
//       when FILE does not exist yet (an existing FILE is kept and nothing is minted).
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { DEFAULT_PORT, defaultDataDir } from './config.js';
import { openDatabase } from './db.js';
import { startServer } from './app.js';

function usage(msg) {
  if (msg) process.stderr.write(`${msg}\n`);
  process.stderr.write('usage: main.js serve [--data DIR] [--port N] [--test-control] [--quiet]\n' +
    '       main.js mint-token [--data DIR] [--label NAME] [--out FILE]\n');
  process.exit(2);
}

async function main(argv) {
  const [cmd, ...rest] = argv;
  if (cmd === 'serve') {
    const { values } = parseArgs({
      args: rest,
      options: {
        data: { type: 'string' },
        port: { type: 'string' },
        'test-control': { type: 'boolean', default: false },
        quiet: { type: 'boolean', default: false },
      },
    });
    const port = values.port === undefined ? DEFAULT_PORT : Number(values.port);
    if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`bad port ${values.port}`);
    const srv = await startServer({
      dataDir: values.data ?? defaultDataDir(),
      port,
      testControl: values['test-control'],
      quiet: values.quiet,
    });
    process.stderr.write(`[standin] listening on ${srv.url}` +
      `${values['test-control'] ? ' (test control on)' : ''}\n`);
    process.stdout.write(`${JSON.stringify({ listening: srv.url })}\n`);
    const stop = () => srv.close().then(() => process.exit(0));
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  } else if (cmd === 'mint-token') {
    const { values } = parseArgs({
      args: rest,
      options: {
        data: { type: 'string' },
        label: { type: 'string', default: 'dev' },
        out: { type: 'string' },
      },
    });
    if (values.out && fs.existsSync(values.out)) return;
    const store = openDatabase(values.data ?? defaultDataDir());
    const token = store.mintToken(values.label);
    store.close();
    if (values.out) {
      fs.mkdirSync(path.dirname(values.out), { recursive: true, mode: 0o700 });
      fs.writeFileSync(values.out, `${token}\n`, { mode: 0o600, flag: 'wx' });
    } else {
      process.stdout.write(`${token}\n`);
    }
  } else {
    usage(cmd ? `unknown command ${cmd}` : undefined);
  }
}

main(process.argv.slice(2)).catch((e) => {
  process.stderr.write(`[standin] ${e.message}\n`);
  process.exit(1);
});
