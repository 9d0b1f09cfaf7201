// The activity of a project: the store's methods for them.

export class ActivityQueries {
  async addActivity(projectId, eventType, userId, payload = {}) {
    await this.db.run(`INSERT INTO activity (project_id, event_type, user_id, payload, created_at)
      VALUES (?, ?, ?, ?, ?)`, [projectId, eventType, userId, JSON.stringify(payload), this.nowIso()]);
  }

  activityOf(projectId, limit) {
    return this.db.all(`SELECT a.*, u.display_name AS user_name, u.accent_color AS user_accent_color
      FROM activity a LEFT JOIN users u ON u.id = a.user_id
      WHERE a.project_id = ? ORDER BY a.seq DESC LIMIT ?`, [projectId, limit]);
  }

  // A session starts: when the newest activity of the project is the end of the previous one,
  // that end is taken back (the session continues it), else a start is added.
  startSessionActivity(projectId, userId, payload) {
    return this.transaction(async (s) => {
      const last = await s.db.get('SELECT seq, event_type FROM activity WHERE project_id = ? ORDER BY seq DESC LIMIT 1',
        [projectId]);
      if (last?.event_type === 'session_ended') {
        await s.db.run('DELETE FROM activity WHERE seq = ?', [last.seq]);
        return false;
      }
      await s.addActivity(projectId, 'session_started', userId, payload);
      return true;
    });
  }
}
