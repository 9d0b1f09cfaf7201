// The PostgreSQL driver: a pool of connections to the database a URL names. The store's SQL is
// written once with "?" placeholders; they become $1, $2, ... here. Transactions run on one
// client of the pool at SERIALIZABLE isolation and are run again when the database reports that
// a concurrent transaction (of this or another server process) made them fail.
import pg from 'pg';

const BIGINT_OID = 20;
// Sizes, frames and times in milliseconds fit a double exactly; they are read as numbers.
const types = {
  getTypeParser(oid, format) {
    if (oid === BIGINT_OID && format !== 'binary') return (text) => Number(text);
    return pg.types.getTypeParser(oid, format);
  },
};

// serialization_failure, deadlock_detected, and a unique key that a concurrent transaction took
// first: the transaction may succeed when run again, and sees the other's rows then.
const RETRYABLE = new Set(['40001', '40P01', '23505']);
// A transaction is run again until it commits or RETRY_BUDGET_MS have passed (many at once on one
// project's rows can collide a few dozen times); past that, well within the 15 s a JSON request
// is given, the request is answered 503, which the clients retry, never 500.
const RETRY_BUDGET_MS = 10 * 1000;
// Before each new attempt a random pause, longer each time up to half a second, so that
// transactions that collided do not collide again at once.
const backOff = (attempt) => new Promise((resolve) => {
  setTimeout(resolve, Math.random() * Math.min(500, 2 ** attempt));
});

// Errors of a database too busy for the request now: collisions that ran out of attempts, too
// many connections, a server shutting down or starting. The request may succeed when sent again.
const BUSY = new Set(['40001', '40P01', '53300', '57P01', '57P03', '55P03']);
export const isBusyError = (e) => BUSY.has(e?.code);
// Key of the advisory lock that keeps migrations of processes starting together apart.
const MIGRATION_LOCK = 7426351;

const translated = new Map();
// "?" placeholders to "$n", leaving quoted text alone.
export function placeholders(sql) {
  let out = translated.get(sql);
  if (out !== undefined) return out;
  let n = 0;
  let quote = null;
  out = '';
  for (const c of sql) {
    if (quote) {
      if (c === quote) quote = null;
    } else if (c === "'" || c === '"') {
      quote = c;
    } else if (c === '?') {
      out += `$${++n}`;
      continue;
    }
    out += c;
  }
  translated.set(sql, out);
  return out;
}

// A connection URL as it may be shown: without its password.
export function redactUrl(url) {
  try {
    const u = new URL(url);
    if (u.password) u.password = '[redacted]';
    return u.toString();
  } catch {
    return '[a database URL that does not parse]';
  }
}

function queries(runner, dialect) {
  const q = (sql, params = []) => runner.query(placeholders(sql), params);
  return {
    dialect,
    get: async (sql, params) => (await q(sql, params)).rows[0],
    all: async (sql, params) => (await q(sql, params)).rows,
    run: async (sql, params) => ({ changes: (await q(sql, params)).rowCount ?? 0 }),
    exec: async (sql) => { await runner.query(sql); },
    columns: async (table) => new Set((await q(`SELECT column_name AS name FROM information_schema.columns
      WHERE table_schema = current_schema() AND table_name = ?`, [table])).rows.map((r) => r.name)),
    isUniqueViolation: (e) => e?.code === '23505',
  };
}

export class PgDriver {
  constructor(url, { log = () => {} } = {}) {
    this.dialect = 'pg';
    this.pool = new pg.Pool({ connectionString: url, types, max: 10 });
    // A pooled connection that breaks while idle is dropped by the pool; it must not end the
    // process.
    this.pool.on('error', (e) => log(`[standin] database connection lost: ${e.message}`));
    Object.assign(this, queries(this.pool, this.dialect));
  }

  async transaction(fn) {
    const client = await this.pool.connect();
    const tx = queries(client, this.dialect);
    tx.transaction = (inner) => inner(tx);
    try {
      const started = Date.now();
      for (let attempt = 1; ; attempt++) {
        await client.query('BEGIN ISOLATION LEVEL SERIALIZABLE');
        try {
          const result = await fn(tx);
          await client.query('COMMIT');
          return result;
        } catch (e) {
          await client.query('ROLLBACK').catch(() => {});
          if (!RETRYABLE.has(e?.code) || Date.now() - started > RETRY_BUDGET_MS) throw e;
        }
        await backOff(attempt);
      }
    } finally {
      client.release();
    }
  }

  // One process at a time (across every server on this database) runs `fn` in a transaction.
  async exclusive(fn) {
    const holder = await this.pool.connect();
    try {
      await holder.query('SELECT pg_advisory_lock($1)', [MIGRATION_LOCK]);
      try {
        return await this.transaction(fn);
      } finally {
        await holder.query('SELECT pg_advisory_unlock($1)', [MIGRATION_LOCK]);
      }
    } finally {
      holder.release();
    }
  }

  async close() {
    await this.pool.end();
  }
}
