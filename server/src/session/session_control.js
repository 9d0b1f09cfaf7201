// Who records in a project's session, decided once for every process of a deployment on
// PostgreSQL: the process whose member's start is taken holds a session-level advisory lock of
// the project on a connection of its own until that take ends. A second process's start finds
// the lock taken and is refused, however close together the two came; a process that dies (a
// SIGKILL, a lost connection) lets go of its locks with its connection, so a new take can begin
// once the others have seen its members leave.
import crypto from 'node:crypto';

export class SessionControl {
  constructor(bus) {
    this.bus = bus;
    this.client = null;
    this.connecting = null;
    this.held = new Set(); // project ids whose lock this process holds
    // The connection's queries in the order asked (claims and releases of one project stay in order).
    this.queue = Promise.resolve();
  }

  // The lock's key: the deployment's prefix and the project id, as one signed 64-bit number.
  key(projectId) {
    return crypto.createHash('sha256').update(`${this.bus.prefix}\n${projectId}`).digest().readBigInt64BE(0).toString();
  }

  async connection() {
    if (this.client) return this.client;
    this.connecting ??= this.bus.connect().then((c) => {
      this.client = c;
      // The locks went with the connection.
      c.once('end', () => {
        if (this.client === c) this.client = null;
        this.held.clear();
      });
      return c;
    }).finally(() => { this.connecting = null; });
    return this.connecting;
  }

  run(fn) {
    const next = this.queue.then(fn);
    this.queue = next.catch(() => {});
    return next;
  }

  // Whether this process may give the project's session a recorder now: true when it holds the
  // lock (already, or taken now). Without the database the process decides alone (true), as one
  // process would.
  claim(projectId) {
    return this.run(async () => {
      if (this.held.has(projectId)) return true;
      try {
        const c = await this.connection();
        const { rows } = await c.query('SELECT pg_try_advisory_lock($1::bigint) AS ok', [this.key(projectId)]);
        if (rows[0].ok) this.held.add(projectId);
        return rows[0].ok;
      } catch (e) {
        this.bus.log(`[bus] the recorder of a session could not be agreed with the others: ${e.message}`);
        return true;
      }
    });
  }

  // The next number of the deployment's one order of transport changes (play, stop, rewind, a
  // new position), or null without the database: every process applies such a change only when
  // it is newer than the last it applied, so two processes that each took their own member's
  // change first still end where the later one puts them.
  order() {
    return this.run(async () => {
      try {
        const c = await this.connection();
        const name = `sv${this.bus.prefix}_transport_order`;
        if (!this.ordered) {
          // Two processes starting together may both create it; the loser's error is harmless.
          await c.query(`CREATE SEQUENCE IF NOT EXISTS ${name}`).catch(() => {});
          this.ordered = true;
        }
        const { rows } = await c.query(`SELECT nextval('${name}') AS n`);
        return Number(rows[0].n);
      } catch (e) {
        this.bus.log(`[bus] a transport change could not be put in order with the others: ${e.message}`);
        return null;
      }
    });
  }

  // The project's take ended (or its session here did): another process may give it a recorder.
  release(projectId) {
    if (!this.held.has(projectId)) return Promise.resolve();
    this.held.delete(projectId);
    return this.run(async () => {
      try {
        await this.client?.query('SELECT pg_advisory_unlock($1::bigint)', [this.key(projectId)]);
      } catch {
        // a lost connection has let go of it already
      }
    });
  }

  async close() {
    await this.queue;
    await this.client?.end().catch(() => {});
    this.client = null;
  }
}
