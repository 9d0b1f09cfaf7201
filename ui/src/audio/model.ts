// The pure model of a session: one table of the fields that are kept (their defaults, ranges,
// whether the server shares them, whether the engine holds them, their saved keys), and the
// conversions between the state and the view-state and shared-state JSON built from it.
import type { InputAssignment } from "../bridge/records";
import { toFrame } from "../lib/frames";
import { clampTo, RANGES, type RangeName } from "../session/protocol";
import type { AudioState, ProjectSharedState, SavedViewState, SessionViewStateJson, TrackWaveform } from "./types";

type Kind = "bool" | "frame" | "text" | "device" | "assignment" | RangeName;

export interface FieldSpec {
  kind: Kind;
  def: unknown;
  // The key in the view state (none: not saved).
  saved?: string;
  shared?: boolean;
  engine?: boolean;
  map?: boolean;
  // A value outside the range falls back to the default instead of being clamped.
  strict?: boolean;
}

// Every field that is saved, shared or held by the engine, in the order the engine replays them.
export const FIELDS = {
  clickOn: { kind: "bool", def: false, saved: "clickOn", shared: true, engine: true },
  clickVolume: { kind: "clickVolume", def: 0.75, saved: "clickVolume", engine: true },
  masterVolume: { kind: "masterVolume", def: 0.707, saved: "masterVolume", shared: true, engine: true },
  loopEnabled: { kind: "bool", def: false, saved: "loopEnabled", shared: true, engine: true },
  loopStartFrame: { kind: "frame", def: 0, saved: "loopStartFrame", shared: true, engine: true },
  loopEndFrame: { kind: "frame", def: 0, saved: "loopEndFrame", shared: true, engine: true },
  punchEnabled: { kind: "bool", def: false, saved: "punchEnabled", shared: true, engine: true },
  punchInFrame: { kind: "frame", def: 0, saved: "punchInFrame", shared: true, engine: true },
  punchOutFrame: { kind: "frame", def: 0, saved: "punchOutFrame", shared: true, engine: true },
  countIn: { kind: "bool", def: false, saved: "countIn", shared: true, engine: true },
  mutedTracks: { kind: "bool", def: {}, saved: "mutedTracks", shared: true, engine: true, map: true },
  soloedTracks: { kind: "bool", def: {}, saved: "soloedTracks", shared: true, engine: true, map: true },
  armedTracks: { kind: "bool", def: {}, saved: "armedTracks", shared: true, engine: true, map: true },
  trackVolumes: { kind: "trackVolume", def: {}, saved: "trackVolumes", shared: true, engine: true, map: true },
  trackPans: { kind: "pan", def: {}, saved: "trackPans", shared: true, engine: true, map: true },
  trackInputAssignment: { kind: "assignment", def: {}, saved: "trackInputAssignment", engine: true, map: true },
  trackInputTrim: { kind: "trimDb", def: {}, saved: "trackInputTrim", engine: true, map: true },
  trackInputMonitor: { kind: "bool", def: {}, saved: "trackInputMonitor", engine: true, map: true },
  selectedInputDevice: { kind: "device", def: null, saved: "inputDevice", engine: true },
  selectedOutputDevice: { kind: "device", def: null, saved: "outputDevice", engine: true },
  positionFrames: { kind: "frame", def: 0, saved: "positionFrames", engine: true },
  waveformZoom: { kind: "waveformZoom", def: 0.75, saved: "waveformZoom", strict: true },
  activeTakeId: { kind: "text", def: {}, saved: "activeTakeIds", shared: true, map: true },
} as const satisfies Record<string, FieldSpec>;

export type FieldKey = keyof typeof FIELDS;
export const FIELD_KEYS = Object.keys(FIELDS) as FieldKey[];
export const fieldSpec = (k: FieldKey): FieldSpec => FIELDS[k];
const spec = fieldSpec;

