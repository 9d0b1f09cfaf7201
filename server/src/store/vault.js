// The vault: takes with their track and recorder, and credits: the store's methods for them.

export class VaultQueries {
  // The project's takes, newest first; all of them unless a limit is given.
  vaultOf(projectId, limit) {
    const sql = `SELECT k.*, t.name AS track_name, u.display_name AS recorded_by_name,
      u.accent_color AS recorded_by_accent_color FROM takes k
      LEFT JOIN tracks t ON t.id = k.track_id LEFT JOIN users u ON u.id = k.recorded_by
      WHERE k.project_id = ? ORDER BY k.seq DESC`;
    return limit === undefined ? this.db.all(sql, [projectId]) : this.db.all(`${sql} LIMIT ?`, [projectId, limit]);
  }

  creditsOf(userId, viewerId) {
    return this.db.all(`SELECT p.id AS project_id, p.name AS project_name, m.role,
      CAST((SELECT COUNT(*) FROM takes k WHERE k.project_id = p.id AND k.recorded_by = m.user_id) AS INTEGER) AS take_count,
      CAST((SELECT COUNT(DISTINCT k.session_id) FROM takes k WHERE k.project_id = p.id
         AND k.recorded_by = m.user_id AND k.session_id IS NOT NULL) AS INTEGER) AS session_count
      FROM members m JOIN projects p ON p.id = m.project_id
      WHERE m.user_id = ? AND EXISTS (SELECT 1 FROM members v WHERE v.project_id = p.id AND v.user_id = ?)
      ORDER BY p.seq DESC`, [userId, viewerId]);
  }
}
