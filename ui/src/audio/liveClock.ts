// Where another participant's running take has got to: the server's word (its state, with how
// old the position it holds is) or the recorder's own position report, moved on by the time
// passed since. A listener who joins late, opens the session again or comes back after a gap
// plays from there, not from the take's start; a listener whose transport has strayed from it is
// put back.
import { seekEngine } from "./engineMirror";
import { isListening } from "./gate";
import { audioState, LOG, setState } from "./state";

export interface TakeRef {
  track_id: string;
  start_frame: number;
}

// Further apart than this, the listener's transport is moved to the take's live position.
export const LIVE_TOLERANCE_S = 0.5;

// What was told last: of which take (null: the recorder's own report, of the take it records),
// where, and when (page clock).
let told: { take: TakeRef | null; frame: number; at: number } | null = null;

const sameTake = (a: TakeRef | null, b: TakeRef) => a === null || (a.track_id === b.track_id && a.start_frame === b.start_frame);

// The take `take` (null: the one its recorder records) stood at `frame` `ageMs` ago.
export function heardLivePosition(take: TakeRef | null, frame: number, ageMs: number): void {
  if (!Number.isFinite(frame) || frame < 0 || !Number.isFinite(ageMs) || ageMs < 0) return;
  const ref = take && { track_id: take.track_id, start_frame: Math.round(take.start_frame) };
  told = { take: ref, frame: Math.round(frame), at: performance.now() - ageMs };
  steerToLive();
}

// Where `take` is now, or null when nothing was heard of it.
export function liveFrame(take: TakeRef): number | null {
  const start = Math.round(take.start_frame);
  if (!told || !sameTake(told.take, { track_id: take.track_id, start_frame: start }) || told.frame < start) return null;
  const passed = Math.max(0, performance.now() - told.at);
  return told.frame + Math.round((passed * audioState.sampleRate) / 1000);
}

// The take followed here, when this page listens to one.
function followed(): TakeRef | null {
  if (!isListening() || !audioState.currentRecTrackId) return null;
  return { track_id: audioState.currentRecTrackId, start_frame: audioState.recordingStartFrame };
}

// Puts a listener's transport where the followed take is, when it has strayed from it.
export function steerToLive(): void {
  const take = followed();
  if (!take || !audioState.initialized) return;
  const live = liveFrame(take);
  if (live === null) return;
  if (Math.abs(live - audioState.positionFrames) <= LIVE_TOLERANCE_S * audioState.sampleRate) return;
  console.log(`${LOG} listener at ${audioState.positionFrames}, the take at ${live}: moving there`);
  setState("positionFrames", live);
  void seekEngine(live).catch(() => {
    // a refusal is not shown: the next word of the take's position tries again
  });
}

export function forgetLivePosition(): void {
  told = null;
}
