// Password hashes: scrypt with a random salt per password, compared in constant time.
import crypto from 'node:crypto';
import { promisify } from 'node:util';

import { PASSWORD_HASHING_SLOTS, PASSWORD_QUEUE } from './config.js';
import { HttpError } from './errors.js';

const scryptRaw = promisify(crypto.scrypt);

// Hashing runs on libuv's pool, which file I/O needs too: at most PASSWORD_HASHING_SLOTS hashes
// run at once, the next ones wait in turn, and past PASSWORD_QUEUE waiting the request is turned
// away rather than queued without end.
let active = 0;
const waiting = [];
async function scrypt(...args) {
  if (active >= PASSWORD_HASHING_SLOTS) {
    if (waiting.length >= PASSWORD_QUEUE) throw new HttpError(503, 'Too many sign-ins at once; try again in a moment');
    await new Promise((resolve) => waiting.push(resolve)); // the slot is handed over as it is
  } else {
    active += 1;
  }
  try {
    return await scryptRaw(...args);
  } finally {
    const next = waiting.shift();
    if (next) next();
    else active -= 1;
  }
}
const N = 16384;
const R = 8;
const P = 1;
const KEY_LEN = 64;

export async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const key = await scrypt(password, salt, KEY_LEN, { N, r: R, p: P });
  return `scrypt$${N}$${R}$${P}$${salt.toString('base64')}$${key.toString('base64')}`;
}

// A hash made from a random password: checked against when the e-mail is unknown, so that an
// unknown address takes as long as a wrong password.
let dummy = null;
async function dummyHash() {
  dummy ??= await hashPassword(crypto.randomBytes(16).toString('hex'));
  return dummy;
}

export async function verifyPassword(password, stored) {
  const text = stored ?? (await dummyHash());
  const parts = text.split('$');
  if (parts.length !== 6 || parts[0] !== 'scrypt') return false;
  const [n, r, p] = parts.slice(1, 4).map(Number);
  if (![n, r, p].every(Number.isSafeInteger) || n > 1 << 20 || r > 32 || p > 16) return false;
  const salt = Buffer.from(parts[4], 'base64');
  const expected = Buffer.from(parts[5], 'base64');
  if (expected.length === 0) return false;
  const key = await scrypt(password, salt, expected.length, { N: n, r, p, maxmem: 256 * n * r + 1024 * 1024 });
  return crypto.timingSafeEqual(key, expected) && stored !== null && stored !== undefined;
}
