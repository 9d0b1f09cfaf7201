// Projects, their members (and removals) and tracks: the store's methods for them.
import { newId } from './util.js';

export class ProjectsQueries {
  project(id) {
    return this.db.get('SELECT * FROM projects WHERE id = ?', [id]);
  }

  member(projectId, userId) {
    return this.db.get('SELECT * FROM members WHERE project_id = ? AND user_id = ?', [projectId, userId]);
  }

  async createProject(ownerId, { name, sample_rate, bpm, time_sig, description, genre, key_signature }) {
    const id = newId();
    const at = this.nowIso();
    return this.transaction(async (s) => {
      await s.db.run(`INSERT INTO projects (id, name, owner_id, bpm, time_sig, sample_rate,
        description, genre, key_signature, created_at)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      [id, name, ownerId, bpm, time_sig, sample_rate, description ?? null, genre ?? null,
        key_signature ?? null, at]);
      await s.db.run('INSERT INTO members (project_id, user_id, role, joined_at) VALUES (?, ?, ?, ?)',
        [id, ownerId, 'owner', at]);
      return s.project(id);
    });
  }

  projectsOf(userId) {
    return this.db.all(`SELECT p.* FROM projects p JOIN members m ON m.project_id = p.id
      WHERE m.user_id = ? ORDER BY p.seq DESC`, [userId]);
  }

  async updateProject(id, fields) {
    const allowed = ['name', 'bpm', 'time_sig', 'description', 'genre', 'key_signature',
      'allow_collaborator_flac'];
    const sets = [];
    const values = [];
    // Column names come from the fixed list, never from the request.
    for (const k of allowed) {
      if (fields[k] !== undefined) {
        sets.push(`${k} = ?`);
        values.push(typeof fields[k] === 'boolean' ? Number(fields[k]) : fields[k]);
      }
    }
    if (sets.length) await this.db.run(`UPDATE projects SET ${sets.join(', ')} WHERE id = ?`, [...values, id]);
    return this.project(id);
  }

  async setSharedState(id, state) {
    await this.db.run('UPDATE projects SET shared_state = ? WHERE id = ?', [JSON.stringify(state), id]);
  }

  membersOf(projectId) {
    return this.db.all(`SELECT m.role, m.joined_at, u.* FROM members m
      JOIN users u ON u.id = m.user_id WHERE m.project_id = ? ORDER BY m.seq`, [projectId]);
  }

  // Adds a member; false when the user already is one.
  async addMember(projectId, userId, role = 'collaborator') {
    const r = await this.db.run(`INSERT INTO members (project_id, user_id, role, joined_at)
      VALUES (?, ?, ?, ?) ON CONFLICT (project_id, user_id) DO NOTHING`, [projectId, userId, role, this.nowIso()]);
    return r.changes > 0;
  }

  // Removes a member and remembers when, so that no invitation made before lets them back.
  // With `activity`, the removal is written to the project's activity in the same transaction.
  removeMember(projectId, userId, activity) {
    return this.transaction(async (s) => {
      const gone = (await s.db.run('DELETE FROM members WHERE project_id = ? AND user_id = ?',
        [projectId, userId])).changes > 0;
      if (gone) {
        await s.db.run(`INSERT INTO removals (project_id, user_id, removed_at) VALUES (?, ?, ?)
          ON CONFLICT (project_id, user_id) DO UPDATE SET removed_at = excluded.removed_at`,
        [projectId, userId, s.now()]);
        if (activity) await s.addActivity(projectId, 'member_removed', userId, activity);
      }
      return gone;
    });
  }

  // When the user was last removed from the project (ms since the epoch), or undefined.
  async removedAt(projectId, userId) {
    return (await this.db.get('SELECT removed_at FROM removals WHERE project_id = ? AND user_id = ?',
      [projectId, userId]))?.removed_at;
  }

  track(id) {
    return this.db.get('SELECT * FROM tracks WHERE id = ?', [id]);
  }

  tracksOf(projectId) {
    return this.db.all('SELECT * FROM tracks WHERE project_id = ? ORDER BY seq', [projectId]);
  }

  async createTrack(projectId, name, createdBy = null) {
    const id = newId();
    await this.db.run('INSERT INTO tracks (id, project_id, name, created_at, created_by) VALUES (?, ?, ?, ?, ?)',
      [id, projectId, name, this.nowIso(), createdBy]);
    return this.track(id);
  }

  async renameTrack(id, name) {
    await this.db.run('UPDATE tracks SET name = ? WHERE id = ?', [name, id]);
    return this.track(id);
  }

  async trackHasTakes(id) {
    return Boolean(await this.db.get('SELECT 1 AS one FROM takes WHERE track_id = ? LIMIT 1', [id]));
  }

  // Removes a track with its take records; answers the object keys that belonged to them.
  deleteTrack(id) {
    return this.transaction(async (s) => {
      const takes = await s.db.all('SELECT opus_object, flac_object FROM takes WHERE track_id = ?', [id]);
      await s.db.run('DELETE FROM takes WHERE track_id = ?', [id]);
      await s.db.run('DELETE FROM tracks WHERE id = ?', [id]);
      const keys = takes.flatMap((t) => [t.opus_object, t.flac_object]);
      for (const key of keys) await s.dropObject(key);
      return keys;
    });
  }
}
