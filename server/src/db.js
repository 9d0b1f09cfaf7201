// The stand-in's SQLite database: users and their profiles, access tokens (stored as SHA-256
// hashes, never in clear), projects with their members, tracks, takes, activity, invitations and
// shared state. The takes the native half registers are the rows the vault lists.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import Database from 'better-sqlite3';

const SCHEMA = `
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  display_name TEXT NOT NULL,
  accent_color TEXT,
  full_legal_name TEXT,
  location TEXT,
  bio TEXT,
  primary_instrument TEXT,
  additional_instruments TEXT NOT NULL DEFAULT '[]',
  roles TEXT NOT NULL DEFAULT '[]',
  ipn TEXT,
  isni TEXT,
  ipi TEXT,
  photo_key TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS projects (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  bpm REAL NOT NULL,
  time_sig TEXT NOT NULL,
  sample_rate INTEGER NOT NULL,
  description TEXT,
  genre TEXT,
  key_signature TEXT,
  allow_collaborator_flac INTEGER NOT NULL DEFAULT 0,
  shared_state TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS members (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  role TEXT NOT NULL,
  joined_at TEXT NOT NULL,
  UNIQUE (project_id, user_id)
);
CREATE TABLE IF NOT EXISTS tracks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tracks_by_project ON tracks (project_id, seq);
CREATE TABLE IF NOT EXISTS takes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  track_id TEXT NOT NULL,
  wav_key TEXT NOT NULL,
  opus_object TEXT NOT NULL,
  flac_object TEXT NOT NULL,
  has_opus INTEGER NOT NULL DEFAULT 0,
  has_flac INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER,
  sample_rate INTEGER NOT NULL,
  start_frame INTEGER,
  upload_status TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS takes_by_track ON takes (project_id, track_id, seq);
CREATE TABLE IF NOT EXISTS activity (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  user_id TEXT,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS activity_by_project ON activity (project_id, seq);
CREATE TABLE IF NOT EXISTS invites (
  code_hash TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  invited_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS removals (
  project_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  removed_at INTEGER NOT NULL,
  PRIMARY KEY (project_id, user_id)
);
CREATE TABLE IF NOT EXISTS objects (
  key TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  content_type TEXT,
  stored_at TEXT NOT NULL
);
`;

// Columns added to tables that older data folders already have.
const ADDED_COLUMNS = {
  tokens: [['user_id', 'TEXT'], ['expires_at', 'INTEGER']],
  takes: [['session_id', 'TEXT'], ['recorded_by', 'TEXT'], ['notes', "TEXT NOT NULL DEFAULT ''"],
    ['comp_pass', 'INTEGER NOT NULL DEFAULT 1']],
  tracks: [['created_by', 'TEXT']],
};

export function sha256(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}
export const tokenHash = sha256;

export function newId() {
  return crypto.randomUUID();
}

const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
export function isUuid(text) {
  return typeof text === 'string' && UUID_RE.test(text);
}