export function finite(v: unknown, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

// A whole number for an unsigned integer argument; the fallback for anything that is not a
// non-negative finite number.
export function whole(v: unknown, fallback: number, max = 0xffffffff): number {
  if (typeof v !== "number" || !Number.isFinite(v) || v < 0) return fallback;
  return Math.min(Math.round(v), max);
}

export function assignmentOf(a: unknown): InputAssignment {
  const v = a as { type?: unknown; channel?: unknown; left?: unknown; right?: unknown } | null;
  const ch = (x: unknown) => Math.min(toFrame(x), 65535);
  if (v && v.type === "none") return { type: "none" };
  if (v && v.type === "stereo") return { type: "stereo", left: ch(v.left), right: ch(v.right) };
  return { type: "mono", channel: ch(v?.channel) };
}

// One value of a field's kind, cleaned: undefined when it cannot be one (the caller then keeps
// or defaults), numbers held to their range.
export function cleanValue(kind: Kind, v: unknown, strict = false): unknown {
  switch (kind) {
    case "bool":
      return typeof v === "boolean" ? v : undefined;
    case "frame":
      return typeof v === "number" && Number.isFinite(v) ? toFrame(v) : undefined;
    case "text":
      return typeof v === "string" && v.length > 0 ? v : undefined;
    case "device":
      return typeof v === "string" ? v : v === null ? null : undefined;
    case "assignment":
      return v && typeof v === "object" ? assignmentOf(v) : undefined;
    default: {
      if (typeof v !== "number" || !Number.isFinite(v)) return undefined;
      const r = RANGES[kind];
      if (strict && (v < r.min || v > r.max)) return undefined;
      return clampTo(kind, v, v);
    }
  }
}

function cleanMap(kind: Kind, v: unknown): Record<string, unknown> | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const out: Record<string, unknown> = {};
  for (const [id, x] of Object.entries(v as Record<string, unknown>)) {
    const c = cleanValue(kind, x);
    if (c !== undefined) out[id] = c;
  }
  return out;
}

// A received field value cleaned by the table; undefined when it is absent or unusable.
export function cleanField(k: FieldKey, v: unknown): unknown {
  const f = spec(k);
  return f.map ? cleanMap(f.kind, v) : cleanValue(f.kind, v, f.strict);
}

const fresh = (v: unknown) => (v && typeof v === "object" ? { ...(v as object) } : v);

// The state's kept fields from a saved view state: each saved key cleaned, or its default.
export function fromViewState(v: SavedViewState): Partial<AudioState> {
  const out: Record<string, unknown> = {};
  const src = v as Record<string, unknown>;
  for (const k of FIELD_KEYS) {
    const f = spec(k);
    if (!f.saved || k === "activeTakeId") continue; // active takes come from the shared state
    out[k] = cleanField(k, src[f.saved]) ?? fresh(f.def);
  }
  return out as Partial<AudioState>;
}

// The shared state merged over the state: a key the reply holds replaces the field, one it lacks
// keeps the state's value (the master volume falls back to its default).
export function fromSharedState(reply: Record<string, unknown>): Partial<AudioState> {
  const out: Record<string, unknown> = {};
  for (const k of FIELD_KEYS) {
    const f = spec(k);
    if (!f.shared || k === "activeTakeId") continue;
    const c = cleanField(k, reply[f.saved!]);
    if (c !== undefined) out[k] = c;
    else if (k === "masterVolume") out[k] = f.def;
  }
  const zoom = cleanValue("waveformZoom", reply.waveformZoom, true);
  if (zoom !== undefined) out.waveformZoom = zoom;
  return out as Partial<AudioState>;
}

function savedValue(k: FieldKey, v: unknown): unknown {
  const f = spec(k);
  if (f.map) return cleanMap(f.kind, v) ?? {};
  const c = cleanValue(f.kind, v);
  return c === undefined ? f.def : c;
}

