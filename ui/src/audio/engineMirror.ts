// The engine mirror: the one place that sends the store's kept fields to the engine. It knows
// which command carries each field, sends what differs from what it last sent (a user's own action
// is always sent), and handles refusals in one way: a propagated refusal rejects, any other is
// swallowed and the field is sent again next time.
import {
  armTrack,
  disarmTrack,
  setClick,
  setClickVolume,
  setCountIn,
  setInputDevice,
  setLoopRegion,
  setMasterVolume,
  setOutputDevice,
  setPunchRegion,
  setTrackInputAssignment,
  setTrackInputMonitor,
  setTrackInputTrim,
  setTrackMute,
  setTrackPan,
  setTrackSolo,
  setTrackVolume,
  transportSetPosition,
} from "../bridge/commands";
import { toFrame } from "../lib/frames";
import { createPositionMoves } from "../lib/positionStep";
import { assignmentOf, type FieldKey, fieldSpec, finite } from "./model";
import { audioState } from "./state";
import type { Origin } from "./types";

// Reads the value a field is to have (the change being made, else the store's).
export type Reader = (key: FieldKey, id?: string) => unknown;
export const storeReader: Reader = (key, id) => {
  const v = audioState[key] as unknown;
  return id === undefined ? v : (v as Record<string, unknown>)[id];
};

// One engine command: its mirror key, its arguments (compared with what was last sent) and its run.
interface Command {
  key: string;
  args: unknown[];
  run: () => Promise<unknown>;
  // sent whatever was sent before
  always?: boolean;
  // a track's mix, which the engine holds only while a take of the track is loaded
  track?: string;
}

// Every move of the engine's playhead, the page's own and the others', is noted in the order it
// is sent, so that quick steps add up.
export const positionMoves = createPositionMoves(() => performance.now());
export async function movePlayhead(frame: number, send: () => Promise<unknown>): Promise<void> {
  positionMoves.asked(frame);
  try {
    await send();
  } catch (e) {
    positionMoves.answered(false);
    throw e;
  }
  positionMoves.answered(true);
}
// The engine's playhead to `frame`, noted as a move.
export const seekEngine = (frame: number) => movePlayhead(frame, () => transportSetPosition(frame));

// The command that carries `key` (of track `id` for a map), built from `read`.
export function commandFor(key: FieldKey, read: Reader, id = ""): Command | null {
  const b = (k: FieldKey) => read(k) === true;
  const n = (k: FieldKey, fb: number) => finite(read(k), fb);
  const t = id;
  const v = fieldSpec(key).map ? read(key, t) : read(key);
  const c = (k: string, args: unknown[], run: () => Promise<unknown>): Command => ({ key: k, args, run });
  switch (key) {
    case "clickOn":
      return c("click", [b(key)], () => setClick(b(key)));
    case "clickVolume":
      return c("clickVolume", [n(key, 0.75)], () => setClickVolume(n(key, 0.75)));
    case "masterVolume":
      return c("masterVolume", [n(key, 0.707)], () => setMasterVolume(n(key, 0.707)));
    case "loopEnabled":
    case "loopStartFrame":
    case "loopEndFrame": {
      const a: [boolean, number, number] = [b("loopEnabled"), toFrame(read("loopStartFrame")), toFrame(read("loopEndFrame"))];
      return c("loop", a, () => setLoopRegion(...a));
    }
    case "punchEnabled":
    case "punchInFrame":
    case "punchOutFrame": {
      const a: [boolean, number, number] = [b("punchEnabled"), toFrame(read("punchInFrame")), toFrame(read("punchOutFrame"))];
      return c("punch", a, () => setPunchRegion(...a));
    }
    case "countIn":
      return c("countIn", [b(key)], () => setCountIn(b(key) ? 1 : 0));
    case "mutedTracks":
      return { ...c(`mute:${t}`, [v === true], () => setTrackMute(t, v === true)), track: t };
    case "soloedTracks":
      return { ...c(`solo:${t}`, [v === true], () => setTrackSolo(t, v === true)), track: t };
    case "armedTracks":
      // never skipped: the engine disarms on its own (another track armed, a recording ended)
      return { ...c(`arm:${t}`, [v === true], () => (v === true ? armTrack(t) : disarmTrack(t))), always: true };
    case "trackVolumes":
      return typeof v === "number" ? { ...c(`volume:${t}`, [v], () => setTrackVolume(t, v)), track: t } : null;
    case "trackPans":
      return typeof v === "number" ? { ...c(`pan:${t}`, [v], () => setTrackPan(t, v)), track: t } : null;
    case "trackInputAssignment": {
      if (!v) return null;
      const a = assignmentOf(v);
      return c(`input:${t}`, [a], () => setTrackInputAssignment(t, a));
    }
    case "trackInputTrim":
      return typeof v === "number" ? c(`trim:${t}`, [v], () => setTrackInputTrim(t, v)) : null;
    case "trackInputMonitor":
      return c(`monitor:${t}`, [v === true], () => setTrackInputMonitor(t, v === true));
    case "selectedInputDevice":
      return v === undefined ? null : c("inputDevice", [v], () => setInputDevice((v as string | null) ?? null));
    case "selectedOutputDevice":
      return v === undefined ? null : c("outputDevice", [v], () => setOutputDevice((v as string | null) ?? null));
    case "positionFrames": {
      const f = toFrame(v);
      return { ...c("position", [f], () => seekEngine(f)), always: true };
    }
    default:
      return null;
  }
}

