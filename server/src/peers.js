// The session hub's announcements across server processes. A load balancer sends each project's
// session sockets (and its /projects/{id} requests) to one process, chosen by the project id;
// but a take's status (/takes/{id}/status) or a track's rename or removal (/tracks/{id}) name no
// project and may land on any process. So each announcement a process makes also goes to its
// peers (the other processes, given with --peer), and the process that holds the project's
// session tells its sockets. Messages are signed with a key derived from the data folder's
// secret (presign.key), which every process of one deployment shares.
import crypto from 'node:crypto';

export const PEER_PATH = '/__peer/hub';
// A signed message older or newer than this is refused.
const MAX_SKEW_SECS = 60;
const SEND_TIMEOUT_MS = 5000;

// The announcements that cross, with the number of text arguments each takes.
const ANNOUNCEMENTS = { tracksChanged: 1, takeStatusChanged: 4, memberRemoved: 2 };

export class PeerBus {
  constructor({ peers, secret, log = () => {}, now = Date.now }) {
    this.peers = peers;
    this.key = crypto.createHmac('sha256', secret).update('sorvane peer announcements').digest();
    this.log = log;
    this.now = now;
    this.local = {};
  }

  sign(time, body) {
    return crypto.createHmac('sha256', this.key).update(`${time}\n`).update(body).digest('hex');
  }

  // Each of the hub's announcements is made here as before and also sent to every peer.
  attach(hub) {
    for (const name of Object.keys(ANNOUNCEMENTS)) {
      const local = hub[name].bind(hub);
      this.local[name] = local;
      hub[name] = (...args) => {
        local(...args);
        this.send(name, args);
      };
    }
    return this;
  }

  send(name, args) {
    const body = JSON.stringify({ name, args });
    const time = String(Math.floor(this.now() / 1000));
    const headers = { 'content-type': 'application/json', 'x-peer-time': time, 'x-peer-signature': this.sign(time, body) };
    for (const peer of this.peers) {
      fetch(`${peer}${PEER_PATH}`, { method: 'POST', headers, body, signal: AbortSignal.timeout(SEND_TIMEOUT_MS) })
        .then((r) => { if (r.status !== 204) this.log(`[peers] ${peer} refused ${name}: ${r.status}`); })
        .catch((e) => this.log(`[peers] ${peer} not reached for ${name}: ${e.cause?.code ?? e.name}`));
    }
  }

  // A peer's message: the signature over the exact body, a recent time, a known announcement.
  // Answers the refusal text, or null once the announcement is made here.
  receive(headers, body) {
    const time = headers['x-peer-time'];
    const sig = headers['x-peer-signature'];
    if (typeof time !== 'string' || !/^[0-9]{1,12}$/.test(time) || typeof sig !== 'string' || !/^[0-9a-f]{64}$/.test(sig)) {
      return 'missing or malformed signature';
    }
    if (!crypto.timingSafeEqual(Buffer.from(this.sign(time, body), 'hex'), Buffer.from(sig, 'hex'))) return 'signature mismatch';
    if (Math.abs(Number(time) - this.now() / 1000) > MAX_SKEW_SECS) return 'message too old';
    let msg;
    try {
      msg = JSON.parse(body.toString('utf8'));
    } catch {
      return 'body must be one JSON value';
    }
    const n = Object.hasOwn(ANNOUNCEMENTS, msg?.name) ? ANNOUNCEMENTS[msg.name] : -1;
    if (!Array.isArray(msg.args) || msg.args.length !== n || !msg.args.every((a) => typeof a === 'string' && a.length <= 128)) {
      return 'unknown announcement';
    }
    this.local[msg.name](...msg.args);
    return null;
  }
}

// POST /__peer/hub, in a scope of its own: the body is kept as the bytes that were signed.
export function peerRoutes(app, bus) {
  app.removeAllContentTypeParsers();
  app.addContentTypeParser('application/json', { parseAs: 'buffer', bodyLimit: 4096 }, (request, buf, done) => done(null, buf));
  app.post(PEER_PATH, { config: { name: 'peer-hub', peer: true } }, async (request, reply) => {
    const why = bus.receive(request.headers, request.body ?? Buffer.alloc(0));
    if (why) return reply.code(403).type('text/plain; charset=utf-8').send(why);
    return reply.code(204).send();
  });
}
