// Clients that stall or hold on: what the server cuts, and that it keeps answering meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';

import { api, newUser, tempDir, withServer } from './helpers.js';

// A raw connection that sends `text` and then nothing more; resolves with what came back once
// the server closes it.
function stall(srv, text) {
  const { port } = new URL(srv.url);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(port), '127.0.0.1', () => s.write(text));
    let data = '';
    s.on('data', (d) => { data += d; });
    s.on('close', () => resolve(data));
    s.on('error', (e) => (e.code === 'ECONNRESET' ? resolve(data) : reject(e)));
  });
}

const until = async (cond) => {
  while (!cond()) await new Promise((r) => setTimeout(r, 10));
};

test('half-sent heads and stalled uploads are cut; the server goes on answering', async () => {
  // The user and the upload address are made on the same data folder by a server without the
  // short limits: on a loaded machine the set-up's own requests would meet them.
  const dataDir = tempDir();
  const { token, target } = await withServer({ dataDir }, async (srv) => {
    const u = await newUser(srv);
    const { upload_url: url } = (await u.call('POST', '/profile/photo-upload-url', { content_type: 'image/png', size: 100000 })).json;
    return { token: u.token, target: url.slice(srv.url.length) };
  });
  // The head limit is long enough that a whole head sent at once (the health check's) arrives
  // within it while a loaded machine holds the server back; the half-sent ones never do.
  const limits = { headersTimeoutMs: 2000, checkIntervalMs: 50, minTransferBytes: 4096, minTransferWindowMs: 200 };
  await withServer({ dataDir, limits }, async (srv) => {
    const heads = Array.from({ length: 20 }, () => stall(srv, 'GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nx-slow: '));
    const upload = stall(srv, `PUT ${target} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: image/png\r\n` +
      `content-length: 100000\r\n\r\n${'x'.repeat(100)}`);
    assert.equal((await fetch(`${srv.url}/health`)).status, 200);
    for (const h of await Promise.all(heads)) assert.doesNotMatch(h, /^HTTP\/1.1 200/);
    await upload;
    // The half-written object is gone and was never recorded.
    const objects = path.join(dataDir, 'objects');
    await until(() => fs.readdirSync(objects).length === 0);
  });
  await withServer({ dataDir }, async (srv) => {
    assert.equal((await api(srv, token)('GET', '/profile')).json.photo_url, null);
  });
});

test('a request without a valid token is answered before its body is read', async () => {
  await withServer({}, async (srv) => {
    const head = (auth) => 'POST /projects HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n' +
      `${auth}content-length: 1000000\r\n\r\n{"name":"${'x'.repeat(100)}`;
    for (const auth of ['', 'authorization: Bearer nope\r\n']) {
      const reply = await stall(srv, head(auth));
      assert.match(reply, /^HTTP\/1.1 401/, auth);
      assert.match(reply, /connection: close/i);
    }
  });
});
