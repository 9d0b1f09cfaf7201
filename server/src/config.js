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

// Largest JSON request body the API accepts.
export const MAX_JSON_BODY = 1024 * 1024;

// Largest object a presigned PUT may store: take audio, and profile photos.
export const MAX_OBJECT_BYTES = 2 * 1024 * 1024 * 1024;
export const MAX_PHOTO_BYTES = 10 * 1024 * 1024;

// How many bytes of each request body the test-control log keeps.
export const LOG_BODY_PREVIEW = 64 * 1024;

// Lifetime of an access token from the sign-in service, and of one minted on the command line.
export const TOKEN_TTL_SECS = 7 * 24 * 3600;
export const MINTED_TOKEN_TTL_SECS = 30 * 24 * 3600;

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
