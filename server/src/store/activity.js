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
}
