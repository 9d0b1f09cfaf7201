// The activity of a project: the store's methods for them.

export class ActivityQueries {
  addActivity(projectId, eventType, userId, payload = {}) {
    this.db.prepare(`INSERT INTO activity (project_id, event_type, user_id, payload, created_at)
      VALUES (?, ?, ?, ?, ?)`).run(projectId, eventType, userId, JSON.stringify(payload), this.nowIso());
  }

  activityOf(projectId, limit) {
    return this.db.prepare(`SELECT a.*, u.display_name AS user_name, u.accent_color AS user_accent_color
      FROM activity a LEFT JOIN users u ON u.id = a.user_id
      WHERE a.project_id = ? ORDER BY a.seq DESC LIMIT ?`).all(projectId, limit);
  }

  // When the newest activity of a project is the end of a session, removes it and answers true.
  reopenSessionActivity(projectId) {
    const last = this.db.prepare('SELECT seq, event_type FROM activity WHERE project_id = ? ORDER BY seq DESC LIMIT 1')
      .get(projectId);
    if (last?.event_type !== 'session_ended') return false;
    this.db.prepare('DELETE FROM activity WHERE seq = ?').run(last.seq);
    return true;
  }
}
