// What the server says of the running take, as a listener needs it: whether the server still
// holds it (then silence on the live stream means the recorder is away, not that the take is
// over), whether its recorder is away, and where the take has got to. The server tells this in
// every state_sync; the recorder's own position reports move the take's position on between them.
import { createSignal } from "solid-js";
import { applyServerTakeGone, heardLivePosition, isListening } from "../audio/audioStore";
import { state } from "./presence";
import { isWholeFrame } from "./validate";

type Take = { user_id: string; track_id: string; start_frame: number };

// "held": the server holds a take; "none": it holds none; "unknown": not heard since the socket
// opened (or an older server that does not say).
let serverTake: "held" | "none" | "unknown" = "unknown";
const [awayFor, setAwayFor] = createSignal<number | null>(null);
const [liveQuiet, setLiveQuiet] = createSignal(false);

// How long the server still holds the take for its absent recorder (ms, as last told), or null
// while the recorder is there.
export const recorderAwayMs = awayFor;
// The live stream of the followed take has been quiet for a while.
export const streamQuiet = liveQuiet;
export { setLiveQuiet };

// Whether a listener's silence may end its listening: not while the server holds the take, nor
// while this page cannot hear the server (its word on return decides).
export function serverHoldsTake(connected: boolean): boolean {
  if (!connected) return true;
  return serverTake !== "none";
}

function takeOf(v: unknown): Take | null | undefined {
  if (v === null) return null;
  if (v === undefined || typeof v !== "object" || Array.isArray(v)) return undefined;
  const t = v as Record<string, unknown>;
  if (typeof t.user_id !== "string" || typeof t.track_id !== "string" || !isWholeFrame(t.start_frame)) return undefined;
  return { user_id: t.user_id, track_id: t.track_id, start_frame: t.start_frame };
}

const ms = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

// A state_sync from the server (already checked for its older fields by the receiver).
export function heardState(p: Record<string, unknown>): void {
  const take = takeOf(p.take);
  if (take === undefined) {
    // An older server: its controller is the recorder of the take it holds.
    if (typeof p.controller_id === "string") serverTake = p.controller_id ? "held" : "none";
    setAwayFor(null);
    if (serverTake === "none" && isListening()) applyServerTakeGone();
    return;
  }
  serverTake = take ? "held" : "none";
  setAwayFor(take ? ms(p.recorder_away_ms) : null);
  if (!take) {
    // The take this page listens to is over on the server, though its stop never came here.
    if (isListening()) applyServerTakeGone();
    return;
  }
  const age = ms(p.position_age_ms);
  if (p.is_playing === true && isWholeFrame(p.position_frame) && age !== null) heardLivePosition(take, p.position_frame, age);
}

// A position report of the recorder (the participant in control): where its take is, just now.
export function heardReport(from: unknown, frame: unknown): void {
  if (!isWholeFrame(frame) || typeof from !== "string" || from !== state.controllerId) return;
  heardLivePosition(null, frame, 0);
}

// A new socket (or none): what the server said before counts no more.
export function forgetServerTake(): void {
  serverTake = "unknown";
  setAwayFor(null);
}