// Tightens a file or folder to its owner when it exists with wider rights.
export function tighten(p, mode) {
  try {
    const st = fs.statSync(p);
    if ((st.mode & 0o777) !== mode) fs.chmodSync(p, mode);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
}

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
    db.exec(SCHEMA);
    for (const [table, cols] of Object.entries(ADDED_COLUMNS)) {
      const have = new Set(db.prepare(`PRAGMA table_info(${table})`).all().map((c) => c.name));
      for (const [name, type] of cols) {
        if (!have.has(name)) db.exec(`ALTER TABLE ${table} ADD COLUMN ${name} ${type}`);
      }
    }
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

const iso = (ms) => new Date(ms).toISOString();
const parseList = (text) => {
  try {
    const v = JSON.parse(text ?? '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
};

export const PROFILE_TEXT_FIELDS = ['display_name', 'accent_color', 'full_legal_name', 'location',
  'bio', 'primary_instrument', 'ipn', 'isni', 'ipi'];
export const PROFILE_LIST_FIELDS = ['additional_instruments', 'roles'];

export class Store {
  constructor(db, now) {
    this.db = db;
    this.now = now;
    // Tokens that live only as long as this process (test control).
    this.memoryTokens = new Map();
    const p = (sql) => db.prepare(sql);
    this.q = {
      addToken: p(`INSERT INTO tokens (hash, label, created_at, user_id, expires_at)
        VALUES (?, ?, ?, ?, ?)`),
      findToken: p('SELECT label, user_id, expires_at FROM tokens WHERE hash = ?'),
      dropExpiredTokens: p('DELETE FROM tokens WHERE expires_at IS NOT NULL AND expires_at < ?'),
      userById: p('SELECT * FROM users WHERE id = ?'),
      userByEmail: p('SELECT * FROM users WHERE email = ?'),
      insertUser: p(`INSERT INTO users (id, email, password_hash, display_name, created_at)
        VALUES (@id, @email, @password_hash, @display_name, @created_at)`),
      setPhoto: p('UPDATE users SET photo_key = ? WHERE id = ?'),
      takeById: p('SELECT * FROM takes WHERE id = ?'),
      takesOfTrack: p('SELECT * FROM takes WHERE project_id = ? AND track_id = ? ORDER BY seq'),
      insertTake: p(`INSERT INTO takes
        (id, project_id, track_id, wav_key, opus_object, flac_object, duration_ms, sample_rate,
         start_frame, upload_status, recorded_at, session_id, recorded_by)
        VALUES (@id, @project_id, @track_id, @wav_key, @opus_object, @flac_object, @duration_ms,
                @sample_rate, @start_frame, 'pending', @recorded_at, @session_id, @recorded_by)`),
      updateRegistration: p(`UPDATE takes SET sample_rate = @sample_rate,
        duration_ms = COALESCE(@duration_ms, duration_ms),
        start_frame = COALESCE(@start_frame, start_frame) WHERE id = @id`),
      setStatus: p('UPDATE takes SET upload_status = ? WHERE id = ?'),
      setNotes: p('UPDATE takes SET notes = ? WHERE id = ?'),
      markOpus: p('UPDATE takes SET has_opus = 1 WHERE opus_object = ?'),
      markFlac: p('UPDATE takes SET has_flac = 1 WHERE flac_object = ?'),
      objectStored: p(`INSERT INTO objects (key, size, content_type, stored_at) VALUES (?, ?, ?, ?)
        ON CONFLICT (key) DO UPDATE SET size = excluded.size,
        content_type = excluded.content_type, stored_at = excluded.stored_at`),
      objectByKey: p('SELECT * FROM objects WHERE key = ?'),
    };
  }

  close() {
    this.db.close();
  }

  nowIso() {
    return iso(this.now());
  }

  // ---- tokens ----

  // Makes a new bearer token; only its hash is kept. `memory` tokens are never written to disk.
  // Returns the token text.
  mintToken({ label = 'dev', userId = null, ttlSecs = null, memory = false } = {}) {
    const token = crypto.randomBytes(32).toString('base64url');
    const expiresAt = ttlSecs === null ? null : Math.floor(this.now() / 1000) + ttlSecs;
    if (memory) {
      this.memoryTokens.set(tokenHash(token), { label, user_id: userId, expires_at: expiresAt });
    } else {
      this.q.addToken.run(tokenHash(token), label, this.nowIso(), userId, expiresAt);
    }
    return token;
  }

  // The record of a valid token ({ label, user_id }) or null when it is unknown or expired.
  tokenRecord(token) {
    if (typeof token !== 'string' || token.length === 0 || token.length > 512) return null;
    const h = tokenHash(token);
    const rec = this.memoryTokens.get(h) ?? this.q.findToken.get(h);
    if (!rec) return null;
    if (rec.expires_at !== null && rec.expires_at !== undefined &&
        rec.expires_at <= Math.floor(this.now() / 1000)) {
      return null;
    }
    return rec;
  }

  tokenValid(token) {
    return this.tokenRecord(token) !== null;
  }

  dropExpiredTokens() {
    this.q.dropExpiredTokens.run(Math.floor(this.now() / 1000));
  }

  // Removes the tokens and invitations that can no longer be used.
  purgeExpired() {
    const secs = Math.floor(this.now() / 1000);
    this.q.dropExpiredTokens.run(secs);
    this.db.prepare('DELETE FROM invites WHERE expires_at <= ?').run(secs);
    for (const [h, rec] of this.memoryTokens) {
      if (rec.expires_at !== null && rec.expires_at <= secs) this.memoryTokens.delete(h);
    }
  }

  // ---- users and profiles ----

  userById(id) {
    return this.q.userById.get(id);
  }

  userByEmail(email) {
    return this.q.userByEmail.get(email);
  }

  // Returns the new user's row, or null when the e-mail is taken.
  createUser({ email, passwordHash, displayName }) {
    const row = {
      id: newId(),
      email,
      password_hash: passwordHash,
      display_name: displayName,
      created_at: this.nowIso(),
    };
    try {
      this.q.insertUser.run(row);
    } catch (e) {
      if (e.code === 'SQLITE_CONSTRAINT_UNIQUE') return null;
      throw e;
    }
    return this.userById(row.id);
  }

  // Writes the profile fields present in `fields` (an empty text clears a field).
  updateProfile(userId, fields) {
    const sets = [];
    const values = {};
    for (const k of PROFILE_TEXT_FIELDS) {
      if (fields[k] !== undefined) {
        sets.push(`${k} = @${k}`);
        values[k] = fields[k];
      }
    }
    for (const k of PROFILE_LIST_FIELDS) {
      if (fields[k] !== undefined) {
        sets.push(`${k} = @${k}`);
        values[k] = JSON.stringify(fields[k]);
      }
    }
    if (sets.length === 0) return;
    values.id = userId;
    this.db.prepare(`UPDATE users SET ${sets.join(', ')} WHERE id = @id`).run(values);
  }

  // Sets a user's photo; answers the key of the photo it replaces, if any.
  setPhoto(userId, key) {
    const old = this.userById(userId)?.photo_key;
    this.q.setPhoto.run(key, userId);
    return old && old !== key ? old : null;
  }

  // ---- projects, members, tracks ----

  project(id) {
    return this.db.prepare('SELECT * FROM projects WHERE id = ?').get(id);
  }

  member(projectId, userId) {
    return this.db.prepare('SELECT * FROM members WHERE project_id = ? AND user_id = ?')
      .get(projectId, userId);
  }

  createProject(ownerId, { name, sample_rate, bpm, time_sig, description, genre, key_signature }) {
    const id = newId();
    const at = this.nowIso();
    this.db.transaction(() => {
      this.db.prepare(`INSERT INTO projects (id, name, owner_id, bpm, time_sig, sample_rate,
        description, genre, key_signature, created_at)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`)
        .run(id, name, ownerId, bpm, time_sig, sample_rate, description ?? null, genre ?? null,
          key_signature ?? null, at);
      this.db.prepare('INSERT INTO members (project_id, user_id, role, joined_at) VALUES (?, ?, ?, ?)')
        .run(id, ownerId, 'owner', at);
    })();
    return this.project(id);
  }

  projectsOf(userId) {
    return this.db.prepare(`SELECT p.* FROM projects p JOIN members m ON m.project_id = p.id
      WHERE m.user_id = ? ORDER BY p.seq DESC`).all(userId);
  }

  updateProject(id, fields) {
    const allowed = ['name', 'bpm', 'time_sig', 'description', 'genre', 'key_signature',
      'allow_collaborator_flac'];
    const sets = [];
    const values = { id };
    for (const k of allowed) {
      if (fields[k] !== undefined) {
        sets.push(`${k} = @${k}`);
        values[k] = typeof fields[k] === 'boolean' ? Number(fields[k]) : fields[k];
      }
    }
    if (sets.length) this.db.prepare(`UPDATE projects SET ${sets.join(', ')} WHERE id = @id`).run(values);
    return this.project(id);
  }

  setSharedState(id, state) {
    this.db.prepare('UPDATE projects SET shared_state = ? WHERE id = ?').run(JSON.stringify(state), id);
  }

  membersOf(projectId) {
    return this.db.prepare(`SELECT m.role, m.joined_at, u.* FROM members m
      JOIN users u ON u.id = m.user_id WHERE m.project_id = ? ORDER BY m.seq`).all(projectId);
  }

  // Adds a member; false when the user already is one.
  addMember(projectId, userId, role = 'collaborator') {
    const r = this.db.prepare(`INSERT OR IGNORE INTO members (project_id, user_id, role, joined_at)
      VALUES (?, ?, ?, ?)`).run(projectId, userId, role, this.nowIso());
    return r.changes > 0;
  }

  // Removes a member and remembers when, so that no invitation made before lets them back.
  removeMember(projectId, userId) {
    return this.db.transaction(() => {
      const gone = this.db.prepare('DELETE FROM members WHERE project_id = ? AND user_id = ?')
        .run(projectId, userId).changes > 0;
      if (gone) {
        this.db.prepare(`INSERT INTO removals (project_id, user_id, removed_at) VALUES (?, ?, ?)
          ON CONFLICT (project_id, user_id) DO UPDATE SET removed_at = excluded.removed_at`)
          .run(projectId, userId, this.now());
      }
      return gone;
    })();
  }

  // When the user was last removed from the project (ms since the epoch), or undefined.
  removedAt(projectId, userId) {
    return this.db.prepare('SELECT removed_at FROM removals WHERE project_id = ? AND user_id = ?')
      .get(projectId, userId)?.removed_at;
  }

  track(id) {
    return this.db.prepare('SELECT * FROM tracks WHERE id = ?').get(id);
  }

  tracksOf(projectId) {
    return this.db.prepare('SELECT * FROM tracks WHERE project_id = ? ORDER BY seq').all(projectId);
  }

  createTrack(projectId, name, createdBy = null) {
    const id = newId();
    this.db.prepare('INSERT INTO tracks (id, project_id, name, created_at, created_by) VALUES (?, ?, ?, ?, ?)')
      .run(id, projectId, name, this.nowIso(), createdBy);
    return this.track(id);
  }

  renameTrack(id, name) {
    this.db.prepare('UPDATE tracks SET name = ? WHERE id = ?').run(name, id);
    return this.track(id);
  }

  trackHasTakes(id) {
    return Boolean(this.db.prepare('SELECT 1 FROM takes WHERE track_id = ? LIMIT 1').get(id));
  }

  // Removes a track with its take records; answers the object keys that belonged to them.
  deleteTrack(id) {
    return this.db.transaction(() => {
      const takes = this.db.prepare('SELECT * FROM takes WHERE track_id = ?').all(id);
      this.db.prepare('DELETE FROM takes WHERE track_id = ?').run(id);
      this.db.prepare('DELETE FROM tracks WHERE id = ?').run(id);
      const keys = takes.flatMap((t) => [t.opus_object, t.flac_object]);
      for (const key of keys) this.dropObject(key);
      return keys;
    })();
  }

  // ---- activity ----

  addActivity(projectId, eventType, userId, payload = {}) {
    this.db.prepare(`INSERT INTO activity (project_id, event_type, user_id, payload, created_at)
      VALUES (?, ?, ?, ?, ?)`).run(projectId, eventType, userId, JSON.stringify(payload), this.nowIso());
  }

  activityOf(projectId, limit) {
    return this.db.prepare(`SELECT a.*, u.display_name AS user_name, u.accent_color AS user_accent_color
      FROM activity a LEFT JOIN users u ON u.id = a.user_id
      WHERE a.project_id = ? ORDER BY a.seq DESC LIMIT ?`).all(projectId, limit);
  }

  // ---- invitations ----

  createInvite(projectId, invitedBy, code, token, expiresAt) {
    this.db.prepare(`INSERT INTO invites (code_hash, token_hash, project_id, invited_by, created_at,
      expires_at) VALUES (?, ?, ?, ?, ?, ?)`)
      .run(sha256(code), sha256(token), projectId, invitedBy, this.nowIso(), expiresAt);
  }

  // The live invitation that a short code (any letter case) or a link token names, or undefined.
  invite(codeOrToken) {
    const row = this.db.prepare('SELECT * FROM invites WHERE code_hash = ? OR token_hash = ?')
      .get(sha256(codeOrToken.toUpperCase()), sha256(codeOrToken));
    if (!row || row.expires_at <= Math.floor(this.now() / 1000)) return undefined;
    return row;
  }

  // ---- vault ----

  vaultOf(projectId, limit = -1) {
    return this.db.prepare(`SELECT k.*, t.name AS track_name, u.display_name AS recorded_by_name,
      u.accent_color AS recorded_by_accent_color FROM takes k
      LEFT JOIN tracks t ON t.id = k.track_id LEFT JOIN users u ON u.id = k.recorded_by
      WHERE k.project_id = ? ORDER BY k.seq DESC LIMIT ?`).all(projectId, limit);
  }

  creditsOf(userId, viewerId) {
    return this.db.prepare(`SELECT p.id AS project_id, p.name AS project_name, m.role,
      (SELECT COUNT(*) FROM takes k WHERE k.project_id = p.id AND k.recorded_by = m.user_id) AS take_count,
      (SELECT COUNT(DISTINCT k.session_id) FROM takes k WHERE k.project_id = p.id
         AND k.recorded_by = m.user_id AND k.session_id IS NOT NULL) AS session_count
      FROM members m JOIN projects p ON p.id = m.project_id
      WHERE m.user_id = ? AND EXISTS (SELECT 1 FROM members v WHERE v.project_id = p.id AND v.user_id = ?)
      ORDER BY p.seq DESC`).all(userId, viewerId);
  }

  // ---- takes ----

  take(id) {
    return this.q.takeById.get(id);
  }

  takesOfTrack(projectId, trackId) {
    return this.q.takesOfTrack.all(projectId, trackId);
  }

  // Registers a take, or refreshes the registration of one already known on the same track.
  // Returns { row, created } or { conflict: true } when the id belongs to another track.
  register(projectId, trackId, fields) {
    return this.db.transaction(() => {
      const existing = this.take(fields.take_id);
      if (existing) {
        if (existing.project_id !== projectId || existing.track_id !== trackId) {
          return { conflict: true };
        }
        this.q.updateRegistration.run({
          id: fields.take_id,
          sample_rate: fields.sample_rate,
          duration_ms: fields.duration_ms ?? null,
          start_frame: fields.start_frame ?? null,
        });
        return { row: this.take(fields.take_id), created: false };
      }
      // Each id is one percent-encoded segment, so no two takes share a key.
      const base = ['projects', projectId, 'tracks', trackId, 'takes', fields.take_id]
        .map(encodeURIComponent).join('/');
      this.q.insertTake.run({
        id: fields.take_id,
        project_id: projectId,
        track_id: trackId,
        wav_key: `${base}.wav`,
        opus_object: `${base}.opus`,
        flac_object: `${base}.flac`,
        duration_ms: fields.duration_ms ?? null,
        sample_rate: fields.sample_rate,
        start_frame: fields.start_frame ?? 0,
        recorded_at: this.nowIso(),
        session_id: fields.session_id ?? null,
        recorded_by: fields.recorded_by ?? null,
      });
      return { row: this.take(fields.take_id), created: true };
    })();
  }

  setStatus(id, status) {
    return this.q.setStatus.run(status, id).changes > 0;
  }

  setNotes(id, notes) {
    return this.q.setNotes.run(notes, id).changes > 0;
  }

  // Called when an object has been stored under `key`.
  objectStored(key, size, contentType) {
    this.db.transaction(() => {
      this.q.objectStored.run(key, size, contentType ?? null, this.nowIso());
      this.q.markOpus.run(key);
      this.q.markFlac.run(key);
    })();
  }

  object(key) {
    return this.q.objectByKey.get(key);
  }

  dropObject(key) {
    this.db.prepare('DELETE FROM objects WHERE key = ?').run(key);
  }

  // The take whose proxy or master is stored under `key`, or undefined.
  takeOfObject(key) {
    return this.db.prepare('SELECT * FROM takes WHERE opus_object = ? OR flac_object = ?').get(key, key);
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
