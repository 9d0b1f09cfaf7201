// The embedded driver: one better-sqlite3 connection to the data folder's database file. Each
// statement runs whole and at once, but a transaction's statements are awaited one by one, so
// every use of the connection waits its turn behind an async lock: no other request's query
// runs inside someone else's open transaction.
import Database from 'better-sqlite3';

// Runs the functions given to it one after the other, each once the previous one has settled.
export class AsyncLock {
  constructor() {
    this.tail = Promise.resolve();
  }

  run(fn) {
    const result = this.tail.then(() => fn());
    this.tail = result.then(() => {}, () => {});
    return result;
  }
}

export class SqliteDriver {
  constructor(file) {
    this.dialect = 'sqlite';
    this.db = new Database(file);
    this.lock = new AsyncLock();
    this.statements = new Map();
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('foreign_keys = ON');
    // The queries of a transaction, on the connection the lock is held for.
    const direct = {
      dialect: this.dialect,
      get: async (sql, params = []) => this.stmt(sql).get(...params),
      all: async (sql, params = []) => this.stmt(sql).all(...params),
      run: async (sql, params = []) => ({ changes: this.stmt(sql).run(...params).changes }),
      exec: async (sql) => { this.db.exec(sql); },
      columns: async (table) => this.columnsNow(table),
      isUniqueViolation: (e) => this.isUniqueViolation(e),
      transaction: (fn) => fn(direct),
    };
    this.direct = direct;
  }

  stmt(sql) {
    let s = this.statements.get(sql);
    if (!s) {
      s = this.db.prepare(sql);
      this.statements.set(sql, s);
    }
    return s;
  }

  get(sql, params) {
    return this.lock.run(() => this.direct.get(sql, params));
  }

  all(sql, params) {
    return this.lock.run(() => this.direct.all(sql, params));
  }

  run(sql, params) {
    return this.lock.run(() => this.direct.run(sql, params));
  }

  exec(sql) {
    return this.lock.run(() => this.direct.exec(sql));
  }

  columns(table) {
    return this.lock.run(() => this.columnsNow(table));
  }

  columnsNow(table) {
    // The table name comes from the schema's own list, never from a request.
    return new Set(this.db.prepare(`PRAGMA table_info(${table})`).all().map((c) => c.name));
  }

  // IMMEDIATE takes the write lock at the start, so another process on the same file cannot
  // write between this transaction's reads and its writes.
  transaction(fn) {
    return this.lock.run(async () => {
      this.db.exec('BEGIN IMMEDIATE');
      try {
        const result = await fn(this.direct);
        this.db.exec('COMMIT');
        return result;
      } catch (e) {
        if (this.db.inTransaction) this.db.exec('ROLLBACK');
        throw e;
      }
    });
  }

  // Migrations are kept to one process at a time by the transaction's write lock.
  exclusive(fn) {
    return this.transaction(fn);
  }

  isUniqueViolation(e) {
    return e?.code === 'SQLITE_CONSTRAINT_UNIQUE' || e?.code === 'SQLITE_CONSTRAINT_PRIMARYKEY';
  }

  async close() {
    await this.lock.run(() => this.db.close());
  }
}