// The 15 shared keys, with whole frames and values in range.
export function buildSharedState(s: AudioState): ProjectSharedState {
  const out: Record<string, unknown> = {};
  for (const k of FIELD_KEYS) {
    const f = spec(k);
    if (f.shared) out[f.saved!] = savedValue(k, s[k]);
  }
  return out as unknown as ProjectSharedState;
}

export interface ViewExtras {
  view: { start: number; end: number };
  talkbackReceiveVolume: number;
  mixerOpen?: boolean | null;
  mixerHeight?: number | null;
  // the devices the project keeps, where they differ from the ones in use
  devices?: { input: string | null; output: string | null };
}

// The view state as written: every saved field, the timeline's view, the talkback volume and the
// session screen's extras, 28 keys.
export function buildViewState(s: AudioState, x: ViewExtras): SessionViewStateJson {
  const out: Record<string, unknown> = {};
  for (const k of FIELD_KEYS) {
    const f = spec(k);
    if (f.saved) out[f.saved] = savedValue(k, s[k]);
  }
  out.talkbackReceiveVolume = finite(x.talkbackReceiveVolume, 0.75);
  out.viewStartFrame = toFrame(x.view.start);
  out.viewEndFrame = toFrame(x.view.end);
  out.mixerOpen = typeof x.mixerOpen === "boolean" ? x.mixerOpen : null;
  out.mixerHeight = typeof x.mixerHeight === "number" && Number.isFinite(x.mixerHeight) ? x.mixerHeight : null;
  if (x.devices) {
    out.inputDevice = x.devices.input;
    out.outputDevice = x.devices.output;
  }
  return out as unknown as SessionViewStateJson;
}

// A peak list as the waveform keeps it; a value that is not a finite number (null in JSON) is 0.
// A large reply's peaks come read already (the page bridge's worker makes them Float32Arrays,
// nulls as 0) and are kept as they are: nothing writes into a waveform's peaks.
export function cleanPeaks(list: ReadonlyArray<number | null> | Float32Array | undefined): Float32Array {
  if (list instanceof Float32Array) return list;
  if (!list) return new Float32Array(0);
  const out = new Float32Array(list.length);
  for (let i = 0; i < list.length; i++) {
    const v = list[i];
    if (typeof v === "number" && Number.isFinite(v)) out[i] = v;
  }
  return out;
}

// The same values as a plain list, for a command's arguments.
export function peakArgument(list: ReadonlyArray<number | null> | Float32Array | undefined): number[] {
  return list ? Array.from(list, (v: number | null) => (typeof v === "number" && Number.isFinite(v) ? v : 0)) : [];
}

export interface WaveformSource {
  peaks?: ReadonlyArray<number | null> | Float32Array;
  peaks_l?: ReadonlyArray<number | null> | Float32Array;
  peaks_r?: ReadonlyArray<number | null> | Float32Array;
  channels?: number;
  duration_ms: number;
  duration_frames: number;
  sample_rate: number;
}

export function waveformOf(src: WaveformSource, startFrame: number): TrackWaveform {
  const wf: TrackWaveform = {
    peaks: cleanPeaks(src.peaks),
    channels: src.channels && src.channels > 0 ? src.channels : 1,
    durationMs: src.duration_ms,
    durationFrames: src.duration_frames,
    sampleRate: src.sample_rate,
    startFrame: toFrame(startFrame),
  };
  if (src.peaks_l && src.peaks_l.length > 0) wf.peaksL = cleanPeaks(src.peaks_l);
  if (src.peaks_r && src.peaks_r.length > 0) wf.peaksR = cleanPeaks(src.peaks_r);
  return wf;
}

export function errorText(e: unknown, fallback: string): string {
  if (typeof e === "string") return e;
  if (e instanceof Error && e.message) return e.message;
  if (e && typeof (e as { message?: unknown }).message === "string") return (e as { message: string }).message;
  return fallback;
}
