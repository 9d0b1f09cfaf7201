// The server's state of the session as its state_sync tells it (every few seconds, and at once on
// joining): the settings, tempo and mix the server holds are the truth, and this page follows
// every value it shows otherwise, but those of its own changes still on their way. And a change
// the server could not take (its database away) is shown, the server's state then restoring what
// it changed here.
import {
  applyRemoteMixAction,
  applyRemoteSessionSetting,
  audioState,
  showRecordingError,
  yieldRecording,
} from "../audio/audioStore";
import type { MixAction, SessionSetting } from "../audio/links";
import { keyInFlight } from "./nonces";
import { checkMixAction, checkSessionSetting } from "./validate";

const LOG = "[session]";
export const NOT_TAKEN_FALLBACK = "The server could not take this change: its database is unavailable";
const NOT_TAKEN_SHOWN_MS = 8000;
// Off for now: a correction crossing a change still being applied applied it twice.
const CORRECT_SETTINGS = false;
const CORRECT_MIX = false;

// The track maps the server holds that a state_sync corrects: its map, this page's field, and
// the mix action of one entry.
const MAPS: Array<[string, keyof typeof audioState, (v: unknown) => unknown]> = [
  ["mutedTracks", "mutedTracks", (v) => ({ type: "mute", muted: v })],
  ["soloedTracks", "soloedTracks", (v) => ({ type: "solo", solo: v })],
  ["armedTracks", "armedTracks", (v) => ({ type: "arm", armed: v })],
  ["trackVolumes", "trackVolumes", (v) => ({ type: "volume", volume: v })],
  ["trackPans", "trackPans", (v) => ({ type: "pan", pan: v })],
  ["trackInputTrim", "trackInputTrim", (v) => ({ type: "input_trim", trim_db: v })],
];
// (The active takes are not corrected from here: a take recovered at this open stays its track's
// take and is told to the others by the shared state's fetch; the changes of them are ordered.)

const obj = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

// Frames as the page keeps them (a position may be a fraction) against the whole frames told.
const same = (told: unknown, mine: number) => typeof told === "number" && Math.round(mine) === told;

// The settings the server holds, as the changes that would set them, with what this page shows.
function settingsOf(sh: Record<string, unknown>): Array<[unknown, boolean]> {
  const a = audioState;
  const out: Array<[unknown, boolean]> = [];
  if ("loopEnabled" in sh) {
    const st = { type: "loop", enabled: sh.loopEnabled, start_frame: sh.loopStartFrame, end_frame: sh.loopEndFrame };
    out.push([st, st.enabled === a.loopEnabled && same(st.start_frame, a.loopStartFrame) && same(st.end_frame, a.loopEndFrame)]);
  }
  if ("punchEnabled" in sh) {
    const st = { type: "punch", enabled: sh.punchEnabled, in_frame: sh.punchInFrame, out_frame: sh.punchOutFrame };
    out.push([st, st.enabled === a.punchEnabled && same(st.in_frame, a.punchInFrame) && same(st.out_frame, a.punchOutFrame)]);
  }
  if ("clickOn" in sh) out.push([{ type: "click", enabled: sh.clickOn }, sh.clickOn === a.clickOn]);
  if ("countIn" in sh) out.push([{ type: "count_in", enabled: sh.countIn }, sh.countIn === a.countIn]);
  const t = obj(sh.tempo);
  if (t) {
    const same = t.bpm === a.bpm && t.numerator === a.timeSigNumerator && t.denominator === a.timeSigDenominator;
    out.push([{ type: "set_tempo", bpm: t.bpm, numerator: t.numerator, denominator: t.denominator }, same]);
  }
  return out;
}

// `p` is a checked state_sync's payload; only the tracks this page lists are followed. While this participant records, nothing of it but the
// controller and the transport (handled by the caller) is followed: the take's own values stand.
export function applyStateSync(p: Record<string, unknown>, follow: boolean, knownTrack: (id: string) => boolean): void {
  const sh = obj(p.shared);
  if (!sh || !follow || audioState.recording || audioState.isRecordingLocally) return;
  // The settings are corrected only with CORRECT_SETTINGS: their change re-drives every engine field.
  for (const [raw, same] of CORRECT_SETTINGS ? settingsOf(sh) : []) {
    if (same) continue;
    const st = checkSessionSetting(raw, () => true);
    if (!st || keyInFlight(st.type)) continue;
    console.log(`${LOG} state_sync corrected ${st.type}`);
    applyRemoteSessionSetting(st as SessionSetting);
  }
  for (const [map, field, actionOf] of CORRECT_MIX ? MAPS : []) {
    const m = obj(sh[map]);
    if (!m) continue;
    const mine = (audioState[field] ?? {}) as Record<string, unknown>;
    for (const [trackId, v] of Object.entries(m)) {
      if (!knownTrack(trackId) || mine[trackId] === v) continue;
      // An entry the server holds but this page never had is its default: false or absent alike.
      if (v === false && mine[trackId] === undefined) continue;
      const action = checkMixAction(actionOf(v));
      if (!action || keyInFlight(`${action.type}:${trackId}`)) continue;
      console.log(`${LOG} state_sync corrected ${action.type} of ${trackId}`);
      void applyRemoteMixAction(trackId, action as MixAction);
    }
  }
}

// The server could not take a change of this participant's: the line says so; a start of its
// own gives way as a refused start does (the server's state_sync that follows restores the rest).
export function notTaken(p: Record<string, unknown>): void {
  const text = typeof p.message === "string" && p.message.length > 0 && p.message.length <= 200 ? p.message : NOT_TAKEN_FALLBACK;
  console.warn(`${LOG} not taken by the server (${String(p.setting ?? p.action ?? "?")}): ${text}`);
  if (p.setting === "start_recording" && audioState.isRecordingLocally) {
    void yieldRecording().then(() => showRecordingError(text, NOT_TAKEN_SHOWN_MS));
    return;
  }
  showRecordingError(text, NOT_TAKEN_SHOWN_MS);
}
