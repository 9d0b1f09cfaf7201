// Checks of what other participants send through the session socket. A message from the socket is
// outside input: every field is checked before it reaches the audio store or the engine, and a
// checked copy holds only the keys its type names.
import type { MixAction, SessionSetting } from "../audio/links";
import { type Check, checkOf, checksOf, MIX_ACTION_FIELDS, SETTING_FIELDS } from "./protocol";

const isFrame = checkOf("frame");
const isKnownTrack = checkOf("track");

const MIX_ACTIONS = checksOf(MIX_ACTION_FIELDS);
const SETTINGS = checksOf(SETTING_FIELDS);

function checked<T>(value: unknown, table: Record<string, Record<string, Check>>, known: (id: string) => boolean): T | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.type !== "string" || !Object.hasOwn(table, v.type)) return null;
  const out: Record<string, unknown> = { type: v.type };
  for (const [k, ok] of Object.entries(table[v.type])) {
    if (!ok(v[k], known)) return null;
    out[k] = v[k];
  }
  return out as T;
}

export function checkSessionSetting(value: unknown, knownTrack: (id: string) => boolean): SessionSetting | null {
  return checked<SessionSetting>(value, SETTINGS, knownTrack);
}

export function checkMixAction(value: unknown): MixAction | null {
  return checked<MixAction>(value, MIX_ACTIONS, () => true);
}

export const isTrackId = (v: unknown, knownTrack: (id: string) => boolean): v is string => isKnownTrack(v, knownTrack);
export const isWholeFrame = (v: unknown): v is number => isFrame(v, () => true);
