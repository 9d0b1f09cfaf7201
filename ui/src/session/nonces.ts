// Own nonces: each change this page sends carries one, and the server's echo of it is recognised
// and dropped once. A nonce lives 30 s, long enough for the echo.
const NONCE_LIFETIME_MS = 30_000;

const ownNonces = new Set<string>();
const nonceTimers = new Map<string, ReturnType<typeof setTimeout>>();
// counts up for the page's whole life
let nonceCounter = 0;

export function makeNonce(): string {
  nonceCounter += 1;
  const nonce = `${Date.now()}-${nonceCounter}`;
  ownNonces.add(nonce);
  nonceTimers.set(
    nonce,
    setTimeout(() => forgetNonce(nonce), NONCE_LIFETIME_MS),
  );
  return nonce;
}

export function forgetNonce(nonce: string): void {
  ownNonces.delete(nonce);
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
}
