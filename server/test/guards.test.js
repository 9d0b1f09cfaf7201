// What a page or a program elsewhere on the user's machine cannot make the server do, and the
// text it refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { api, newUser, withApp, withServer } from './helpers.js';

const BENCH = 'http://127.0.0.1:5173';

// One raw HTTP/1.1 exchange; answers the status.
function raw(srv, head, body = '') {
  const { port } = new URL(srv.url);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(port), '127.0.0.1', () => s.end(head + body));
    let data = '';
    s.on('data', (d) => { data += d; });
    s.on('end', () => resolve(Number(data.split(' ')[1])));
    s.on('error', reject);
  });
}

test('only the shell and configured pages may call, from the configured host names', async () => {
  await withServer({ allowedOrigins: [BENCH] }, async (srv) => {
    const pre = (origin) => fetch(`${srv.url}/auth/user`, {
      method: 'OPTIONS',
      headers: { origin, 'access-control-request-method': 'GET', 'access-control-request-headers': 'authorization' },
    });
    for (const origin of ['sorvane://localhost', BENCH]) {
      assert.equal((await pre(origin)).headers.get('access-control-allow-origin'), origin, origin);
    }
    // Another loopback page is a page like any other: refused, before and without CORS.
    const u = await newUser(srv);
    for (const origin of ['http://localhost:41234', 'http://127.0.0.1:5174', 'http://evil.test', 'sorvane://other', 'null']) {
      const r = await pre(origin);
      assert.equal(r.headers.get('access-control-allow-origin'), null, origin);
      assert.equal((await u.call('GET', '/projects', undefined, { origin })).status, 403, origin);
    }
    // A rebound DNS name that points at loopback is not this server's name.
    const port = new URL(srv.url).port;
    const get = (host, route = '/config') => raw(srv, `GET ${route} HTTP/1.1\r\nhost: ${host}\r\nconnection: close\r\n\r\n`);
    for (const host of [`127.0.0.1:${port}`, `localhost:${port}`, 'localhost']) assert.equal(await get(host), 200, host);
    for (const host of [`evil.test:${port}`, 'localhost.evil.test', '127.0.0.1.nip.io', '']) assert.equal(await get(host), 421, host);
    // A load balancer's health check by the process's own address is answered, and nothing else.
    assert.deepEqual([await get('10.0.0.11:8787', '/health'), await get('10.0.0.11:8787')], [200, 421]);
  });
});

test('further host names are answered only when given at start', async () => {
  // Answered: 401 (no token) from the route; refused: 421 before it.
  for (const [hostNames, answer] of [[[], 421], [['127.0.100.1', 'Wan.Test'], 401]]) {
    await withServer({ hostNames }, async (srv) => {
      const port = new URL(srv.url).port;
      const get = (host) => raw(srv, `GET /projects HTTP/1.1\r\nhost: ${host}\r\nconnection: close\r\n\r\n`);
      for (const host of [`127.0.100.1:${port}`, 'wan.test']) assert.equal(await get(host), answer, `${hostNames} ${host}`);
      assert.equal(await get(`127.0.100.2:${port}`), 421);
    });
  }
});

test('a JSON body is read only with a JSON content type; a page cannot sign up without asking', async () => {
  await withServer({}, async (srv) => {
    const body = JSON.stringify({ email: 'plain@example.test', password: 'secret-pw' });
    for (const type of ['text/plain', 'application/x-www-form-urlencoded', 'multipart/form-data; boundary=x', undefined]) {
      const headers = type ? { 'content-type': type } : {};
      const r = await fetch(`${srv.url}/auth/signup`, { method: 'POST', headers, body });
      assert.equal(r.status, 415, String(type));
    }
    const tok = await fetch(`${srv.url}/auth/token?grant_type=password`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body,
    });
    assert.equal(tok.status, 400); // no account was made
    const ok = await fetch(`${srv.url}/auth/signup`, {
      method: 'POST', headers: { 'content-type': 'application/json; charset=utf-8' }, body,
    });
    assert.equal(ok.status, 200);
  });
});

