// Takes and the objects stored for them: the store's methods for them.

// The prepared statements of this area, made once per database.
export function prepare(db) {
  const p = (sql) => db.prepare(sql);
  return {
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

export class TakesQueries {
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
