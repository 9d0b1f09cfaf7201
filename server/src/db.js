// The stand-in's SQLite database: users and their profiles, access tokens (stored as SHA-256
// hashes, never in clear), projects with their members, tracks, takes, activity, invitations and
// shared state. The takes the native half registers are the rows the vault lists.
import fs from 'node:fs';
import path from 'node:path';
import Database from 'better-sqlite3';

import { migrate } from './store/schema.js';
import { iso, parseList, tighten } from './store/util.js';
import * as tokens from './store/tokens.js';
import * as users from './store/users.js';
import * as projects from './store/projects.js';
import * as activity from './store/activity.js';
import * as invites from './store/invites.js';
import * as vault from './store/vault.js';
import * as takes from './store/takes.js';

export { isUuid, newId, sha256, tighten, tokenHash, PROFILE_LIST_FIELDS, PROFILE_TEXT_FIELDS } from './store/util.js';

export function openDatabase(dataDir, { now = Date.now } = {}) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  tighten(dataDir, 0o700);
  const file = path.join(dataDir, 'standin.sqlite3');
  if (!fs.existsSync(file)) fs.closeSync(fs.openSync(file, 'a', 0o600));
  for (const f of [file, `${file}-wal`, `${file}-shm`]) tighten(f, 0o600);
  const db = new Database(file);
  try {
    db.pragma('journal_mode = WAL');
    db.pragma('foreign_keys = ON');
    migrate(db);
    // A database that cannot be written would fail every request later: refuse it now.
    db.exec('CREATE TABLE IF NOT EXISTS write_check (x INTEGER)');
    db.exec('DELETE FROM write_check');
    db.exec('INSERT INTO write_check VALUES (1)');
  } catch (e) {
    db.close();
    throw new Error(`the database ${file} cannot be written: ${e.message}`);
  }
  for (const f of [`${file}-wal`, `${file}-shm`]) tighten(f, 0o600);
  return new Store(db, now);
}

// The store: one object over the database, its methods gathered from one module per area.
export class Store {
  constructor(db, now) {
    this.db = db;
    this.now = now;
    // Tokens that live only as long as this process (test control).
    this.memoryTokens = new Map();
    this.q = {
      ...tokens.prepare(db),
      ...users.prepare(db),
      ...takes.prepare(db),
    };
  }

  close() {
    this.db.close();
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
