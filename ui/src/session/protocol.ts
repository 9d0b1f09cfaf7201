// The session protocol as the page reads it: the one table (shared with the stand-in server) of the
// session settings and mix actions participants send each other, with each field's kind and range,
// and of the project's shared-state keys. The socket checks, the store's limits and the shared
// state's cleaning all come from here.
import table from "../../../protocol/session.json";

export interface Range {
  kind: "number" | "int";
  min: number;
  max: number;
}
type BaseKind = "bool" | "frame" | "id" | "track";
type FieldRef = BaseKind | keyof typeof table.ranges | { kind: "map"; of: string };

export type RangeName = keyof typeof table.ranges;
export const RANGES: Record<RangeName, Range> = table.ranges as Record<RangeName, Range>;

export const MIX_ACTION_FIELDS = table.mixActions as Record<string, Record<string, FieldRef>>;
export const SETTING_FIELDS = table.settings as Record<string, Record<string, FieldRef>>;
export const SHARED_STATE_FIELDS = table.sharedState as Record<string, FieldRef>;
export const SHARED_KEYS = Object.keys(table.sharedState);

export const ID_MAX = 128;

export type Check = (v: unknown, knownTrack: (id: string) => boolean) => boolean;

// A value clamped into a named range (the fallback when it is not a finite number).
export function clampTo(name: RangeName, v: unknown, fallback: number): number {
  const r = RANGES[name];
  if (typeof v !== "number" || !Number.isFinite(v)) return fallback;
  const x = r.kind === "int" ? Math.round(v) : v;
  return Math.min(r.max, Math.max(r.min, x));
}

export const inRange = (name: RangeName, v: unknown): v is number => {
  const r = RANGES[name];
  if (typeof v !== "number" || !Number.isFinite(v) || v < r.min || v > r.max) return false;
  return r.kind !== "int" || Number.isInteger(v);
};

// The check of one field against its kind. A "track" must also be one the page knows when the
// caller passes a list check; the socket's checks pass one that knows every id.
export function checkOf(ref: FieldRef): Check {
  if (typeof ref === "object") {
    const of = checkOf(ref.of as FieldRef);
    return (v, known) =>
      v !== null &&
      typeof v === "object" &&
      !Array.isArray(v) &&
      Object.entries(v as Record<string, unknown>).every(([k, x]) => k.length > 0 && k.length <= ID_MAX && of(x, known));
  }
  switch (ref) {
    case "bool":
      return (v) => typeof v === "boolean";
    case "frame":
      return (v) => Number.isSafeInteger(v) && (v as number) >= 0;
    case "id":
      return (v) => typeof v === "string" && v.length > 0 && v.length <= ID_MAX;
    case "track":
      return (v, known) => typeof v === "string" && v.length > 0 && v.length <= ID_MAX && known(v);
    default:
      if (!Object.hasOwn(RANGES, ref)) throw new Error(`unknown protocol kind ${ref}`);
      return (v) => inRange(ref, v);
  }
}

export function checksOf(fields: Record<string, Record<string, FieldRef>>): Record<string, Record<string, Check>> {
  const out: Record<string, Record<string, Check>> = {};
  for (const [type, f] of Object.entries(fields)) {
    out[type] = {};
    for (const [name, ref] of Object.entries(f)) out[type][name] = checkOf(ref);
  }
  return out;
}
