// Checks of what other participants send through the session socket. A message from the socket is
// outside input: every field is checked before it reaches the audio store or the engine, and a
// checked copy holds only the keys its type names.
import type { MixAction, SessionSetting } from "../audio/links";

type Check = (v: unknown, knownTrack: (id: string) => boolean) => boolean;

const isBool: Check = (v) => typeof v === "boolean";
const num = (lo: number, hi: number): Check => (v) =>
  typeof v === "number" && Number.isFinite(v) && v >= lo && v <= hi;
const int = (lo: number, hi: number): Check => (v) => Number.isInteger(v) && (v as number) >= lo && (v as number) <= hi;
const isFrame: Check = (v) => Number.isSafeInteger(v) && (v as number) >= 0;
const isId: Check = (v) => typeof v === "string" && v.length > 0 && v.length <= 128;
const isKnownTrack: Check = (v, known) => isId(v, known) && known(v as string);

const MIX_ACTIONS: Record<string, Record<string, Check>> = {
  mute: { muted: isBool },
  solo: { solo: isBool },
  volume: { volume: num(0, 4) },
  pan: { pan: num(-1, 1) },
  arm: { armed: isBool },
  input_trim: { trim_db: num(-6, 12) },
  active_take: { take_id: isId },
};

const SETTINGS: Record<string, Record<string, Check>> = {
  play: { position_frames: isFrame },
  stop: { position_frames: isFrame },
  rewind: {},
  set_position: { frame: isFrame },
  loop: { enabled: isBool, start_frame: isFrame, end_frame: isFrame },
  punch: { enabled: isBool, in_frame: isFrame, out_frame: isFrame },
  click: { enabled: isBool },
  count_in: { enabled: isBool },
  start_recording: { track_id: isKnownTrack, start_frame: isFrame },
  stop_recording: {},
  set_tempo: { bpm: num(20, 999), numerator: int(1, 99), denominator: int(1, 99) },
};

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
