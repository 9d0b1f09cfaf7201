// Who a connection's client is, and how many connections one client may hold: a client that
// opens sockets by the hundred (and never finishes their heads) must not take every slot of the
// server. A connection from a declared reverse proxy carries many clients; there each request
// counts for the address the proxy forwards, while it is under way.
import net from 'node:net';

// "::ffff:10.0.0.1" -> "10.0.0.1".
export const plain = (address) => (typeof address === 'string' ? address.replace(/^::ffff:(?=\d+\.\d+\.\d+\.\d+$)/i, '') : '');

// The eight groups of an IPv6 address as numbers (a trailing IPv4 part read as two), or null.
function ipv6Groups(address) {
  let text = address.replace(/%.*$/, '');
  const v4 = /(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(text);
  if (v4) {
    const b = v4.slice(1).map(Number);
    text = `${text.slice(0, v4.index)}${((b[0] << 8) | b[1]).toString(16)}:${((b[2] << 8) | b[3]).toString(16)}`;
  }
  const [head, tail, more] = text.split('::');
  if (more !== undefined) return null;
  const part = (s) => (s ? s.split(':').map((g) => parseInt(g, 16)) : []);
  const h = part(head);
  const t = part(tail);
  const groups = tail === undefined ? h : [...h, ...new Array(8 - h.length - t.length).fill(0), ...t];
  return groups.length === 8 && groups.every((g) => g >= 0 && g <= 0xffff) ? groups : null;
}

// The client an address stands for: an IPv4 address is one client; an IPv6 host has the whole
// /64 of its network to choose addresses from, so that /64 is one client ("2001:db8:0:1::/64").
export function clientKey(address) {
  const a = plain(address);
  if (net.isIPv6(a)) {
    const g = ipv6Groups(a);
    if (g) return `${g.slice(0, 4).map((n) => n.toString(16)).join(':')}::/64`;
  }
  return a;
}

// Clients that have signed in (or shown a valid token) lately, and as which accounts: at most
// `max` clients, newest last, each with its `perClient` newest accounts (a band in one rehearsal
// room behind one address), each for `ttlMs`.
class SignedIn {
  constructor({ max = 65536, perClient = 8, ttlMs = 7 * 24 * 3600 * 1000 } = {}) {
    this.max = max;
    this.perClient = perClient;
    this.ttlMs = ttlMs;
    this.seen = new Map(); // client -> Map of account -> time it is forgotten
  }

  add(client, account) {
    const accounts = this.seen.get(client) ?? new Map();
    this.seen.delete(client);
    this.seen.set(client, accounts);
    accounts.delete(account);
    accounts.set(account, Date.now() + this.ttlMs);
    if (accounts.size > this.perClient) accounts.delete(accounts.keys().next().value);
    if (this.seen.size > this.max) this.seen.delete(this.seen.keys().next().value);
  }

  // The accounts the client has signed in as, still remembered.
  accounts(client) {
    const accounts = this.seen.get(client);
    if (!accounts) return [];
    const now = Date.now();
    for (const [account, until] of accounts) if (until <= now) accounts.delete(account);
    if (accounts.size === 0) this.seen.delete(client);
    return [...accounts.keys()];
  }
}

// Answers { signedIn(address, account) }: a client seen with a valid sign-in, which is kept a
// share of the connections (`limits.signedInConnections` of `limits.maxConnections`) that the
// other clients together cannot take, however many addresses they come from. What one account
// holds that way is bounded over all its addresses (`limits.perAccountConnections`), since
// anyone may sign up: past it a client counts as one that never signed in, so that the share
// stays for the other accounts, the band's members.
export function clientLimits(app, { limits, proxies, log }) {
  const trusted = new Set(proxies.map(plain));
  const max = limits.perAddressConnections;
  const othersMax = Math.max(0, limits.maxConnections - (limits.signedInConnections ?? 0));
  const perAccount = limits.perAccountConnections ?? max;
  const signedIn = new SignedIn();
  const held = new Map(); // client -> connections or requests under way
  const ofAccount = new Map(); // account -> those of them held as that account
  let others = 0; // those held as no account (by clients not signed in, or past their share)
  // The account of the client with the most room left under its share, or null.
  const roomiest = (client) => {
    let best = null;
    let least = perAccount;
    for (const account of signedIn.accounts(client)) {
      const n = ofAccount.get(account) ?? 0;
      if (n < least) {
        best = account;
        least = n;
      }
    }
    return best;
  };
  const count = (map, key, by) => {
    const n = (map.get(key) ?? 0) + by;
    if (n <= 0) map.delete(key);
    else map.set(key, n);
  };
  // Answers how to give the place back, or null when the client may not take one more.
  const take = (client) => {
    const n = held.get(client) ?? 0;
    if (n >= max) return null;
    const account = roomiest(client);
    if (account === null && others >= othersMax) return null;
    count(held, client, 1);
    if (account === null) others += 1;
    else count(ofAccount, account, 1);
    return () => {
      if (account === null) others -= 1;
      else count(ofAccount, account, -1);
      count(held, client, -1);
    };
  };

  // Each TCP connection (for TLS before its handshake) of a client that is not a proxy.
  app.server.on('connection', (socket) => {
    const address = plain(socket.remoteAddress);
    if (trusted.has(address)) return;
    const give = take(clientKey(address));
    if (!give) {
      socket.destroy();
      return;
    }
    socket.once('close', give);
  });

  // Forwarded headers from an address that is not a declared proxy are not believed; said once
  // for each such address, since it usually means --behind-proxy names the wrong one.
  const warned = new Set();
  app.addHook('onRequest', async (request, reply) => {
    const peer = plain(request.raw.socket?.remoteAddress);
    if (!trusted.has(peer)) {
      if (request.headers['x-forwarded-for'] !== undefined && !warned.has(peer) && warned.size < 64) {
        warned.add(peer);
        log(`[standin] forwarded headers from ${peer}, which is not a declared proxy (--behind-proxy), are not believed`);
      }
      return;
    }
    // Through a proxy: each request of a client, socket upgrades for as long as they stay open.
    const client = plain(request.ip);
    if (!net.isIP(client) || trusted.has(client)) return;
    const give = take(clientKey(client));
    if (!give) {
      reply.header('connection', 'close');
      return reply.code(503).type('text/plain; charset=utf-8').send('too many connections from this address');
    }
    let given = false;
    const done = () => {
      if (given) return;
      given = true;
      give();
    };
    if (request.headers.upgrade !== undefined) request.raw.socket.once('close', done);
    else reply.raw.once('close', done);
    return undefined;
  });

  return {
    signedIn(address, account) {
      const a = plain(address);
      if (net.isIP(a) && !trusted.has(a)) signedIn.add(clientKey(a), account);
    },
  };
}
