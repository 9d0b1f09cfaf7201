// Received changes that would end, shorten or move this participant's take in progress (the loop
// and punch regions, tempo and metre, the transport and playhead, the armed track and its active
// take, a snapshot of the server's state) wait here from the take's start until it is stopped and
// filed, newest per key, and are then applied in the order they came. A session's end drops them.
const held: Array<{ key: string; run: () => void }> = [];
let holding = false;
let track: string | null = null;

export const takeInProgress = () => holding;
// The track being recorded, until its take is filed.
export const heldTrack = () => track;

export function beginHold(trackId: string): void {
  holding = true;
  track = trackId;
}

export function holdUntilTakeEnds(key: string, run: () => void): void {
  const i = held.findIndex((h) => h.key === key);
  if (i >= 0) held.splice(i, 1);
  held.push({ key, run });
}

// The take is filed: what waited is applied, except what `skip` names (superseded by the take).
export function releaseHeld(skip: (key: string) => boolean = () => false): void {
  holding = false;
  track = null;
  for (const h of held.splice(0)) if (!skip(h.key)) h.run();
}

export function dropHeld(): void {
  holding = false;
  track = null;
  held.length = 0;
}
