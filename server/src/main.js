#!/usr/bin/env node
// Command line of the stand-in server.
//   serve [--data DIR] [--database-url URL] [--port N] [--test-control] [--quiet] [--allow-origin ORIGIN]...
//         [--listen ADDRESS] [--public-url URL] [--tls-cert FILE --tls-key FILE]
//         [--behind-proxy ADDRESS]... [--host-name NAME]...
//       Listens on ADDRESS (127.0.0.1 unless given; port 8787 unless given, 0 picks a free one)
//       and prints one JSON line {"listening": URL, "address": URL, "instance": ID} on standard
//       output once it accepts connections: URL is the public URL (else the address listened
//       on). GET /health answers {"service": "sorvane-standin", "instance": ID, ...}. Test control
//       needs a --data folder of its own (never the default one) and loopback. Pages may call from
//       the shell's own origin, the public URL's and each --allow-origin (such as a test bench's
//       loopback page). An address beyond loopback needs an https --public-url and either TLS of
//       its own (--tls-cert and --tls-key, PEM files) or --behind-proxy with the address of each
//       reverse proxy that terminates TLS in front of it (only their forwarded headers count).
//       Processes on one PostgreSQL database (one deployment, one presign.key) hold one session
//       together whichever of them each member reached: they speak through the database (session/bus.js).
//       Requests must name the server as a loopback name or the public URL's host, or as one of
//       the --host-name NAMEs given (such as the listen address of a test network's server).
//       Objects stay in the data folder unless a bucket is named: --s3-bucket NAME [--s3-endpoint
//       URL] [--s3-region R] [--s3-force-path-style] [--s3-credentials FILE], or SORVANE_S3_BUCKET,
//       SORVANE_S3_ENDPOINT, SORVANE_S3_REGION, SORVANE_S3_FORCE_PATH_STYLE=1 and
//       SORVANE_S3_CREDENTIALS; credentials from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or
//       that file (JSON, readable by its owner only).
//   mint-token [--data DIR] [--database-url URL] [--email ADDRESS] [--label NAME] [--out FILE]
//       Adds a bearer token (valid 30 days) for the user with that e-mail (else for a local
//       development user) and prints it on standard output, or writes it to FILE (mode 0600);
//       an existing FILE whose token still works for more than a day is kept.
// The database is the data folder's SQLite file unless a PostgreSQL connection URL is given, by
// --database-url or in SORVANE_DATABASE_URL (the environment keeps a password off the process
// list); the data folder still holds the objects and the signing key.
import './threadpool.js';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

import crypto from 'node:crypto';

import { DEFAULT_PORT, MINTED_TOKEN_TTL_SECS, defaultDataDir } from './config.js';
import { openDatabase } from './db.js';
import { hashPassword } from './passwords.js';
import { startServer } from './app.js';
import { hostName } from './guards.js';
import { readTls } from './listen.js';
import { s3Settings } from './objects/settings.js';

function usage(msg) {
  if (msg) process.stderr.write(`${msg}\n`);
  process.stderr.write('usage: main.js serve [--data DIR] [--database-url URL] [--port N] [--test-control] [--quiet] [--allow-origin ORIGIN]...\n' +
    '         [--listen ADDRESS] [--public-url URL] [--tls-cert FILE --tls-key FILE] [--behind-proxy ADDRESS]...\n' +
    '         [--host-name NAME]...\n' +
    '         [--s3-bucket NAME [--s3-endpoint URL] [--s3-region R] [--s3-force-path-style] [--s3-credentials FILE]]\n' +
    '       main.js mint-token [--data DIR] [--database-url URL] [--email ADDRESS] [--label NAME] [--out FILE]\n');
  process.exit(2);
}

const databaseUrl = (values) => values['database-url'] || process.env.SORVANE_DATABASE_URL || undefined;

