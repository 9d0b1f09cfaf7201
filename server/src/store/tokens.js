// Access tokens, stored as hashes: the store's methods for them.
import crypto from 'node:crypto';

import { tokenHash } from './util.js';

export class TokensQueries {
  // Makes a new bearer token; only its hash is kept. `memory` tokens are never written to disk.
  // Returns the token text.
  async mintToken({ label = 'dev', userId = null, ttlSecs = null, memory = false } = {}) {
    const token = crypto.randomBytes(32).toString('base64url');
    const expiresAt = ttlSecs === null ? null : Math.floor(this.now() / 1000) + ttlSecs;
    if (memory) {
      this.memoryTokens.set(tokenHash(token), { label, user_id: userId, expires_at: expiresAt });
    } else {
      await this.db.run(`INSERT INTO tokens (hash, label, created_at, user_id, expires_at)
        VALUES (?, ?, ?, ?, ?)`, [tokenHash(token), label, this.nowIso(), userId, expiresAt]);
    }
    return token;
  }

  // The record of a valid token ({ label, user_id }) or null when it is unknown or expired.
  async tokenRecord(token) {
    if (typeof token !== 'string' || token.length === 0 || token.length > 512) return null;
    const h = tokenHash(token);
    const rec = this.memoryTokens.get(h) ??
      await this.db.get('SELECT label, user_id, expires_at FROM tokens WHERE hash = ?', [h]);
    if (!rec) return null;
    if (rec.expires_at !== null && rec.expires_at !== undefined &&
        rec.expires_at <= Math.floor(this.now() / 1000)) {
      return null;
    }
    return rec;
  }

  async tokenValid(token) {
    return (await this.tokenRecord(token)) !== null;
  }

  // A device token for the user: random, only its hash kept, valid `ttlSecs`; a user keeps their
  // `keep` newest (their devices), older ones go. Answers the token text.
  async mintDeviceToken(userId, ttlSecs, keep) {
    const token = crypto.randomBytes(32).toString('base64url');
    const ms = this.now();
    const hash = tokenHash(token);
    await this.transaction(async (s) => {
      // Made after every other of the user's (in milliseconds, one past the last when several
      // fall in one), so the newest are the ones kept.
      const last = (await s.db.get('SELECT MAX(created_at) AS m FROM device_tokens WHERE user_id = ?', [userId]))?.m;
      const made = Math.max(ms, last === null || last === undefined ? 0 : Number(last) + 1);
      await s.db.run('INSERT INTO device_tokens (hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)',
        [hash, userId, made, Math.floor(ms / 1000) + ttlSecs]);
      const old = await s.db.all('SELECT hash FROM device_tokens WHERE user_id = ? ORDER BY created_at DESC LIMIT 100 OFFSET ?',
        [userId, keep]);
      for (const o of old) await s.db.run('DELETE FROM device_tokens WHERE hash = ?', [o.hash]);
    });
    return token;
  }

  // The device token's { hash, user_id, email } while it is valid, else null.
  async deviceToken(token) {
    if (typeof token !== 'string' || token.length === 0 || token.length > 512) return null;
    return (await this.db.get(`SELECT d.hash, d.user_id, u.email FROM device_tokens d JOIN users u ON u.id = d.user_id
      WHERE d.hash = ? AND d.expires_at > ?`, [tokenHash(token), Math.floor(this.now() / 1000)])) ?? null;
  }

  // A wrong password sent with the device token: at the `limit`-th since the last right one the
  // token is no longer good (a stolen one gets no more guesses past the throttle than that).
  async deviceTokenFailed(hash, limit) {
    await this.transaction(async (s) => {
      await s.db.run('UPDATE device_tokens SET failures = failures + 1 WHERE hash = ?', [hash]);
      await s.db.run('DELETE FROM device_tokens WHERE hash = ? AND failures >= ?', [hash, limit]);
    });
  }

  async deviceTokenSucceeded(hash) {
    await this.db.run('UPDATE device_tokens SET failures = 0 WHERE hash = ?', [hash]);
  }

  // Removes the tokens and invitations that can no longer be used.
  async purgeExpired() {
    const secs = Math.floor(this.now() / 1000);
    await this.db.run('DELETE FROM tokens WHERE expires_at IS NOT NULL AND expires_at < ?', [secs]);
    await this.db.run('DELETE FROM device_tokens WHERE expires_at <= ?', [secs]);
    await this.db.run('DELETE FROM invites WHERE expires_at <= ?', [secs]);
    for (const [h, rec] of this.memoryTokens) {
      if (rec.expires_at !== null && rec.expires_at <= secs) this.memoryTokens.delete(h);
    }
  }
}
