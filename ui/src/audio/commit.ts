// The one path of every change to the session's kept fields: the store takes it, the engine mirror
// sends what the engine must hear, the view state (and for one's own changes the shared state) is
// saved, and one's own changes are broadcast to the other participants.
import { batch } from "solid-js";
import { produce } from "solid-js/store";
import { toFrame } from "../lib/frames";
import { commandFor, type Reader, sendCommands, storeReader } from "./engineMirror";
import { isCurrent, refusedLocally, sessionToken } from "./gate";
import { type MixAction, sessionLinks } from "./links";
import { type FieldKey, FIELD_KEYS, type FIELDS, fieldSpec } from "./model";
import { saveSessionState, saveSessionStateLocal } from "./persistence";
import { audioState, setState } from "./state";
import type { AudioState, Origin } from "./types";

type MapField = { [K in FieldKey]: (typeof FIELDS)[K] extends { map: true } ? K : never }[FieldKey];

export interface Change {
  // scalar fields
  set?: Partial<AudioState>;
  // single map entries, in the order their commands go to the engine
  entries?: Array<[MapField, string, unknown]>;
}

export interface CommitOptions {
  // engine first, and a refusal rejects with nothing changed (a user's action that needs it)
  propagate?: boolean;
  // no engine command (the caller has already sent it, or the engine is absent)
  noEngine?: boolean;
  // what the engine is given, where it differs from what the store shows
  engineView?: (read: Reader) => Reader;
}

function readerOf(change: Change): Reader {
  return (key, id) => {
    const set = change.set as Record<string, unknown> | undefined;
    if (id !== undefined) {
      const es = change.entries ?? [];
      for (let i = es.length - 1; i >= 0; i--) if (es[i][0] === key && es[i][1] === id) return es[i][2];
      if (set && key in set) return (set[key] as Record<string, unknown>)[id];
    } else if (set && key in set) {
      return set[key];
    }
    return storeReader(key, id);
  };
}

// The engine commands of a change, in the table's order. Whole maps replaced send every track
// that any of them held before or holds now (a track left out of the new maps is unmuted,
// unsoloed, disarmed).
function commandsOf(change: Change, read: Reader) {
  const cmds = [];
  const set = (change.set ?? {}) as Record<string, unknown>;
  const ids = new Set<string>();
  for (const k of FIELD_KEYS) {
    if (!(k in set) || !(fieldSpec(k).map)) continue;
    for (const id of Object.keys(audioState[k] as object)) ids.add(id);
    for (const id of Object.keys((set[k] as object) ?? {})) ids.add(id);
  }
  for (const k of FIELD_KEYS) {
    if (!(k in set) || !fieldSpec(k).engine) continue;
    if (fieldSpec(k).map) for (const id of ids) cmds.push(commandFor(k, read, id));
    else cmds.push(commandFor(k, read));
  }
  for (const [k, id] of change.entries ?? []) if (fieldSpec(k).engine) cmds.push(commandFor(k, read, id));
  return cmds;
}

function applyToStore(change: Change): void {
  batch(() => {
    if (change.set) setState(change.set);
    if (change.entries?.length) {
      setState(
        produce((s) => {
          for (const [k, id, v] of change.entries!) (s[k] as Record<string, unknown>)[id] = v;
        }),
      );
    }
  });
}

const MIX_OF: Partial<Record<MapField, (v: unknown) => MixAction>> = {
  mutedTracks: (v) => ({ type: "mute", muted: v === true }),
  soloedTracks: (v) => ({ type: "solo", solo: v === true }),
  armedTracks: (v) => ({ type: "arm", armed: v === true }),
  trackVolumes: (v) => ({ type: "volume", volume: v as number }),
  trackPans: (v) => ({ type: "pan", pan: v as number }),
  trackInputTrim: (v) => ({ type: "input_trim", trim_db: v as number }),
  activeTakeId: (v) => ({ type: "active_take", take_id: v as string }),
};

// What the other participants hear of one's own change: the regions, click and count-in as
// session settings, the mix maps as mix actions.
function broadcast(change: Change): void {
  const s = audioState;
  const touched = new Set(Object.keys(change.set ?? {}));
  const any = (...keys: string[]) => keys.some((k) => touched.has(k));
  if (any("loopEnabled", "loopStartFrame", "loopEndFrame")) {
    sessionLinks.sendSessionSetting({
      type: "loop",
      enabled: s.loopEnabled,
      start_frame: toFrame(s.loopStartFrame),
      end_frame: toFrame(s.loopEndFrame),
    });
  }
  if (any("punchEnabled", "punchInFrame", "punchOutFrame")) {
    sessionLinks.sendSessionSetting({
      type: "punch",
      enabled: s.punchEnabled,
      in_frame: toFrame(s.punchInFrame),
      out_frame: toFrame(s.punchOutFrame),
    });
  }
  if (any("clickOn")) sessionLinks.sendSessionSetting({ type: "click", enabled: s.clickOn });
  if (any("countIn")) sessionLinks.sendSessionSetting({ type: "count_in", enabled: s.countIn });
  for (const [k, id, v] of change.entries ?? []) {
    const mix = MIX_OF[k];
    if (mix) sessionLinks.sendMixState(id, mix(v));
  }
}

// A local change is refused while the shared state is locked (listening, or the session opening).
// A change whose session ends while it waits for the engine goes no further.
export async function commit(change: Change, origin: Origin, opts: CommitOptions = {}): Promise<void> {
  if (origin === "local" && refusedLocally("change")) return;
  const token = sessionToken();
  const alive = () => isCurrent(token);
  const read = readerOf(change);
  const cmds = opts.noEngine ? [] : commandsOf(change, opts.engineView ? opts.engineView(read) : read);
  // A user's action that needs the engine, and another participant's change, reach the engine
  // before the store; level moves and the server's state show at once and follow to the engine.
  const engineFirst = opts.propagate || origin === "remote";
  if (engineFirst) await sendCommands(cmds, origin, opts.propagate === true, alive);
  if (!alive()) return;
  applyToStore(change);
  const sent = engineFirst ? Promise.resolve() : sendCommands(cmds, origin, false, alive);
  if (origin === "local") saveSessionState();
  else if (origin === "remote") saveSessionStateLocal();
  if (origin === "local") broadcast(change);
  await sent;
}
