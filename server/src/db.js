// The stand-in's database: users and their profiles, access tokens (stored as SHA-256 hashes,
// never in clear), projects with their members, tracks, takes, activity, invitations and shared
// state. The takes the native half registers are the rows the vault lists. Behind the store is
// one of two drivers: SQLite in the data folder (the default), or PostgreSQL when a connection
// URL is given. Every method of the store answers a promise.
import fs from 'node:fs';
import path from 'node:path';

import { migrate } from './store/schema.js';
import { SqliteDriver } from './store/sqlite.js';
import { PgDriver, redactUrl } from './store/postgres.js';
import { iso, parseList, tighten } from './store/util.js';
import * as tokens from './store/tokens.js';
import * as users from './store/users.js';
import * as projects from './store/projects.js';
import * as activity from './store/activity.js';
import * as invites from './store/invites.js';
import * as vault from './store/vault.js';
import * as takes from './store/takes.js';

export { isUuid, newId, sha256, tighten, tokenHash, PROFILE_LIST_FIELDS, PROFILE_TEXT_FIELDS } from './store/util.js';

function openSqlite(dataDir) {
  const file = path.join(dataDir, 'standin.sqlite3');
  if (!fs.existsSync(file)) fs.closeSync(fs.openSync(file, 'a', 0o600));
  for (const f of [file, `${file}-wal`, `${file}-shm`]) tighten(f, 0o600);
  return { driver: new SqliteDriver(file), where: file, file };
}

// With a `databaseUrl` the store is in that PostgreSQL database (the data folder keeps the
// objects and the signing key); else in the data folder's SQLite file.
export async function openDatabase(dataDir, { now = Date.now, databaseUrl, log } = {}) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  tighten(dataDir, 0o700);
  const { driver, where, file } = databaseUrl
    ? { driver: new PgDriver(databaseUrl, { log }), where: `at ${redactUrl(databaseUrl)}` }
    : openSqlite(dataDir);
  try {
    await migrate(driver);
    // A database that cannot be written would fail every request later: refuse it now.
    await driver.exec('CREATE TABLE IF NOT EXISTS write_check (x INTEGER)');
    await driver.exec('DELETE FROM write_check');
    await driver.exec('INSERT INTO write_check VALUES (1)');
  } catch (e) {
    await driver.close().catch(() => {});
    throw new Error(`the database ${where} cannot be written: ${e.message}`);
  }
  if (file) for (const f of [`${file}-wal`, `${file}-shm`]) tighten(f, 0o600);
  return new Store(driver, now);
}

// The store: one object over the database, its methods gathered from one module per area.
// `db` is the driver, or inside `transaction` the transaction's own connection.
export class Store {
  constructor(db, now) {
    this.db = db;
    this.now = now;
    this.inTransaction = false;
    // Tokens that live only as long as this process (test control).
    this.memoryTokens = new Map();
  }

  get dialect() {
    return this.db.dialect;
  }

  // Runs `fn` with a view of the store whose every query belongs to one transaction: committed
  // when `fn` resolves, rolled back when it throws. Inside, use only the view it is given.
  transaction(fn) {
    if (this.inTransaction) return fn(this);
    return this.db.transaction((tx) => {
      const view = Object.create(this);
      view.db = tx;
      view.inTransaction = true;
      return fn(view);
    });
  }

  close() {
    return this.db.close();
  }

  nowIso() {
    return iso(this.now());
  }
}
for (const area of [tokens.TokensQueries, users.UsersQueries, projects.ProjectsQueries, activity.ActivityQueries, invites.InvitesQueries, vault.VaultQueries, takes.TakesQueries]) {
  for (const name of Object.getOwnPropertyNames(area.prototype)) {
    if (name !== 'constructor') Object.defineProperty(Store.prototype, name, Object.getOwnPropertyDescriptor(area.prototype, name));
  }
}
// The record the API answers for one take.
export function remoteTake(row) {
  return {
    id: row.id,
    track_id: row.track_id,
    wav_key: row.wav_key,
    opus_key: row.has_opus ? row.opus_object : null,
    duration_ms: row.duration_ms ?? 0,
    sample_rate: row.sample_rate,
    start_frame: row.start_frame,
    upload_status: row.upload_status,
    recorded_at: row.recorded_at,
  };
}

// A user's profile as the API answers it; photo_url is filled in by the caller.
export function profileOf(row) {
  return {
    id: row.id,
    display_name: row.display_name,
    accent_color: row.accent_color ?? null,
    full_legal_name: row.full_legal_name ?? null,
    location: row.location ?? null,
    bio: row.bio ?? null,
    primary_instrument: row.primary_instrument ?? null,
    additional_instruments: parseList(row.additional_instruments),
    roles: parseList(row.roles),
    ipn: row.ipn ?? null,
    isni: row.isni ?? null,
    ipi: row.ipi ?? null,
    created_at: row.created_at,
  };
}
