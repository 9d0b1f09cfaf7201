// The database's tables, and the columns added since the first data folders, which opening a
// database brings up to date.
export const SCHEMA = `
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
export const ADDED_COLUMNS = {
  tokens: [['user_id', 'TEXT'], ['expires_at', 'INTEGER']],
  takes: [['session_id', 'TEXT'], ['recorded_by', 'TEXT'], ['notes', "TEXT NOT NULL DEFAULT ''"],
    ['comp_pass', 'INTEGER NOT NULL DEFAULT 1']],
  tracks: [['created_by', 'TEXT']],
};


export function migrate(db) {
  db.exec(SCHEMA);
  for (const [table, cols] of Object.entries(ADDED_COLUMNS)) {
    const have = new Set(db.prepare(`PRAGMA table_info(${table})`).all().map((c) => c.name));
    for (const [name, type] of cols) {
      if (!have.has(name)) db.exec(`ALTER TABLE ${table} ADD COLUMN ${name} ${type}`);
    }
  }
}