// What the engine holds, per command (not what was sent: the engine ignores a track's mix until a
// take of the track is loaded), and the tracks it has a take of.
const lastSent = new Map<string, string>();
const loadedTracks = new Set<string>();

// A new engine holds none of the session's values yet.
export function resetMirror(): void {
  lastSent.clear();
  loadedTracks.clear();
}

const MIX_FIELDS = ["mutedTracks", "soloedTracks", "trackVolumes", "trackPans"] as const;

// A take of the track is now in the engine. The first one creates the track there with the
// default mix: the track's mix as the store shows it follows (unless `mixKnown`: it is about to be
// sent anyway).
export async function trackLoaded(trackId: string, mixKnown = false): Promise<void> {
  if (loadedTracks.has(trackId)) return;
  loadedTracks.add(trackId);
  if (mixKnown) return;
  for (const k of MIX_FIELDS) lastSent.delete(commandFor(k, storeReader, trackId)?.key ?? "");
  await sendCommands(
    MIX_FIELDS.map((k) => commandFor(k, storeReader, trackId)),
    "local",
    false,
  );
}

// The track's audio is gone from the engine, and its mix with it.
export function trackUnloaded(trackId: string): void {
  loadedTracks.delete(trackId);
  for (const k of MIX_FIELDS) lastSent.delete(commandFor(k, storeReader, trackId)?.key ?? "");
}

// Sends the commands one after another, every value ("off" too: the engine may not be a fresh one).
// `propagate`: the first refusal rejects (nothing after it is sent). Otherwise refusals are
// swallowed. Changes from the other participants skip what the engine already holds. Nothing more
// is sent once `alive` says the session has changed.
export async function sendCommands(
  cmds: Array<Command | null>,
  origin: Origin,
  propagate: boolean,
  alive: () => boolean = () => true,
): Promise<void> {
  const seen = new Set<string>();
  for (const cmd of cmds) {
    if (!alive()) return;
    if (!cmd || seen.has(cmd.key)) continue;
    seen.add(cmd.key);
    const sig = JSON.stringify(cmd.args);
    if (!cmd.always && origin === "remote" && lastSent.get(cmd.key) === sig) continue;
    try {
      await cmd.run();
      if (cmd.track === undefined || loadedTracks.has(cmd.track)) lastSent.set(cmd.key, sig);
      else lastSent.delete(cmd.key);
    } catch (e) {
      lastSent.delete(cmd.key);
      if (propagate) throw e;
    }
  }
}
