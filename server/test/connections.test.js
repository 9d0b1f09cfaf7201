// What one client can hold of the server: connections per client address (for a declared proxy,
// the address it forwards), heads that never finish closed in time, with and without TLS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

import { LIMITS } from '../src/config.js';
import { makeCert, tempDir, withServer } from './helpers.js';

const HALF_HEAD = 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n';

// A connection from `from` that sends `text` and waits: answers what the server sent before it
// closed the connection, and whether the TLS handshake was done (a socket the server refused at
// once never gets that far).
function holder(srv, from, text, secure) {
  const { port } = new URL(srv.url);
  return new Promise((resolve) => {
    let got = '';
    let secured = false;
    const opts = { host: '127.0.0.1', port: Number(port), localAddress: from };
    const s = secure
      ? tls.connect({ ...opts, rejectUnauthorized: false }, () => { secured = true; s.write(text); })
      : net.connect(opts, () => s.write(text));
    s.on('data', (d) => { got += d; });
    s.on('error', () => {});
    s.on('close', () => resolve(secure ? { got, secured } : got));
  });
}

// A whole request from `from`; answers the status line's code. The server's head limit (a second
// in the first test) holds for this request as well, and a machine busy enough to hold the
// process up that long cuts it: a 408, or no reply at all when it cuts a TLS handshake. Such a
// request is asked again, twice at most; a connection the count per address refuses is refused
// every time, so that fault still shows.
async function ask(srv, from, path, secure, headers = '') {
  for (let attempt = 1; ; attempt++) {
    const reply = await holder(srv, from, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n${headers}\r\n`, secure);
    const text = secure ? reply.got : reply;
    if (attempt < 3 && (text === '' || text.startsWith('HTTP/1.1 408'))) continue;
    return Number(text.split(' ')[1]);
  }
}

for (const secure of [false, true]) {
  test(`${secure ? 'TLS' : 'HTTP'}: one address holds a few connections, unfinished heads are closed, others are served`, async () => {
    const https = secure ? (() => {
      const f = makeCert(tempDir());
      return { cert: f.ca, key: fs.readFileSync(f.key) };
    })() : null;
    const limits = { perAddressConnections: 4, headersTimeoutMs: 1000, checkIntervalMs: 100 };
    await withServer({ https, limits }, async (srv) => {
      // The time limits are the server's own with TLS too, not Node's minute.
      assert.deepEqual([srv.app.server.headersTimeout, srv.app.server.requestTimeout], [1000, LIMITS.requestTimeoutMs]);
      // How many connections of the holding address the server keeps open at once.
      const open = { now: 0, max: 0 };
      srv.app.server.on('connection', (socket) => {
        if (socket.destroyed || !String(socket.remoteAddress).endsWith('127.0.0.2')) return;
        open.max = Math.max(open.max, ++open.now);
        socket.once('close', () => { open.now -= 1; });
      });
      const held = Array.from({ length: 10 }, () => holder(srv, '127.0.0.2', HALF_HEAD, secure));
      // Meanwhile another client is answered.
      assert.equal(await ask(srv, '127.0.0.3', '/health', secure), 200);
      const replies = await Promise.all(held);
      if (secure) {
        // On a busy machine the head limit can cut a handshake, even one the client saw finish
        // (the client is through once it has sent its last flight, the server once it has read
        // it), and a cut one frees its place for another of the ten. So the count is checked
        // where it is kept: never more than four of that address open at once. Every reply is a
        // 408 for an unfinished head or none (refused at once, or cut in the handshake).
        assert.ok(open.max >= 1 && open.max <= 4, `${open.max} open at once`);
        for (const r of replies) assert.ok(r.got === '' || /^HTTP\/1.1 408/.test(r.got), JSON.stringify(r));
        assert.ok(replies.some((r) => r.got !== ''), 'no head was cut by its limit');
        assert.ok(replies.some((r) => !r.secured), 'none was refused');
      } else {
        // Four were let in and timed out as unfinished heads; the rest were closed at once.
        assert.equal(replies.filter((r) => r.startsWith('HTTP/1.1 408')).length, 4, replies.join('|'));
        assert.equal(replies.filter((r) => r === '').length, 6);
      }
      // Closed, they count no more.
      assert.equal(await ask(srv, '127.0.0.2', '/health', secure), 200);
    });
  });
}

test('through a declared proxy each forwarded address holds a few requests; undeclared forwarding is said once', async () => {
  const lines = [];
  await withServer({ proxies: ['127.0.0.1'], limits: { perAddressConnections: 2 }, log: (l) => lines.push(l) }, async (srv) => {
    const slow = (client) => `POST /auth/signup HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: ${client}\r\n` +
      'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{';
    // One IPv4 address is one client; so is one IPv6 /64, whatever addresses of it are used.
    const clients = [
      [['198.51.100.1', '198.51.100.1', '198.51.100.1'], '198.51.100.2'],
      [['2001:db8:7:8::1', '2001:db8:7:8::2', '2001:db8:7:8:ffff:1:2:3'], '2001:db8:7:9::1'],
    ];
    for (const [[first, second, third], other] of clients) {
      const a = [holder(srv, '127.0.0.1', slow(first)), holder(srv, '127.0.0.1', slow(second))];
      // Both are under way once the third of that client is refused; another client is served.
      let refused;
      do {
        refused = await holder(srv, '127.0.0.1', slow(third));
      } while (!refused.startsWith('HTTP/1.1 503'));
      assert.match(refused, /too many connections from this address/);
      assert.equal(await ask(srv, '127.0.0.1', '/health', false, `X-Forwarded-For: ${other}\r\n`), 200);
      srv.app.server.closeAllConnections();
      await Promise.all(a);
    }

    // Forwarded headers from an address that is not the proxy: not believed, and said once.
    for (let i = 0; i < 3; i++) assert.equal(await ask(srv, '127.0.0.5', '/health', false, 'X-Forwarded-For: 203.0.113.1\r\n'), 200);
    assert.deepEqual(lines.filter((l) => /not a declared proxy/.test(l)),
      ['[standin] forwarded headers from 127.0.0.5, which is not a declared proxy (--behind-proxy), are not believed']);
  });
});

// Three addresses open four unfinished heads each, never signed in or all signed in as one
// account (anyone may sign up): either way they hold only what the clients that never signed in
// may, with one account's share at most, and the member who signed in before is served.
for (const [label, crowd, open] of [
  ['clients from many addresses together cannot take the connections kept for those who signed in', null, 6],
  ['one account signed in from many addresses holds only its share of the connections kept for those who signed in', 'crowd@example.test', 6 + 1],
]) {
  test(label, async () => {
    const limits = { maxConnections: 8, signedInConnections: 2, perAccountConnections: 1, perAddressConnections: 4, headersTimeoutMs: 60000 };
    await withServer({ limits }, async (srv) => {
      // Each signs up and in from its addresses, each request on a connection of its own.
      const signIn = async (email, from) => {
        const body = JSON.stringify({ email, password: 'secret-pw' });
        for (const target of ['/auth/signup', '/auth/token?grant_type=password']) {
          const r = await holder(srv, from, `POST ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n` +
            `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
          assert.match(r, /^HTTP\/1.1 (200|400)/);
        }
      };
      await signIn('member@example.test', '127.0.0.9');
      const attackers = ['127.0.0.2', '127.0.0.3', '127.0.0.4'];
      if (crowd) for (const from of attackers) await signIn(crowd, from);

      // Twelve connections, each either let in or refused once the server has seen them all.
      let seen = 0;
      let opened = 0;
      const allSeen = new Promise((resolve) => {
        const saw = () => { if (++seen === 12) resolve(); };
        srv.app.server.on('drop', saw);
        srv.app.server.on('connection', (socket) => {
          if (!attackers.includes(socket.remoteAddress)) return;
          if (!socket.destroyed) {
            opened += 1;
            socket.once('close', () => { opened -= 1; });
          }
          saw();
        });
      });
      const held = attackers.flatMap((from) => Array.from({ length: 4 }, () => holder(srv, from, HALF_HEAD)));
      await allSeen;
      assert.equal(opened, open, 'the crowd holds what the clients that have not signed in may, and one share at most');
      // A fourth such client finds no place; the member, who signed in, is served.
      assert.ok(Number.isNaN(await ask(srv, '127.0.0.5', '/health')), 'a client that has not signed in was served');
      assert.equal(await ask(srv, '127.0.0.9', '/health'), 200);
      srv.app.server.closeAllConnections();
      await Promise.all(held);
    });
  });
}