async function main(argv) {
  const [cmd, ...rest] = argv;
  if (cmd === 'serve') {
    const { values } = parseArgs({
      args: rest,
      options: {
        data: { type: 'string' },
        'database-url': { type: 'string' },
        port: { type: 'string' },
        'test-control': { type: 'boolean', default: false },
        quiet: { type: 'boolean', default: false },
        'allow-origin': { type: 'string', multiple: true, default: [] },
        listen: { type: 'string' },
        'public-url': { type: 'string' },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
        'behind-proxy': { type: 'string', multiple: true, default: [] },
        peer: { type: 'string', multiple: true, default: [] },
        'host-name': { type: 'string', multiple: true, default: [] },
        's3-bucket': { type: 'string' },
        's3-endpoint': { type: 'string' },
        's3-region': { type: 'string' },
        's3-force-path-style': { type: 'boolean' },
        's3-credentials': { type: 'string' },
      },
    });
    const port = values.port === undefined ? DEFAULT_PORT : Number(values.port);
    if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`bad port ${values.port}`);
    if (values['test-control'] && !values.data) usage('--test-control needs its own --data folder');
    if (Boolean(values['tls-cert']) !== Boolean(values['tls-key'])) usage('--tls-cert and --tls-key go together');
    // Gone: the processes of one deployment find each other through their database.
    if (values.peer.length) usage('--peer is no longer needed: the processes on one PostgreSQL database hear each other through it');
    const badName = values['host-name'].find((h) => hostName(h) === null);
    if (badName !== undefined) usage(`--host-name: not a host name: ${JSON.stringify(badName)}`);
    const https = values['tls-cert'] ? readTls(values['tls-cert'], values['tls-key']) : null;
    const s3 = s3Settings({
      s3Bucket: values['s3-bucket'],
      s3Endpoint: values['s3-endpoint'],
      s3Region: values['s3-region'],
      s3ForcePathStyle: values['s3-force-path-style'],
      s3Credentials: values['s3-credentials'],
    });
    const srv = await startServer({
      host: values.listen,
      publicUrl: values['public-url'],
      https,
      proxies: values['behind-proxy'],
      dataDir: values.data ?? defaultDataDir(),
      port,
      testControl: values['test-control'],
      quiet: values.quiet,
      allowedOrigins: values['allow-origin'],
      hostNames: values['host-name'],
      s3,
      databaseUrl: databaseUrl(values),
    });
    process.stderr.write(`[standin] listening on ${srv.url}` +
      `${values['test-control'] ? ' (test control on)' : ''}` +
      `${s3 ? `, objects in the bucket ${s3.bucket}${s3.endpoint ? ` at ${s3.endpoint}` : ''}` : ''}\n`);
    process.stdout.write(`${JSON.stringify({ listening: srv.url, address: srv.address, instance: srv.instance })}\n`);
    const stop = () => srv.close().then(() => process.exit(0));
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  } else if (cmd === 'mint-token') {
    const { values } = parseArgs({
      args: rest,
      options: {
        data: { type: 'string' },
        'database-url': { type: 'string' },
        label: { type: 'string', default: 'dev' },
        email: { type: 'string' },
        out: { type: 'string' },
      },
    });
    const store = await openDatabase(values.data ?? defaultDataDir(), { databaseUrl: databaseUrl(values) });
    // A token file is kept while its token works for at least another day; an expired or unknown
    // one is replaced.
    if (values.out && fs.existsSync(values.out)) {
      const rec = await store.tokenRecord(fs.readFileSync(values.out, 'utf8').trim());
      const left = rec && (rec.expires_at === null || rec.expires_at - store.now() / 1000 > 24 * 3600);
      if (left) {
        await store.close();
        return;
      }
    }
    const email = (values.email ?? 'dev@standin.invalid').trim().toLowerCase();
    let user = await store.userByEmail(email);
    if (!user && values.email) {
      await store.close();
      throw new Error(`no user with the e-mail ${email}`);
    }
    user ??= await store.createUser({
      email,
      passwordHash: await hashPassword(crypto.randomBytes(24).toString('hex')),
      displayName: 'Developer',
    });
    const token = await store.mintToken({ label: values.label, userId: user.id, ttlSecs: MINTED_TOKEN_TTL_SECS });
    await store.close();
    if (values.out) {
      fs.mkdirSync(path.dirname(values.out), { recursive: true, mode: 0o700 });
      const tmp = `${values.out}.${process.pid}.tmp`;
      fs.writeFileSync(tmp, `${token}\n`, { mode: 0o600, flag: 'wx' });
      fs.renameSync(tmp, values.out);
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
