// Invitations, stored as hashes of their code and token: the store's methods for them.
import { sha256 } from './util.js';

export class InvitesQueries {
  async createInvite(projectId, invitedBy, code, token, expiresAt) {
    await this.db.run(`INSERT INTO invites (code_hash, token_hash, project_id, invited_by, created_at,
      expires_at) VALUES (?, ?, ?, ?, ?, ?)`,
    [sha256(code), sha256(token), projectId, invitedBy, this.nowIso(), expiresAt]);
  }

  // The live invitation that a short code (any letter case) or a link token names, or undefined.
  async invite(codeOrToken) {
    const row = await this.db.get('SELECT * FROM invites WHERE code_hash = ? OR token_hash = ?',
      [sha256(codeOrToken.toUpperCase()), sha256(codeOrToken)]);
    if (!row || row.expires_at <= Math.floor(this.now() / 1000)) return undefined;
    return row;
  }
}
