// The stand-in's SQLite database: bearer tokens (stored as SHA-256 hashes, never in clear) and
// take records.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import Database from 'better-sqlite3';

const SCHEMA = `
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  created_at TEXT NOT NULL
);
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
`;

export function tokenHash(token) {
  return crypto.createHash('sha256').update(token, 'utf8').digest('hex');
}

export function openDatabase(dataDir) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const db = new Database(path.join(dataDir, 'standin.sqlite3'));
  db.pragma('journal_mode = WAL');
  db.exec(SCHEMA);
  return new Store(db);
}

export class Store {
  constructor(db) {
    this.db = db;
    this.q = {
      addToken: db.prepare('INSERT INTO tokens (hash, label, created_at) VALUES (?, ?, ?)'),
      findToken: db.prepare('SELECT label FROM tokens WHERE hash = ?'),
      takeById: db.prepare('SELECT * FROM takes WHERE id = ?'),
      takesOfTrack: db.prepare(
        'SELECT * FROM takes WHERE project_id = ? AND track_id = ? ORDER BY seq'),
      insertTake: db.prepare(`INSERT INTO takes
        (id, project_id, track_id, wav_key, opus_object, flac_object, duration_ms, sample_rate,
         start_frame, upload_status, recorded_at)
        VALUES (@id, @project_id, @track_id, @wav_key, @opus_object, @flac_object, @duration_ms,
                @sample_rate, @start_frame, 'pending', @recorded_at)`),
      updateRegistration: db.prepare(`UPDATE takes SET sample_rate = @sample_rate,
        duration_ms = COALESCE(@duration_ms, duration_ms),
        start_frame = COALESCE(@start_frame, start_frame) WHERE id = @id`),
      setStatus: db.prepare('UPDATE takes SET upload_status = ? WHERE id = ?'),
      markOpus: db.prepare('UPDATE takes SET has_opus = 1 WHERE opus_object = ?'),
      markFlac: db.prepare('UPDATE takes SET has_flac = 1 WHERE flac_object = ?'),
    };
  }

  close() {
    this.db.close();
  }

  // Makes a new bearer token; only its hash is stored. Returns the token text.
  mintToken(label = 'dev') {
    const token = crypto.randomBytes(32).toString('base64url');
    this.q.addToken.run(tokenHash(token), label, new Date().toISOString());
    return token;
  }

  tokenValid(token) {
    return token.length > 0 && this.q.findToken.get(tokenHash(token)) !== undefined;
  }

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
      const base = `projects/${projectId}/tracks/${trackId}/takes/${fields.take_id}`;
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
        recorded_at: new Date().toISOString(),
      });
      return { row: this.take(fields.take_id), created: true };
    })();
  }

  setStatus(id, status) {
    return this.q.setStatus.run(status, id).changes > 0;
  }

  // Called when an object has been stored under `key`.
  objectStored(key) {
    this.q.markOpus.run(key);
    this.q.markFlac.run(key);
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
