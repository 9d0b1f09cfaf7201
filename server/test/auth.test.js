// The sign-in service, tokens and profiles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { hashPassword, verifyPassword } from '../src/passwords.js';
import { api, storedBytes, withApp, newUser, withServer } from './helpers.js';

test('passwords are kept as salted scrypt hashes and checked against them', async () => {
  const a = await hashPassword('correct horse');
  const b = await hashPassword('correct horse');
  assert.match(a, /^scrypt\$16384\$8\$1\$[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+$/);
  assert.notEqual(a, b, 'the salt is random');
  assert.equal(await verifyPassword('correct horse', a), true);
  assert.equal(await verifyPassword('correct horsE', a), false);
  assert.equal(await verifyPassword('', a), false);
  const parts = a.split('$');
  const flipped = Buffer.from(parts[5], 'base64');
  flipped[0] ^= 1;
  parts[5] = flipped.toString('base64');
  assert.equal(await verifyPassword('correct horse', parts.join('$')), false);
  for (const broken of ['', 'scrypt$1$2', 'plain$16384$8$1$AA==$AA==', 'scrypt$16384$8$1$AA==$']) {
    assert.equal(await verifyPassword('x', broken), false, broken);
  }
  assert.equal(await verifyPassword('x', null), false);
});

test('sign-up, sign-in and the user record', async () => {
  await withServer({}, async (srv, dataDir) => {
    const anon = api(srv);
    const cfg = await anon('GET', '/config');
    assert.equal(cfg.status, 200);
    assert.equal(cfg.json.auth_url, `${srv.url}/auth`);

    const up = await anon('POST', '/auth/signup',
      { email: ' Ada@Example.TEST ', password: 'hunter22', data: { display_name: 'Ada' } });
    assert.equal(up.status, 200);
    assert.equal(up.json.email, 'ada@example.test');
    assert.equal((await anon('POST', '/auth/signup',
      { email: 'ada@example.test', password: 'other-pw', data: { display_name: 'Eve' } })).text,
    'User already registered');

    const tok = await anon('POST', '/auth/token?grant_type=password', { email: 'ADA@example.test', password: 'hunter22' });
    assert.equal(tok.status, 200);
    assert.equal(typeof tok.json.access_token, 'string');
    assert.ok(tok.json.access_token.length >= 40);
    const me = await api(srv, tok.json.access_token)('GET', '/auth/user');
    assert.deepEqual({ id: me.json.id, email: me.json.email, meta: me.json.user_metadata },
      { id: up.json.id, email: 'ada@example.test', meta: { display_name: 'Ada' } });

    // A wrong password and an unknown address get the same answer.
    const wrong = await anon('POST', '/auth/token?grant_type=password', { email: 'ada@example.test', password: 'hunter23' });
    const unknown = await anon('POST', '/auth/token?grant_type=password', { email: 'bob@example.test', password: 'hunter22' });
    assert.deepEqual([wrong.status, wrong.text], [400, 'Invalid login credentials']);
    assert.deepEqual([unknown.status, unknown.text], [400, 'Invalid login credentials']);

    // Neither the password nor the token is in the database in clear.
    const stored = await storedBytes(dataDir);
    assert.ok(stored.includes(Buffer.from('ada@example.test')), 'the database read is not the one written');
    for (const secret of ['hunter22', tok.json.access_token]) {
      assert.equal(stored.includes(Buffer.from(secret)), false, secret);
    }
  });
});

test('sign-in requests with bad bodies are refused with a 400 and a text', async () => {
  await withServer({}, async (srv) => {
    const anon = api(srv);
    const cases = [
      ['/auth/signup', { email: 'a@b.test', password: '12345' }],
      ['/auth/signup', { email: 'not-an-address', password: '123456' }],
      ['/auth/signup', { email: 'a@b.test', password: 123456 }],
      ['/auth/signup', { email: 'a@b.test', password: 'x'.repeat(1025) }],
      ['/auth/signup', { email: 'a@b.test', password: '123456', data: { display_name: 7 } }],
      ['/auth/signup', 'a@b.test'],
      ['/auth/token?grant_type=refresh_token', { email: 'a@b.test', password: '123456' }],
      ['/auth/token', { email: 'a@b.test', password: '123456' }],
      ['/auth/token?grant_type=password', { email: 'a@b.test' }],
    ];
    for (const [p, b] of cases) {
      const r = await anon('POST', p, b);
      assert.equal(r.status, 400, `${p} ${JSON.stringify(b)}`);
      assert.match(r.headers.get('content-type'), /^text\/plain/);
    }
  });
});

test('tokens expire, and unknown or missing ones get a 401', async () => {
  let clock = Date.parse('2030-01-01T00:00:00Z');
  await withServer({ now: () => clock, tokenTtlSecs: 3600 }, async (srv) => {
    const u = await newUser(srv);
    assert.equal((await u.call('GET', '/profile')).status, 200);
    clock += 3599 * 1000;
    assert.equal((await u.call('GET', '/auth/user')).status, 200);
    clock += 1000;
    for (const p of ['/auth/user', '/profile']) {
      assert.equal((await u.call('GET', p)).status, 401, p);
    }
    for (const h of [{}, { authorization: 'Basic abc' }, { authorization: 'Bearer ' }, { authorization: 'Bearer nope' }]) {
      const r = await fetch(`${srv.url}/auth/user`, { headers: h });
      assert.equal(r.status, 401, JSON.stringify(h));
    }
    // Signing in again gives a fresh token.
    const again = await api(srv)('POST', '/auth/token?grant_type=password', { email: u.email, password: 'secret-pw' });
    assert.equal((await api(srv, again.json.access_token)('GET', '/auth/user')).status, 200);
  });
});

test('profiles: read, update, clear, view another, and the photo', async () => {
  await withServer({}, async (srv) => {
    const ada = await newUser(srv, 'Ada');
    const bob = await newUser(srv, 'Bob');
    const mine = await ada.call('GET', '/profile');
    assert.equal(mine.json.display_name, 'Ada');
    assert.deepEqual(mine.json.roles, []);
    assert.equal(mine.json.photo_url, null);

    const upd = await ada.call('PATCH', '/profile', {
      display_name: 'Ada L', accent_color: '#5856d6', location: 'London', bio: 'Keys.',
      primary_instrument: 'Keys', additional_instruments: ['Synth', 'Piano'], roles: ['Producer'],
      ipn: '1', isni: '2', ipi: '3',
    });
    assert.equal(upd.status, 200);
    // The edit screen leaves an emptied text out: an optional text left out is cleared, one sent
    // empty too; the name, the colour and the lists are kept when left out.
    assert.equal((await ada.call('PATCH', '/profile', { bio: 'Keys.', isni: '', roles: [] })).status, 200);
    const seen = (await bob.call('GET', `/profiles/${ada.id}`)).json;
    assert.deepEqual([seen.location ?? '', seen.primary_instrument ?? '', seen.ipn ?? '', seen.isni ?? '', seen.bio],
      ['', '', '', '', 'Keys.']);
    assert.deepEqual(seen.roles, []);
    assert.deepEqual(seen.additional_instruments, ['Synth', 'Piano']);
    assert.deepEqual([seen.display_name, seen.accent_color], ['Ada L', '#5856d6']);
    assert.equal(seen.email, undefined, 'a public profile does not show the e-mail');
    assert.ok(seen.created_at);

    for (const b of [{ accent_color: 'red' }, { display_name: '' }, { display_name: '   ' },
      { roles: 'Producer' }, { roles: [1] }, { bio: 'x'.repeat(2001) }]) {
      assert.equal((await ada.call('PATCH', '/profile', b)).status, 400, JSON.stringify(b));
    }
    assert.equal((await ada.call('GET', '/profiles/00000000-0000-4000-8000-000000000000')).status, 404);
    assert.equal((await ada.call('GET', '/profiles/not-a-uuid')).status, 404);
    assert.equal((await api(srv)('GET', `/profiles/${ada.id}`)).status, 401);

    const png = Buffer.from('\x89PNG\r\n\x1a\nnot really a png', 'binary');
    const up = await ada.call('POST', '/profile/photo-upload-url', { content_type: 'image/png', size: png.length });
    assert.equal(up.status, 200);
    // Only images, and no authorisation needed.
    assert.equal((await fetch(up.json.upload_url, { method: 'PUT', headers: { 'content-type': 'text/html' }, body: '<b>' })).status, 415);
    assert.equal((await fetch(up.json.upload_url, { method: 'PUT', headers: { 'content-type': 'image/png' }, body: png })).status, 200);
    const after = await ada.call('GET', '/profile');
    assert.ok(after.json.photo_url);
    const img = await fetch(after.json.photo_url);
    assert.equal(img.status, 200);
    assert.equal(img.headers.get('content-type'), 'image/png');
    assert.deepEqual(Buffer.from(await img.arrayBuffer()), png);
    assert.ok((await bob.call('GET', `/profiles/${ada.id}`)).json.photo_url);
  });
});

test('sign-in and sign-up are limited per address and per account with a 429 and a text', async () => {
  // Past its three, the account's guesses take turns a second apart; the next turn is further
  // off than this test lets a guess wait. The clock stands still: on a loaded machine a second can
  // pass between two checked passwords, and the next guess would rightly have its turn.
  const authRate = { perAddress: 9, perAccount: 3, windowMs: 60000, refusalPauseMs: 0, maxGuessWaitMs: 0 };
  const t = Date.now();
  await withApp({ authRate, now: () => t }, async (srv) => {
    const anon = api(srv);
    await anon('POST', '/auth/signup', { email: 'rl@example.test', password: 'secret-pw' });
    const wrong = () => anon('POST', '/auth/token?grant_type=password', { email: 'rl@example.test', password: 'wrong-pw' });
    const statuses = [];
    for (let i = 0; i < 5; i++) statuses.push((await wrong()).status);
    assert.deepEqual(statuses, [400, 400, 400, 400, 429]);
    const r = await wrong();
    assert.equal(r.status, 429);
    assert.match(r.text, /^Too many sign-in attempts for this account; try again in a minute$/);
    // Another account from the same address goes on until the address's own limit.
    const other = [];
    for (let i = 0; i < 6; i++) {
      other.push((await anon('POST', '/auth/token?grant_type=password', { email: `x${i}@example.test`, password: 'nope-nope' })).status);
    }
    assert.deepEqual(other, [400, 400, 400, 429, 429, 429]);
    assert.match((await wrong()).text, /from this address/);
  });
});

test('guesses at one account from many addresses slow down together; its own addresses are never held up', async () => {
  // A still clock: turns fall where the guesses before them put them, however long the machine
  // takes. Three checked at once, then turns 100, 200, 400 ms apart; none waits more than 350 ms.
  const t = Date.parse('2030-01-01T00:00:00Z');
  let clock = t;
  const authRate = { perAddress: 1000, perAccount: 3, windowMs: 60000, refusalPauseMs: 0,
    guessDelayMs: 100, maxGuessDelayMs: 400, maxGuessWaitMs: 350 };
  await withApp({ proxies: ['127.0.0.1'], now: () => clock, authRate }, async (srv) => {
    const anon = api(srv);
    await anon('POST', '/auth/signup', { email: 'own@example.test', password: 'secret-pw' });
    const signIn = async (from, password, email = 'own@example.test') => (await anon('POST', '/auth/token?grant_type=password',
      { email, password }, { 'x-forwarded-for': from })).status;
    // The owner signs in from home (an IPv6 /64: any address of it is home), which counts as the
    // first of the three, and then mistypes there, which does not.
    assert.equal(await signIn('2001:db8:5:6::10', 'secret-pw'), 200);
    assert.equal(await signIn('2001:db8:5:6::11', 'secret-pw-typo'), 400);

    // 40 addresses, one wrong guess each, all at once: two are checked at once, three more in
    // their turns (0, 100, 300 ms), the rest are refused.
    const started = performance.now();
    const attack = await Promise.all(Array.from({ length: 40 }, (_, i) => signIn(`203.0.113.${i + 1}`, 'guess-pw')));
    const count = (s) => attack.filter((x) => x === s).length;
    assert.deepEqual([count(400), count(429)], [5, 35], attack.join(' '));
    assert.ok(performance.now() - started >= 300, 'the last checked guess waited for its turn');

    // Home signs in at once, again and again, and its mistypes still count for no one.
    for (let i = 0; i < 3; i++) {
      assert.equal(await signIn('2001:db8:5:6::12', 'wrong-again'), 400);
      assert.equal(await signIn('2001:db8:5:6:ab::1', 'secret-pw'), 200);
    }
    // Anyone else, even with the right password, waits for a turn that is too far off: slowed
    // like the guessers, not told the password is wrong. Another account is not held up.
    assert.equal(await signIn('198.51.100.7', 'secret-pw'), 429);
    assert.equal(await signIn('203.0.113.1', 'guess-pw', 'other@example.test'), 400);

    // A window with no guesses forgets the count.
    clock += 60000;
    assert.deepEqual([await signIn('198.51.100.7', 'secret-pw'), await signIn('203.0.113.1', 'guess-pw')], [200, 400]);
  });
});

// A sign-in from a chosen loopback address, on a connection of its own; answers { status, json }.
function signInFrom(srv, localAddress, email, password, deviceToken) {
  const body = JSON.stringify({ email, password, ...(deviceToken === undefined ? {} : { device_token: deviceToken }) });
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: srv.port, localAddress, agent: false, method: 'POST', path: '/auth/token?grant_type=password',
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, json });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('a guesser that keeps coming is held to one password per longest delay; the owner\'s app gets in from anywhere', async () => {
  // A still clock, moved by the test. Three checked at once, then turns 100, 200, 400 ms apart at
  // most, none held; one guess of the count forgotten every 400 ms, the longest delay.
  let clock = Date.parse('2030-01-01T00:00:00Z');
  const authRate = { perAddress: 1e6, perAccount: 3, windowMs: 400, refusalPauseMs: 0,
    guessDelayMs: 100, maxGuessDelayMs: 400, maxGuessWaitMs: 0 };
  await withServer({ now: () => clock, authRate }, async (srv) => {
    const anon = api(srv);
    for (const email of ['own@example.test', 'other@example.test']) {
      assert.equal((await anon('POST', '/auth/signup', { email, password: 'secret-pw' })).status, 200);
    }
    // The owner signs in at home: the app keeps the device token it is given.
    const home = await signInFrom(srv, '127.0.0.8', 'own@example.test', 'secret-pw');
    assert.equal(home.status, 200);
    const device = home.json.device_token;
    const othersDevice = (await signInFrom(srv, '127.0.0.7', 'other@example.test', 'secret-pw')).json.device_token;

    // Four addresses guess in turn, every 100 ms for 30 s, each time until one is refused. The
    // count never resets while they keep coming: past the first few, one guess is checked per
    // 400 ms.
    const guessers = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'];
    const ticks = 300;
    let checked = 0;
    let sent = 0;
    for (let tick = 0; tick < ticks; tick++) {
      if (tick > 0) clock += 100;
      for (;;) {
        const r = await signInFrom(srv, guessers[sent++ % guessers.length], 'own@example.test', `guess-${sent}`);
        if (r.status === 429) break;
        assert.equal(r.status, 400);
        checked += 1;
      }
    }
    const most = 3 + 3 + (ticks * 100) / 400;
    assert.ok(checked <= most, `${checked} passwords checked in ${ticks * 100} ms, at most ${most} expected`);
    assert.match(device, /^[A-Za-z0-9_-]{40,}$/);

    // Meanwhile: the owner's app from an address it never used gets in with its device token (and
    // keeps it), its typo is told as one; without the token, with another account's or a made-up
    // one, it waits with the guessers. A stolen token is spent by three wrong passwords, and the
    // owner's home address is still its own, where a new token is handed out.
    const forged = `${device.slice(0, -2)}${device.endsWith('AA') ? 'BB' : 'AA'}`;
    for (const [from, password, token, status] of [
      ['127.0.0.9', 'secret-pw', undefined, 429],
      ['127.0.0.9', 'secret-pw', othersDevice, 429],
      ['127.0.0.9', 'secret-pw', forged, 429],
      ['127.0.0.9', 'secret-pw', device, 200],
      ['127.0.0.10', 'secret-pw-typo', device, 400],
      ['127.0.0.2', 'stolen-1', device, 400],
      ['127.0.0.3', 'stolen-2', device, 400],
      ['127.0.0.4', 'stolen-3', device, 429],
      ['127.0.0.11', 'secret-pw', device, 429],
    ]) {
      const r = await signInFrom(srv, from, 'own@example.test', password, token);
      assert.equal(r.status, status, `${from} ${password} ${token === device ? 'own token' : token ? 'other token' : 'no token'}`);
      if (status === 200) assert.equal(r.json.device_token, device);
    }
    const again = await signInFrom(srv, '127.0.0.8', 'own@example.test', 'secret-pw', device);
    assert.equal(again.status, 200);
    assert.notEqual(again.json.device_token, device);
    assert.equal((await signInFrom(srv, '127.0.0.12', 'own@example.test', 'secret-pw', again.json.device_token)).status, 200);
  });
});

test('a user keeps the device tokens of their newest sign-ins, the newest always, however close together', async () => {
  const t = Date.parse('2030-01-01T00:00:00Z');
  await withApp({ now: () => t }, async (srv) => {
    const anon = api(srv);
    await anon('POST', '/auth/signup', { email: 'many@example.test', password: 'secret-pw' });
    const signIn = async (device) => (await anon('POST', '/auth/token?grant_type=password',
      { email: 'many@example.test', password: 'secret-pw', ...(device ? { device_token: device } : {}) })).json.device_token;
    // Eighteen devices sign in within one second; a token still good comes back as it was.
    const tokens = [];
    for (let i = 0; i < 18; i++) tokens.push(await signIn());
    assert.equal(new Set(tokens).size, 18);
    assert.deepEqual([await signIn(tokens[17]), await signIn(tokens[2])], [tokens[17], tokens[2]]);
    assert.notEqual(await signIn(tokens[0]), tokens[0], 'past the sixteen kept, the oldest is gone');
  });
});
