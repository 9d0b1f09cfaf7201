// The session's two guards. The session token: every session (opened by the screen or by
// `initEngine`, ended by `cleanupAudio`) takes a new one, and work that waits (the opening, the
// restore, the take synchronisation, the received changes) checks after each wait that its token
// is still the current one before it touches the engine or the store. The lock: while another
// participant records here (listening) or while a session opens, this participant's own changes
// to the shared state are refused in one place, and every control reads the same flag.
import { createSignal } from "solid-js";
import { audioState, LOG } from "./state";

let current = 0;

export const sessionToken = () => current;
export const nextSessionToken = () => ++current;
export const isCurrent = (token: number) => token === current;

const [opening, setOpening] = createSignal(false);
export { setOpening };
export const sessionOpening = opening;

// Another participant records and this computer plays the received stream.
export const isListening = () => audioState.recording && !audioState.isRecordingLocally;

// Every transport and mixer control that would change the shared state shows itself disabled
// while this is true (the talkback volume is not the store's and stays free).
export const sharedLocked = () => isListening() || opening();

// True (and logged) when a local change must not happen now.
export function refusedLocally(what: string): boolean {
  if (!sharedLocked()) return false;
  console.warn(`${LOG} ${what} refused: ${isListening() ? "another participant is recording" : "the session is opening"}`);
  return true;
}
