// Users and their profiles: the store's methods for them.
import { newId, PROFILE_TEXT_FIELDS, PROFILE_LIST_FIELDS } from './util.js';

// The prepared statements of this area, made once per database.
export function prepare(db) {
  const p = (sql) => db.prepare(sql);
  return {
    userById: p('SELECT * FROM users WHERE id = ?'),
    userByEmail: p('SELECT * FROM users WHERE email = ?'),
    insertUser: p(`INSERT INTO users (id, email, password_hash, display_name, created_at)
        VALUES (@id, @email, @password_hash, @display_name, @created_at)`),
    setPhoto: p('UPDATE users SET photo_key = ? WHERE id = ?'),
  };
}

export class UsersQueries {
  userById(id) {
    return this.q.userById.get(id);
  }

  userByEmail(email) {
    return this.q.userByEmail.get(email);
  }

  // Returns the new user's row, or null when the e-mail is taken.
  createUser({ email, passwordHash, displayName }) {
    const row = {
      id: newId(),
      email,
      password_hash: passwordHash,
      display_name: displayName,
      created_at: this.nowIso(),
    };
    try {
      this.q.insertUser.run(row);
    } catch (e) {
      if (e.code === 'SQLITE_CONSTRAINT_UNIQUE') return null;
      throw e;
    }
    return this.userById(row.id);
  }

  // Writes the profile fields present in `fields` (an empty text clears a field).
  updateProfile(userId, fields) {
    const sets = [];
    const values = {};
    for (const k of PROFILE_TEXT_FIELDS) {
      if (fields[k] !== undefined) {
        sets.push(`${k} = @${k}`);
        values[k] = fields[k];
      }
    }
    for (const k of PROFILE_LIST_FIELDS) {
      if (fields[k] !== undefined) {
        sets.push(`${k} = @${k}`);
        values[k] = JSON.stringify(fields[k]);
      }
    }
    if (sets.length === 0) return;
    values.id = userId;
    this.db.prepare(`UPDATE users SET ${sets.join(', ')} WHERE id = @id`).run(values);
  }

  // Sets a user's photo; answers the key of the photo it replaces, if any.
  setPhoto(userId, key) {
    const old = this.userById(userId)?.photo_key;
    this.q.setPhoto.run(key, userId);
    return old && old !== key ? old : null;
  }
}
