// Takes and the objects stored for them: the store's methods for them.

export class TakesQueries {
  take(id) {
    return this.db.get('SELECT * FROM takes WHERE id = ?', [id]);
  }

  takesOfTrack(projectId, trackId) {
    return this.db.all('SELECT * FROM takes WHERE project_id = ? AND track_id = ? ORDER BY seq',
      [projectId, trackId]);
  }

  // Registers a take, or refreshes the registration of one already known on the same track.
  // Returns { row, created }; { conflict: true } when the id belongs to another track, or
  // { notRecorder: true } when the take is another member's.
  register(projectId, trackId, fields) {
    return this.transaction(async (s) => {
      const existing = await s.take(fields.take_id);
      if (existing) {
        if (existing.project_id !== projectId || existing.track_id !== trackId) {
          return { conflict: true };
        }
        if (existing.recorded_by && existing.recorded_by !== fields.recorded_by) return { notRecorder: true };
        await s.db.run(`UPDATE takes SET sample_rate = ?,
          duration_ms = COALESCE(?, duration_ms),
          start_frame = COALESCE(?, start_frame) WHERE id = ?`,
        [fields.sample_rate, fields.duration_ms ?? null, fields.start_frame ?? null, fields.take_id]);
        return { row: await s.take(fields.take_id), created: false };
      }
      // Each id is one percent-encoded segment, so no two takes share a key.
      const base = ['projects', projectId, 'tracks', trackId, 'takes', fields.take_id]
        .map(encodeURIComponent).join('/');
      await s.db.run(`INSERT INTO takes
        (id, project_id, track_id, wav_key, opus_object, flac_object, duration_ms, sample_rate,
         start_frame, upload_status, recorded_at, session_id, recorded_by)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?)`,
      [fields.take_id, projectId, trackId, `${base}.wav`, `${base}.opus`, `${base}.flac`,
        fields.duration_ms ?? null, fields.sample_rate, fields.start_frame ?? 0, s.nowIso(),
        fields.session_id ?? null, fields.recorded_by ?? null]);
      return { row: await s.take(fields.take_id), created: true };
    });
  }

  // Sets the status of a take whose status is now one of `from` (any when not given); answers
  // whether it did.
  async setStatus(id, status, from = null) {
    if (!from) return (await this.db.run('UPDATE takes SET upload_status = ? WHERE id = ?', [status, id])).changes > 0;
    const marks = from.map(() => '?').join(', ');
    return (await this.db.run(`UPDATE takes SET upload_status = ? WHERE id = ? AND upload_status IN (${marks})`,
      [status, id, ...from])).changes > 0;
  }

  async setNotes(id, notes) {
    return (await this.db.run('UPDATE takes SET notes = ? WHERE id = ?', [notes, id])).changes > 0;
  }

  // Called when an object has been stored under `key` (`etag`: what a bucket answered for it).
  objectStored(key, size, contentType, etag = null) {
    return this.transaction(async (s) => {
      await s.db.run(`INSERT INTO objects (key, size, content_type, stored_at, etag) VALUES (?, ?, ?, ?, ?)
        ON CONFLICT (key) DO UPDATE SET size = excluded.size,
        content_type = excluded.content_type, stored_at = excluded.stored_at, etag = excluded.etag`,
      [key, size, contentType ?? null, s.nowIso(), etag]);
      await s.db.run('UPDATE takes SET has_opus = 1 WHERE opus_object = ?', [key]);
      await s.db.run('UPDATE takes SET has_flac = 1 WHERE flac_object = ?', [key]);
    });
  }

  object(key) {
    return this.db.get('SELECT * FROM objects WHERE key = ?', [key]);
  }

  async dropObject(key) {
    await this.db.run('DELETE FROM objects WHERE key = ?', [key]);
  }

  // An object that does not count (refused, or deleted): its record goes and its take has it no
  // more.
  forgetObject(key) {
    return this.transaction(async (s) => {
      await s.db.run('DELETE FROM objects WHERE key = ?', [key]);
      await s.db.run('UPDATE takes SET has_opus = 0 WHERE opus_object = ?', [key]);
      await s.db.run('UPDATE takes SET has_flac = 0 WHERE flac_object = ?', [key]);
    });
  }

  // Keys to delete again when no URL handed out now, valid for `urlTtlSecs`, can write them any
  // more: a minute after the last of them expires.
  async schedulePurge(keys, urlTtlSecs) {
    const after = Math.floor(this.now() / 1000) + urlTtlSecs + 60;
    for (const key of keys) {
      await this.db.run(`INSERT INTO object_purges (key, purge_after) VALUES (?, ?)
        ON CONFLICT (key) DO UPDATE SET purge_after = excluded.purge_after`, [key, after]);
    }
  }

  duePurges(now, limit = 500) {
    return this.db.all('SELECT key FROM object_purges WHERE purge_after <= ? ORDER BY purge_after LIMIT ?', [now, limit]);
  }

  async purged(key) {
    await this.db.run('DELETE FROM object_purges WHERE key = ?', [key]);
  }

  // The take whose proxy or master is stored under `key`, or undefined.
  takeOfObject(key) {
    return this.db.get('SELECT * FROM takes WHERE opus_object = ? OR flac_object = ?', [key, key]);
  }
}
