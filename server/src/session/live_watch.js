// What the hub tells the members about a take's live audio as it comes, so that each page can
// tell where a silence lies:
// - the recorder hears the number of the last frame that arrived from its socket ("live_ack", at
//   most every LIVE_ACK_MS while frames come): a page that cannot see TCP's acknowledgements
//   learns from it that what it sends no longer gets through, and renews its socket;
// - while the recorder's audio has stopped coming (its page stood still, its link is down), the
//   others hear so every LIVE_QUIET_MS ("live_quiet", with how long it has been quiet), for
//   LIVE_MEMORY_MS after the last frame or until the take ends: a listener's socket that hears
//   them is alive, and a listener renews only a socket that hears nothing at all.
// Pages that know neither message ignore them.

export const LIVE_ACK_MS = 200;
export const LIVE_QUIET_MS = 250;
export const LIVE_MEMORY_MS = 30_000;

// A live-audio frame numbered `seq` arrived from `client` (relayed or not: a page that goes on
// sending for a moment after its take ended here is not left wondering).
export function acknowledge(hub, client, seq) {
  const now = Date.now();
  if (now - (client.ackAt ?? -Infinity) < LIVE_ACK_MS) return;
  client.ackAt = now;
  hub.sendTo(client, 'live_ack', { sequence: seq });
}

// Live audio of the session's take came (from a socket here, or over the bus).
export function heardAudio(hub, s) {
  s.audioAt = Date.now();
  if (s.quietTimer) return;
  s.quietTimer = setInterval(() => tellQuiet(hub, s), LIVE_QUIET_MS);
  s.quietTimer.unref?.();
}

function tellQuiet(hub, s) {
  const quiet = Date.now() - s.audioAt;
  if (hub.closed || !s.controllerId || quiet > LIVE_MEMORY_MS) return stopWatch(s);
  if (quiet < LIVE_QUIET_MS) return undefined;
  const text = JSON.stringify({ type: 'live_quiet', payload: { quiet_ms: quiet } });
  // Not to the recorder's own sockets: the quiet is theirs.
  for (const c of s.clients) if (c.user.id !== s.controllerId) hub.sendRaw(c, text, false);
  return undefined;
}

export function stopWatch(s) {
  clearInterval(s.quietTimer);
  s.quietTimer = null;
}
