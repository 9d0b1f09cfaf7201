// The session bus between the server processes of one deployment on PostgreSQL: every process
// that holds session sockets of a project listens on that project's channel, and every
// announcement and session message (presence, mix and transport changes, live audio) goes out on
// it with NOTIFY, so the members of one session hear each other whichever process each reached.
// Only the database's users can speak on it. SQLite runs one process and needs none.
import crypto from 'node:crypto';
import pg from 'pg';

import { LIVE_QUEUE_FRAMES } from './live_queue.js';

// NOTIFY refuses a payload of 8000 bytes or more; every message the hub sends is far smaller
// (the largest is a live-audio frame, 1279 bytes as base64 in its envelope).
export const MAX_PAYLOAD_BYTES = 7999;
const RECONNECT_MS = [250, 500, 1000, 2000];
// Sending connections: the messages of one project always take the same one (so they stay in
// order), and one session's burst does not wait behind another's.
const SENDERS = 4;
// Messages a sending connection keeps while it cannot send (the database is away).
const MAX_WAITING = 10000;

// A project's channel: the deployment's prefix (database and schema, so that deployments sharing
// a database stay apart) and the project id's hex digits, a valid unquoted name either way.
const channelOf = (prefix, projectId) => `sv${prefix}_${projectId.replace(/[^0-9a-f]/gi, '').toLowerCase()}`;

export class PgBus {
  constructor(url, { log = () => {}, instance }) {
    this.url = url;
    this.log = log;
    this.instance = instance;
    this.handlers = new Map(); // channel -> handler(message)
    this.listener = null;
    this.senders = [];
    this.closed = false;
    this.onReconnect = () => {};
    this.attempt = 0;
    // The listening connection's queries, one after the other, in the order they were asked.
    this.listening = Promise.resolve();
  }

  listenQuery(sql) {
    this.listening = this.listening.then(() => this.listener?.query(sql)).catch(() => {});
    return this.listening;
  }

  async start() {
    this.listener = await this.connect();
    const { rows } = await this.listener.query('SELECT current_database() AS d, current_schema() AS s');
    this.prefix = crypto.createHash('sha256').update(`${rows[0].d}\n${rows[0].s}`).digest('hex').slice(0, 12);
    for (let i = 0; i < SENDERS; i++) this.senders.push(new Sender(await this.connect(), this));
  }

  async connect() {
    const client = new pg.Client({ connectionString: this.url });
    await client.connect();
    client.on('error', () => {}); // reported once by 'end'
    return client;
  }

  // The listening connection: notifications go to their channel's handler; a lost connection is
  // made again, its channels listened to again, and the hub told to catch up.
  watch() {
    const l = this.listener;
    l.on('notification', (n) => {
      const handler = this.handlers.get(n.channel);
      if (!handler) return;
      let msg;
      try {
        msg = JSON.parse(n.payload);
      } catch {
        return;
      }
      if (msg === null || typeof msg !== 'object' || msg.o === this.instance) return; // ours was delivered here
      try {
        handler(msg);
      } catch (e) {
        this.log(`[bus] a ${String(msg.t).slice(0, 16)} message could not be handled: ${e.message}`);
      }
    });
    l.once('end', () => {
      if (this.closed || this.listener !== l) return;
      this.log('[bus] the listening connection to the database was lost; connecting again');
      this.listener = null;
      this.relisten();
    });
  }

  async relisten() {
    while (!this.closed) {
      await new Promise((resolve) => { setTimeout(resolve, RECONNECT_MS[Math.min(this.attempt, RECONNECT_MS.length - 1)]).unref(); });
      this.attempt += 1;
      try {
        const l = await this.connect();
        for (const channel of this.handlers.keys()) await l.query(`LISTEN ${channel}`);
        if (this.closed) { await l.end(); return; }
        this.listener = l;
        this.attempt = 0;
        this.watch();
        this.log('[bus] listening again');
        this.onReconnect();
        return;
      } catch {
        // tried again after the next pause
      }
    }
  }

  async subscribe(projectId, handler) {
    const channel = channelOf(this.prefix, projectId);
    this.handlers.set(channel, handler);
    await this.listenQuery(`LISTEN ${channel}`);
  }

  async unsubscribe(projectId) {
    const channel = channelOf(this.prefix, projectId);
    this.handlers.delete(channel);
    await this.listenQuery(`UNLISTEN ${channel}`);
  }

