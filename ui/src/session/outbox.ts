// The changes this participant made while the session socket was down: the newest one per key
// (a region, the click, the count-in, the tempo, one track's mute, level, take ...) waits here and
// is sent once the socket is back. Moments of the transport (play, stop, seeks, a recording's
// start and stop) are not kept: the server's own state of the transport replaces them.
import type { MixAction, SessionSetting } from "../audio/links";

export type Pending = { kind: "setting"; setting: SessionSetting } | { kind: "mix"; trackId: string; action: MixAction };

const KEPT_SETTINGS = new Set(["loop", "punch", "click", "count_in", "set_tempo"]);

const pending = new Map<string, Pending>();

function keyOf(p: Pending): string | null {
  if (p.kind === "mix") return `${p.action.type}:${p.trackId}`;
  return KEPT_SETTINGS.has(p.setting.type) ? p.setting.type : null;
}

export function keepForLater(p: Pending): void {
  const key = keyOf(p);
  if (key === null) return;
  pending.delete(key); // the newest goes last, in the order made
  pending.set(key, p);
}

export function takePending(): Pending[] {
  const all = [...pending.values()];
  pending.clear();
  return all;
}

export const hasPending = () => pending.size > 0;

// Whether a session setting of this type waits to be sent.
export const settingPending = (type: SessionSetting["type"]) => pending.has(type);

export function clearPending(): void {
  pending.clear();
}

const SETTING_FIELDS: Record<string, string[]> = {
  loop: ["loopEnabled", "loopStartFrame", "loopEndFrame"],
  punch: ["punchEnabled", "punchInFrame", "punchOutFrame"],
  click: ["clickOn"],
  count_in: ["countIn"],
};
const MIX_FIELDS: Record<string, string> = {
  mute: "mutedTracks",
  solo: "soloedTracks",
  volume: "trackVolumes",
  pan: "trackPans",
  arm: "armedTracks",
  active_take: "activeTakeId",
};

// The shared-state fields that the waiting changes stand for: when the shared state is fetched
// again, this participant's newer values of them are kept.
export function pendingFields(): { fields: string[]; entries: Array<[string, string]> } {
  const fields: string[] = [];
  const entries: Array<[string, string]> = [];
  for (const p of pending.values()) {
    if (p.kind === "setting") fields.push(...(SETTING_FIELDS[p.setting.type] ?? []));
    else if (MIX_FIELDS[p.action.type]) entries.push([MIX_FIELDS[p.action.type], p.trackId]);
  }
  return { fields, entries };
}
