// Settings of the stand-in server that other parts of the project rely on. The app's built-in
// default server address (get_api_url) is http://127.0.0.1:DEFAULT_PORT, so the port lives here
// and nowhere else in server/.
export const DEFAULT_HOST = '127.0.0.1';
export const DEFAULT_PORT = 8787;

// How long a presigned storage URL stays valid, in seconds.
export const PRESIGN_TTL_SECS = 3600;

// Largest JSON request body the API accepts.
export const MAX_JSON_BODY = 1024 * 1024;

// How many bytes of each request body the test-control log keeps.
export const LOG_BODY_PREVIEW = 64 * 1024;

// Data folder when none is given: SORVANE_SERVER_DATA, else ./data beside the sources.
export function defaultDataDir() {
  if (process.env.SORVANE_SERVER_DATA) return process.env.SORVANE_SERVER_DATA;
  return new URL('../data', import.meta.url).pathname;
}
