// Own nonces: each change this page sends carries one, and the server's echo of it is recognised
// and dropped once. A nonce lives 30 s, long enough for the echo.
const NONCE_LIFETIME_MS = 30_000;

const ownNonces = new Set<string>();
// What each change in flight changes (a mix key "mute:<track>", a setting's type), until its echo.
const nonceKeys = new Map<string, string>();
const nonceTimers = new Map<string, ReturnType<typeof setTimeout>>();
// counts up for the page's whole life
let nonceCounter = 0;

export function makeNonce(key?: string): string {
  nonceCounter += 1;
  const nonce = `${Date.now()}-${nonceCounter}`;
  ownNonces.add(nonce);
  if (key) nonceKeys.set(nonce, key);
  nonceTimers.set(
    nonce,
    setTimeout(() => forgetNonce(nonce), NONCE_LIFETIME_MS),
  );
  return nonce;
}

export function forgetNonce(nonce: string): void {
  ownNonces.delete(nonce);
  nonceKeys.delete(nonce);
  const t = nonceTimers.get(nonce);
  if (t) clearTimeout(t);
  nonceTimers.delete(nonce);
}

// An own nonce is consumed: the first copy is dropped, a second copy is treated as anyone's.
export function isOwnEcho(nonce: unknown): boolean {
  if (typeof nonce !== "string" || !ownNonces.has(nonce)) return false;
  forgetNonce(nonce);
  return true;
}

export function forgetNonces(): void {
  for (const t of nonceTimers.values()) clearTimeout(t);
  nonceTimers.clear();
  ownNonces.clear();
  nonceKeys.clear();
}

// Whether a change of this page's to `key` is on its way to the server and back: the server's
// state may not hold it yet.
export function keyInFlight(key: string): boolean {
  for (const k of nonceKeys.values()) if (k === key) return true;
  return false;
}

// The nonce is the page's own and still waits for its echo.
export const isOwnNonce = (nonce: unknown): boolean => typeof nonce === "string" && ownNonces.has(nonce);