  // Sends a message to the project's channel, on the project's sending connection; a message that
  // cannot be sent is lost (the hub's periodic state catches up).
  publish(projectId, msg) {
    if (this.closed) return;
    const payload = JSON.stringify({ o: this.instance, ...msg });
    if (Buffer.byteLength(payload) > MAX_PAYLOAD_BYTES) {
      this.log(`[bus] a ${msg.t} message of ${Buffer.byteLength(payload)} bytes is too large for the bus; dropped`);
      return;
    }
    const channel = channelOf(this.prefix, projectId);
    let h = 0;
    for (let i = 0; i < channel.length; i++) h = (h * 31 + channel.charCodeAt(i)) >>> 0;
    this.senders[h % this.senders.length].push(channel, payload, msg.t === 'audio');
  }

  // What was sent is sent before the connections end.
  async close() {
    await Promise.all(this.senders.map((x) => x.flushing));
    this.closed = true;
    await Promise.all([this.listener, ...this.senders.map((x) => x.client)].filter(Boolean).map((c) => c.end().catch(() => {})));
  }
}

// One sending connection: what is published while a send is under way goes out together in the
// next one, so a burst costs one round trip to the database, not one each. A lost connection is
// made again, and what waited meanwhile goes out then. Of the live audio waiting, as in a
// listener's queue (live_queue.js), only the newest LIVE_QUEUE_FRAMES of each channel stay: audio
// that waits longer is stale, and would hold every later frame up.
class Sender {
  constructor(client, bus) {
    this.client = client;
    this.bus = bus;
    this.outbox = []; // { channel, payload, audio }
    this.audioWaiting = new Map(); // channel -> frames of live audio in the outbox
    this.flushing = null;
    this.watch(client);
  }

  // A connection the database ends while it is idle (a restart, a terminated backend) is made
  // again at once, not found dead by the next message, which would then be lost with it.
  watch(c) {
    c.once('end', () => this.lost(c));
  }

  push(channel, payload, audio = false) {
    this.outbox.push({ channel, payload, audio });
    if (audio) {
      const n = (this.audioWaiting.get(channel) ?? 0) + 1;
      if (n > LIVE_QUEUE_FRAMES) this.outbox.splice(this.outbox.findIndex((m) => m.audio && m.channel === channel), 1);
      else this.audioWaiting.set(channel, n);
    }
    // However long the database stays away, what waits for it is bounded: the oldest goes first
    // (the hub's periodic state catches up).
    if (this.outbox.length > MAX_WAITING) this.forget(this.outbox.shift());
    this.kick();
  }

  forget(m) {
    if (!m.audio) return;
    const n = this.audioWaiting.get(m.channel) - 1;
    if (n > 0) this.audioWaiting.set(m.channel, n);
    else this.audioWaiting.delete(m.channel);
  }

  // A send starts when there is something to send, a connection to send it on, and none under way.
  kick() {
    if (this.flushing || !this.client || this.outbox.length === 0) return;
    this.flushing = this.flush().finally(() => {
      this.flushing = null;
      this.kick();
    });
  }

  async flush() {
    while (this.outbox.length && this.client) {
      const batch = this.outbox;
      this.outbox = [];
      this.audioWaiting.clear();
      const c = this.client;
      try {
        await c.query('SELECT pg_notify(c, m) FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS x(c, m, n) ORDER BY n',
          [batch.map((m) => m.channel), batch.map((m) => m.payload)]);
      } catch {
        // A failed batch was not delivered (notifications go out when the query's transaction
        // commits): what is not live audio waits for the next connection, ahead of what came
        // meanwhile; the audio is stale by then.
        this.outbox = batch.filter((m) => !m.audio).concat(this.outbox);
        while (this.outbox.length > MAX_WAITING) this.forget(this.outbox.shift());
        this.lost(c);
      }
    }
  }

  lost(c) {
    if (this.bus.closed || this.client !== c) return;
    this.client = null;
    this.bus.log('[bus] a sending connection to the database was lost; connecting again');
    c.end().catch(() => {});
    const retry = async () => {
      while (!this.bus.closed && !this.client) {
        try {
          this.client = await this.bus.connect();
          this.watch(this.client);
          this.kick();
        } catch {
          await new Promise((resolve) => { setTimeout(resolve, RECONNECT_MS[1]).unref(); });
        }
      }
    };
    retry();
  }
}

// Starts the bus of a PostgreSQL deployment.
export async function openBus(url, options) {
  const bus = new PgBus(url, options);
  await bus.start();
  bus.watch();
  return bus;
}
