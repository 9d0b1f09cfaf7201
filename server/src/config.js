// Settings of the stand-in server that other parts of the project rely on. The app's built-in
// default server address (get_api_url) is http://127.0.0.1:DEFAULT_PORT, so the port lives here
// and nowhere else in server/.
import path from 'node:path';
import os from 'node:os';

export const DEFAULT_HOST = '127.0.0.1';
export const DEFAULT_PORT = 8787;

// Name the health route answers with, so a script can tell this server from another program on
// the same port.
export const SERVICE_NAME = 'sorvane-standin';

// How long a presigned storage URL stays valid, in seconds.
export const PRESIGN_TTL_SECS = 3600;
// A profile photo's upload URL: the page puts the image right after asking for it.
export const PHOTO_UPLOAD_TTL_SECS = 5 * 60;

// Largest JSON request body the API accepts.
export const MAX_JSON_BODY = 1024 * 1024;

// Largest object a presigned PUT may store: take audio, and profile photos.
export const MAX_OBJECT_BYTES = 2 * 1024 * 1024 * 1024;
export const MAX_PHOTO_BYTES = 10 * 1024 * 1024;
// The image types a profile photo may have.
export const PHOTO_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];

// How many bytes of each request body the test-control log keeps.
export const LOG_BODY_PREVIEW = 64 * 1024;

// Lifetime of an access token from the sign-in service, and of one minted on the command line.
export const TOKEN_TTL_SECS = 7 * 24 * 3600;
export const MINTED_TOKEN_TTL_SECS = 30 * 24 * 3600;

// Lifetime of a device token (what the app keeps after a sign-in, to be let past the guess
// throttle of its account from any address), and how many of them one user keeps (the newest).
export const DEVICE_TOKEN_TTL_SECS = 180 * 24 * 3600;
export const DEVICE_TOKENS_KEPT = 16;

// Lifetime of an invitation.
export const INVITE_TTL_SECS = 7 * 24 * 3600;

// Data folder when none is given: SORVANE_SERVER_DATA, else ./data beside the sources.
export function defaultDataDir() {
  if (process.env.SORVANE_SERVER_DATA) return process.env.SORVANE_SERVER_DATA;
  return new URL('../data', import.meta.url).pathname;
}

// The folder scripts/run.sh gives the stand-in: the user's real data.
export function userDataDir() {
  const base = process.env.XDG_DATA_HOME || path.join(os.homedir(), '.local', 'share');
  return path.join(base, 'Sorvane', 'standin-server');
}

// Origins whose pages may call the API and open session sockets, besides any given at start:
// the shell's own page.
export const SHELL_ORIGIN = 'sorvane://localhost';

// Host names the server answers to (a page elsewhere that resolves its own name to loopback is
// refused); the host of a public URL given at start is added.
export const LOOPBACK_HOST_NAMES = ['127.0.0.1', 'localhost', '[::1]'];

// The least average rate (bytes/s) at which the native upload sends a take's file: it gives each
// presigned upload 300 s plus its size at this rate, so a long master still uploads on a slow
// uplink.
export const UPLOAD_MIN_RATE = 32 * 1024;

// Time limits of a connection. A whole request must arrive within REQUEST_TIMEOUT_MS (as long as
// the largest object takes at the native upload's least rate, plus its 300 s, so that the upload
// gives up first), its head within HEADERS_TIMEOUT_MS; a socket with no traffic for
// IDLE_TIMEOUT_MS is closed; a JSON request must be answered within JSON_HANDLER_TIMEOUT_MS, body
// included.
export const LIMITS = {
  requestTimeoutMs: (310 + Math.ceil(MAX_OBJECT_BYTES / UPLOAD_MIN_RATE)) * 1000,
  headersTimeoutMs: 10 * 1000,
  idleTimeoutMs: 30 * 1000,
  keepAliveTimeoutMs: 5000,
  jsonHandlerTimeoutMs: 15 * 1000,
  checkIntervalMs: 1000,
  // An object upload or download slower than this many bytes per window is cut.
  minTransferBytes: 64 * 1024,
  minTransferWindowMs: 10 * 1000,
  maxConnections: 400,
  // The largest take object a bucket may hold for a take (tests make it smaller).
  maxObjectBytes: MAX_OBJECT_BYTES,
  // Connections one client (an IPv4 address, an IPv6 /64) may hold at once (through a declared
  // proxy: requests under way), so that one client cannot take every connection; far more than a
  // member's app needs.
  perAddressConnections: 128,
  // Of maxConnections, those that only clients which have signed in may take: clients from many
  // addresses together cannot keep the members out.
  signedInConnections: 100,
  // Of those, what one account may hold over all the addresses it signed in from (sign-up is
  // open: one account from a few addresses must not take them all). Its clients' connections past
  // it count as those of clients that never signed in.
  perAccountConnections: 32,
};

// The smallest files of each kind of take object: an Ogg Opus file is at least its two header
// pages (OpusHead, 47 bytes; OpusTags with an empty vendor, 44 bytes); a FLAC file at least its
// marker and STREAMINFO block.
export const MIN_OPUS_BYTES = 47 + 44;
export const MIN_FLAC_BYTES = 4 + 4 + 34;

// Password hashing: at most this many hashes at once, the others wait in a queue of at most
// PASSWORD_QUEUE; libuv's pool has THREADPOOL_SIZE threads, so file I/O keeps the rest.
export const PASSWORD_HASHING_SLOTS = 2;
export const PASSWORD_QUEUE = 128;
export const THREADPOOL_SIZE = 8;

// Sign-in and sign-up attempts per minute, per address and per account; for sign-in, the
// passwords of one account checked at once before its guesses slow down (guesses.js).
export const AUTH_RATE = { perAddress: 60, perAccount: 10, windowMs: 60 * 1000 };

// A session sender may send this many frames and bytes per second, its text and its live audio
// each, with a burst of one second's worth of text (and of a stalled link's backlog of audio,
// session/sender_limits.js): live audio is 50 frames of at most 1279 bytes a second.
export const SENDER_RATE = { frames: 200, bytes: 256 * 1024 };

// How often, at most, a session socket sending live audio has its membership asked again of the
// database (a removal closes its sockets at once; this is what catches one that was missed).
export const MEMBER_RECHECK_MS = 2000;

// How often expired tokens and invitations are removed and sockets of expired tokens closed.
export const MAINTENANCE_MS = 60 * 1000;

// Lifetime of a talkback room token: the room checks it when a member joins; a removed member is
// also taken out of the room.
export const TALKBACK_TOKEN_TTL_SECS = 10 * 60;
