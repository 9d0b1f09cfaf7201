// Who a connection's client is, and how many connections one client may hold: a client that
// opens sockets by the hundred (and never finishes their heads) must not take every slot of the
// server. A connection from a declared reverse proxy carries many clients; there each request
// counts for the address the proxy forwards, while it is under way.
import net from 'node:net';

// "::ffff:10.0.0.1" -> "10.0.0.1".
const plain = (address) => (typeof address === 'string' ? address.replace(/^::ffff:(?=\d+\.\d+\.\d+\.\d+$)/i, '') : '');

export function clientLimits(app, { limits, proxies, log }) {
  const trusted = new Set(proxies.map(plain));
  const max = limits.perAddressConnections;
  const held = new Map(); // address -> connections or requests under way
  const take = (address) => {
    const n = held.get(address) ?? 0;
    if (n >= max) return false;
    held.set(address, n + 1);
    return true;
  };
  const give = (address) => {
    const n = (held.get(address) ?? 1) - 1;
    if (n <= 0) held.delete(address);
    else held.set(address, n);
  };

  // Each TCP connection (for TLS before its handshake) of a client that is not a proxy.
  app.server.on('connection', (socket) => {
    const address = plain(socket.remoteAddress);
    if (trusted.has(address)) return;
    if (!take(address)) {
      socket.destroy();
      return;
    }
    socket.once('close', () => give(address));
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
    if (!take(client)) {
      reply.header('connection', 'close');
      return reply.code(503).type('text/plain; charset=utf-8').send('too many connections from this address');
    }
    let given = false;
    const done = () => {
      if (given) return;
      given = true;
      give(client);
    };
    if (request.headers.upgrade !== undefined) request.raw.socket.once('close', done);
    else reply.raw.once('close', done);
    return undefined;
  });
}
