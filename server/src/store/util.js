// What the store's modules share: hashes, ids, time stamps and list columns.
import crypto from 'node:crypto';
import fs from 'node:fs';

export function sha256(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}
export const tokenHash = sha256;

export function newId() {
  return crypto.randomUUID();
}

const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
export function isUuid(text) {
  return typeof text === 'string' && UUID_RE.test(text);
}

// Tightens a file or folder to its owner when it exists with wider rights.
export function tighten(p, mode) {
  try {
    const st = fs.statSync(p);
    if ((st.mode & 0o777) !== mode) fs.chmodSync(p, mode);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
}

export const iso = (ms) => new Date(ms).toISOString();
export const parseList = (text) => {
  try {
    const v = JSON.parse(text ?? '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
};

export const PROFILE_TEXT_FIELDS = ['display_name', 'accent_color', 'full_legal_name', 'location',
  'bio', 'primary_instrument', 'ipn', 'isni', 'ipi'];
export const PROFILE_LIST_FIELDS = ['additional_instruments', 'roles'];

