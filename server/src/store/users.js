// Users and their profiles: the store's methods for them.
import { newId, PROFILE_TEXT_FIELDS, PROFILE_LIST_FIELDS } from './util.js';

export class UsersQueries {
  userById(id) {
    return this.db.get('SELECT * FROM users WHERE id = ?', [id]);
  }

  userByEmail(email) {
    return this.db.get('SELECT * FROM users WHERE email = ?', [email]);
  }

  // Returns the new user's row, or null when the e-mail is taken.
  async createUser({ email, passwordHash, displayName }) {
    const id = newId();
    try {
      await this.db.run(`INSERT INTO users (id, email, password_hash, display_name, created_at)
        VALUES (?, ?, ?, ?, ?)`, [id, email, passwordHash, displayName, this.nowIso()]);
    } catch (e) {
      if (this.db.isUniqueViolation(e)) return null;
      throw e;
    }
    return this.userById(id);
  }

  // Writes the profile fields present in `fields` (an empty text clears a field).
  async updateProfile(userId, fields) {
    const sets = [];
    const values = [];
    // Column names come from the fixed lists, never from the request.
    for (const k of PROFILE_TEXT_FIELDS) {
      if (fields[k] !== undefined) {
        sets.push(`${k} = ?`);
        values.push(fields[k]);
      }
    }
    for (const k of PROFILE_LIST_FIELDS) {
      if (fields[k] !== undefined) {
        sets.push(`${k} = ?`);
        values.push(JSON.stringify(fields[k]));
      }
    }
    if (sets.length === 0) return;
    await this.db.run(`UPDATE users SET ${sets.join(', ')} WHERE id = ?`, [...values, userId]);
  }

  // Sets a user's photo; answers the key of the photo it replaces, if any.
  setPhoto(userId, key) {
    return this.transaction(async (s) => {
      const old = (await s.userById(userId))?.photo_key;
      await s.db.run('UPDATE users SET photo_key = ? WHERE id = ?', [key, userId]);
      return old && old !== key ? old : null;
    });
  }

  // Makes the checked copy of the photo upload `uploadKey` the user's photo (`shown`: { key, size,
  // contentType }, or null when the upload was refused), if that upload is still the one expected:
  // reads of the profile at once each adopt the same upload, and only the first to get here does,
  // so a late one can neither undo a newer photo nor forget a newer upload. Answers the user's
  // photo key after it, and the key of the photo this call replaced, if any.
  adoptPhoto(userId, uploadKey, shown) {
    return this.transaction(async (s) => {
      const row = await s.userById(userId);
      if (!row || row.photo_upload_key !== uploadKey) return { photoKey: row?.photo_key ?? null, replaced: null };
      if (!shown) {
        await s.db.run('UPDATE users SET photo_upload_key = NULL WHERE id = ?', [userId]);
        return { photoKey: row.photo_key, replaced: null };
      }
      await s.objectStored(shown.key, shown.size, shown.contentType);
      await s.db.run('UPDATE users SET photo_key = ?, photo_upload_key = NULL WHERE id = ?', [shown.key, userId]);
      const old = row.photo_key;
      return { photoKey: shown.key, replaced: old && old !== shown.key ? old : null };
    });
  }

  // Remembers (or, with null, forgets) the key of a photo upload the server will not see arrive.
  setPhotoUpload(userId, key) {
    return this.db.run('UPDATE users SET photo_upload_key = ? WHERE id = ?', [key, userId]);
  }
}
