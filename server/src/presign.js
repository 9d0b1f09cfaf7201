// Presigned storage URLs: an HMAC-SHA256 over method, object key and expiry, with a secret that is
// generated at first start and kept in the data folder (readable by its owner only).
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

import { tighten } from './db.js';

const SECRET_FILE = 'presign.key';

export function loadOrCreateSecret(dataDir) {
  const file = path.join(dataDir, SECRET_FILE);
  // An existing key file made readable to others is closed to them before it is used.
  tighten(file, 0o600);
  try {
    const hex = fs.readFileSync(file, 'utf8').trim();
    if (/^[0-9a-f]{64}$/.test(hex)) return Buffer.from(hex, 'hex');
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  const secret = crypto.randomBytes(32);
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(file, secret.toString('hex') + '\n', { mode: 0o600 });
  tighten(file, 0o600);
  return secret;
}

// A media type as a URL may be bound to ("image/png").
const MEDIA_TYPE = /^[a-z0-9][a-z0-9!#$&^_.+-]*\/[a-z0-9][a-z0-9!#$&^_.+-]*$/i;

export class Presigner {
  constructor(secret, baseUrl, ttlSecs, now = () => Math.floor(Date.now() / 1000)) {
    this.secret = secret;
    this.baseUrl = baseUrl;
    this.ttlSecs = ttlSecs;
    this.now = now;
  }

  // A URL bound to a body (`body`: { type, size }) signs them too, after the fields of an unbound
  // one; none of the fields can hold a line break (check() refuses such a query), so no URL reads
  // as another with its fields shifted.
  signature(method, key, expires, user = '', body = null) {
    const bound = body ? `\n${body.type}\n${body.size}` : '';
    return crypto.createHmac('sha256', this.secret)
      .update(`${method}\n${key}\n${expires}\n${user}${bound}`, 'utf8')
      .digest('hex');
  }

  // A URL for `method` on `key`, made out to `user` (an id, or none), valid for `ttlSecs`: the
  // storage routes check that this user may still reach the object when the URL is used. With
  // `body` ({ type, size }) the URL is good only for a body of that type and exactly that size.
  url(method, key, user = '', ttlSecs = this.ttlSecs, body = null) {
    const expires = this.now() + ttlSecs;
    const sig = this.signature(method, key, expires, user, body);
    const who = user ? `&user=${encodeURIComponent(user)}` : '';
    const what = body ? `&type=${encodeURIComponent(body.type)}&size=${body.size}` : '';
    return `${this.baseUrl}/storage/${encodeURIComponent(key)}?expires=${expires}${who}${what}&signature=${sig}`;
  }

  // Checks the query of a storage request; returns { user, body } (the id the URL was made out
  // to, or '', and the { type, size } it is bound to, or null) when it is valid, else { why }.
  check(method, key, query) {
    const get = (k) => (typeof query.get === 'function' ? query.get(k) : query[k]);
    const expiresText = get('expires');
    const sig = get('signature');
    const user = get('user') ?? '';
    const type = get('type') ?? null;
    const sizeText = get('size') ?? null;
    if (typeof expiresText !== 'string' || typeof sig !== 'string' || typeof user !== 'string' ||
        !/^[0-9]{1,15}$/.test(expiresText) || !/^[0-9a-f]{64}$/.test(sig) || /[\r\n]/.test(user) ||
        (type === null) !== (sizeText === null) ||
        (type !== null && (typeof type !== 'string' || !MEDIA_TYPE.test(type))) ||
        (sizeText !== null && (typeof sizeText !== 'string' || !/^[0-9]{1,15}$/.test(sizeText)))) {
      return { why: 'missing or malformed signature' };
    }
    const body = type === null ? null : { type, size: Number(sizeText) };
    const expected = Buffer.from(this.signature(method, key, Number(expiresText), user, body), 'hex');
    if (!crypto.timingSafeEqual(expected, Buffer.from(sig, 'hex'))) return { why: 'signature mismatch' };
    if (Number(expiresText) < this.now()) return { why: 'url expired' };
    return { user, body };
  }
}
