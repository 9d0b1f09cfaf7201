// An S3-protocol server on loopback for the tests: its own port and temporary folder, one bucket
// that pages may reach from any origin, signatures (headers and presigned queries) checked.
//
// As a module: `const s3 = await startS3Endpoint()` answers { endpoint, bucket, region,
// credentials, credentialsFile, settings, env, close() }; `settings` is what build() takes as
// `s3`, `env` what `main.js serve` reads.
// As a script (`node test/s3endpoint.js`): starts one, prints {"endpoint", "bucket", "env"} as one
// JSON line on standard output and runs until SIGTERM or SIGINT, then removes its folder; with
// `run -- COMMAND...` it runs that command against it (below).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
// This fork checks version-4 signatures, in headers and presigned queries; s3rver 3.7.1, which
// it comes from, accepts any.
import S3rver from '@20minutes/s3rver';

// The test server's built-in account.
const ACCESS_KEY_ID = 'S3RVER';
const SECRET_ACCESS_KEY = 'S3RVER';
const CORS = `<CORSConfiguration>
  <CORSRule>
    <AllowedOrigin>*</AllowedOrigin>
    <AllowedMethod>GET</AllowedMethod>
    <AllowedMethod>PUT</AllowedMethod>
    <AllowedMethod>HEAD</AllowedMethod>
    <AllowedHeader>*</AllowedHeader>
    <MaxAgeSeconds>600</MaxAgeSeconds>
  </CORSRule>
</CORSConfiguration>`;

export async function startS3Endpoint({ bucket = 'sorvane-test' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-s3-'));
  const credentialsFile = path.join(dir, 'credentials.json');
  fs.writeFileSync(credentialsFile, JSON.stringify({ access_key_id: ACCESS_KEY_ID, secret_access_key: SECRET_ACCESS_KEY }),
    { mode: 0o600 });
  const server = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: path.join(dir, 'buckets'),
    // Buckets are named in the path, as force-path-style asks.
    vhostBuckets: false,
    configureBuckets: [{ name: bucket, configs: [CORS] }],
  });
  const { port } = await server.run();
  const endpoint = `http://127.0.0.1:${port}`;
  const region = 'us-east-1';
  const credentials = { accessKeyId: ACCESS_KEY_ID, secretAccessKey: SECRET_ACCESS_KEY };
  return {
    endpoint,
    bucket,
    region,
    credentials,
    credentialsFile,
    dir,
    settings: { endpoint, region, bucket, forcePathStyle: true, credentials },
    env: {
      SORVANE_S3_BUCKET: bucket,
      SORVANE_S3_ENDPOINT: endpoint,
      SORVANE_S3_REGION: region,
      SORVANE_S3_FORCE_PATH_STYLE: '1',
      SORVANE_S3_CREDENTIALS: credentialsFile,
    },
    async close() {
      await server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// `node test/s3endpoint.js run -- COMMAND [ARG]...` runs COMMAND with the endpoint's `env` added
// to its environment and answers its exit status, stopping the endpoint however it ends.
async function runWith(command) {
  const s3 = await startS3Endpoint();
  const child = spawn(command[0], command.slice(1), { stdio: 'inherit', env: { ...process.env, ...s3.env } });
  const forward = (sig) => child.kill(sig);
  process.on('SIGTERM', forward);
  process.on('SIGINT', forward);
  const code = await new Promise((resolve) => {
    child.on('error', (e) => {
      process.stderr.write(`[s3endpoint] ${command[0]}: ${e.message}\n`);
      resolve(127);
    });
    child.on('exit', (c, sig) => resolve(c ?? (sig ? 128 + (os.constants.signals[sig] ?? 0) : 1)));
  });
  await s3.close();
  process.exit(code);
}

if (process.argv[1] === new URL(import.meta.url).pathname) {
  const [mode, dashes, ...command] = process.argv.slice(2);
  if (mode === 'run') {
    if (dashes !== '--' || command.length === 0) {
      process.stderr.write('usage: s3endpoint.js [run -- COMMAND [ARG]...]\n');
      process.exit(2);
    }
    await runWith(command);
  } else {
    const s3 = await startS3Endpoint();
    process.stdout.write(`${JSON.stringify({ endpoint: s3.endpoint, bucket: s3.bucket, env: s3.env })}\n`);
    const stop = () => s3.close().then(() => process.exit(0));
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  }
}