test('session sockets are opened only from the shell and configured pages', async () => {
  await withServer({ allowedOrigins: [BENCH] }, async (srv) => {
    const u = await newUser(srv);
    const p = (await u.call('POST', '/projects', { name: 'P' })).json;
    const url = `${srv.url.replace(/^http/, 'ws')}/ws/sessions/${p.id}?token=${u.token}`;
    // What the socket does first: open and hear the session start, or close with a code.
    const first = (headers) => new Promise((resolve) => {
      const ws = new WebSocket(url, { headers });
      ws.addEventListener('message', () => { resolve('open'); ws.close(); });
      ws.addEventListener('close', (e) => resolve(`${e.code} ${e.reason}`));
    });
    for (const origin of ['sorvane://localhost', BENCH, undefined]) {
      assert.equal(await first(origin ? { origin } : {}), 'open', String(origin));
    }
    for (const origin of ['http://localhost:9999', 'http://evil.test']) {
      assert.equal(await first({ origin }), '4403 requests from this page are not allowed', origin);
    }
    // A rebound name: the socket is closed at once with the reason (sent raw, as fetch keeps Host).
    const { port } = new URL(srv.url);
    const rebound = await new Promise((resolve, reject) => {
      const s = net.connect(Number(port), '127.0.0.1', () => {
        s.write(`GET /ws/sessions/${p.id}?token=${u.token} HTTP/1.1\r\nhost: evil.test:${port}\r\n` +
          'upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-version: 13\r\n' +
          'sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
      });
      let data = Buffer.alloc(0);
      s.on('data', (d) => { data = Buffer.concat([data, d]); });
      s.on('close', () => resolve(data));
      s.on('error', reject);
    });
    const at = rebound.indexOf('this server does not answer');
    assert.ok(at > 0, rebound.toString());
    assert.equal(rebound.readUInt16BE(at - 2), 4421);
    assert.equal(rebound.includes('session_started'), false);
  });
});

test('text that is not well-formed or holds control characters is refused, naming the field', async () => {
  await withApp({}, async (srv) => {
    const u = await newUser(srv);
    const p = (await u.call('POST', '/projects', { name: 'P' })).json;
    const track = (await u.call('POST', `/projects/${p.id}/tracks`, { name: 'T' })).json;
    const lone = 'bad \ud800 text';
    const cases = [
      ['POST', '/auth/signup', { email: 'a\u0000b@example.test', password: 'secret-pw' }, 'body/email'],
      ['POST', '/auth/signup', { email: 'ad\u202emin@example.test', password: 'secret-pw' }, 'body/email'],
      ['POST', '/auth/signup', { email: 'a\u200bb@example.test', password: 'secret-pw' }, 'body/email'],
      ['POST', '/auth/signup', { email: 'x@example.test', password: 'secret-pw', data: { display_name: 'A\u0007B' } }, 'body/data/display_name'],
      ['POST', '/auth/signup', { email: lone, password: 'secret-pw' }, 'body/email'],
      ['PATCH', '/profile', { display_name: 'Line\nbreak' }, 'body/display_name'],
      ['PATCH', '/profile', { bio: lone }, 'body/bio'],
      ['PATCH', '/profile', { roles: ['ok', `x${lone}`] }, 'body/roles/1'],
      ['PATCH', '/profile', { location: 'Tab\there' }, 'body/location'],
      ['POST', '/projects', { name: lone }, 'body/name'],
      ['PATCH', `/tracks/${track.id}`, { name: '\u001b[31mred' }, 'body/name'],
      ['POST', `/projects/${p.id}/messages`, { text: `hi ${lone}` }, 'body/text'],
      ['POST', `/projects/${p.id}/messages`, { text: 'bell\u0007' }, 'body/text'],
      // A NUL in the path or the query: refused here, before a database sees it.
      ['GET', '/invites/ab%00cd', undefined, 'params/token'],
      ['GET', `/projects/${p.id}/activity?limit=%00`, undefined, 'querystring/limit'],
    ];
    for (const [method, path, body, field] of cases) {
      const r = await u.call(method, path, body);
      assert.equal(r.status, 400, `${path} ${JSON.stringify(body)}`);
      assert.ok(r.text.includes(field), `${r.text} names ${field}`);
    }
    // A body nested thousands deep is bad input, also before sign-in: no stack overflow, no 500.
    const deep = (n) => `${'['.repeat(n)}${']'.repeat(n)}`;
    const nested = await srv.app.inject({ method: 'POST', url: '/auth/signup', headers: { 'content-type': 'application/json' },
      payload: `{"email":"n@example.test","password":"secret-pw","data":{"display_name":${deep(5000)}}}` });
    assert.equal(nested.statusCode, 400, nested.body);
    assert.match(nested.body, /nested more than/);
    // Nothing of it was stored.
    const prof = (await u.call('GET', '/profile')).json;
    assert.equal(prof.bio, null);
    assert.deepEqual(prof.roles, []);
    // Long texts keep their line breaks and tabs; names keep any letters.
    assert.equal((await u.call('PATCH', '/profile', { bio: 'Two\nlines\tand a tab', display_name: 'Zoë 🎸' })).status, 200);
    assert.equal((await u.call('POST', `/projects/${p.id}/messages`, { text: 'a\r\nb' })).status, 204);
    const after = (await u.call('GET', '/profile')).json;
    assert.deepEqual([after.bio, after.display_name], ['Two\nlines\tand a tab', 'Zoë 🎸']);
    assert.equal((await api(srv)('POST', '/auth/signup', { email: 'fine@example.test', password: 'secret-pw' })).status, 200);
  });
});
