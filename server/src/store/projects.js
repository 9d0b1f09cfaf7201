// Projects, their members (and removals) and tracks: the store's methods for them.
import { newId } from './util.js';

export class ProjectsQueries {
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
}
