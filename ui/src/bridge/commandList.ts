// Every native command with how it runs and the arguments it decodes, in the native decoding
// order. The command wrappers are typed against this list, and a browser-bench test checks it
// against the native half itself (names, run kinds, every key and its kind), so a misspelt
// command or key fails a test instead of a session.
//
// Argument kinds:
//   integer      a JSON number without fraction; `width` is the native range ("u8" .. "i64";
//                "usize" is an unsigned 64-bit count), `max` a lower limit of the command's own.
//                1.0 written as a fraction is refused.
//   float        any JSON number (an integer is accepted as a float).
//   string, bool
//   object       a record; `shape` names which one.
//   string-list, float-list, byte-list (integers 0..255)
// `optional: true` marks an argument the native half defaults when it is absent or null.

export type IntegerWidth = "u8" | "u16" | "u32" | "u64" | "usize" | "i64";
export type ObjectShape = "InputAssignment" | "SessionViewState";

export type ArgSpec =
  | {
      readonly kind: "integer";
      readonly width: IntegerWidth;
      readonly max?: number;
      readonly optional?: true;
    }
  | { readonly kind: "float"; readonly optional?: true }
  | { readonly kind: "string"; readonly optional?: true }
  | { readonly kind: "bool"; readonly optional?: true }
  | { readonly kind: "object"; readonly shape: ObjectShape; readonly optional?: true }
  | { readonly kind: "string-list"; readonly optional?: true }
  | { readonly kind: "float-list"; readonly optional?: true }
  | { readonly kind: "byte-list"; readonly optional?: true };

export type RunKind = "sync" | "async" | "ordered";

export interface CommandSpec {
  readonly run: RunKind;
  readonly args: { readonly [key: string]: ArgSpec };
}

// A track's input routing; channels are 0-based device channel indexes.
export type InputAssignment =
  | { type: "none" }
  | { type: "mono"; channel: number }
  | { type: "stereo"; left: number; right: number };

const int = <W extends IntegerWidth>(width: W) => ({ kind: "integer", width }) as const;
const u8 = int("u8");
const u16 = int("u16");
const u32 = int("u32");
const u64 = int("u64");
const usize = int("usize");
const i64 = int("i64");
const float = { kind: "float" } as const;
const string = { kind: "string" } as const;
const bool = { kind: "bool" } as const;
const stringList = { kind: "string-list" } as const;
const floatList = { kind: "float-list" } as const;
const byteList = { kind: "byte-list" } as const;
const object = <S extends ObjectShape>(shape: S) => ({ kind: "object", shape }) as const;
const capped = <A extends { kind: "integer" }, M extends number>(a: A, max: M) =>
  ({ ...a, max }) as const;
const opt = <A extends ArgSpec>(a: A) => ({ ...a, optional: true }) as const;

const none = {} as const;
const sync = <A extends CommandSpec["args"]>(args: A) => ({ run: "sync", args }) as const;
const async_ = <A extends CommandSpec["args"]>(args: A) => ({ run: "async", args }) as const;
const ordered = <A extends CommandSpec["args"]>(args: A) => ({ run: "ordered", args }) as const;

export const commandList = {
  // engine and transport
  init_audio_engine: sync({ sampleRate: u32, bufferSize: opt(capped(u32, 65536)) }),
  set_input_device: sync({ deviceName: opt(string) }),
  set_output_device: sync({ deviceName: opt(string) }),
  load_audio_file: sync({
    trackId: string,
    filePath: string,
    peakBins: opt(capped(usize, 100_000)),
    startFrame: opt(u64),
  }),
  unload_track: sync({ trackId: string }),
  transport_play: sync(none),
  transport_stop: sync(none),
  transport_rewind: sync(none),
  transport_set_position: sync({ frame: u64 }),
  get_transport_state: sync(none),
  set_click: sync({ enabled: bool }),
  set_click_volume: sync({ volume: float }),
  set_master_volume: sync({ volume: float }),
  set_click_tempo: sync({ bpm: u32, numerator: u8, denominator: u8 }),
  set_count_in: sync({ bars: u8 }),
  arm_count_in: sync(none),
  set_loop_region: sync({ enabled: bool, startFrame: u64, endFrame: u64 }),
  set_punch_region: sync({ enabled: bool, inFrame: u64, outFrame: u64 }),
  set_track_volume: sync({ trackId: string, volume: float }),
  set_track_pan: sync({ trackId: string, pan: float }),
  set_track_mute: sync({ trackId: string, muted: bool }),
  set_track_solo: sync({ trackId: string, solo: bool }),
  set_track_input_assignment: sync({ trackId: string, assignment: object("InputAssignment") }),
  set_track_input_trim: sync({ trackId: string, trimDb: float }),
  set_track_input_monitor: sync({ trackId: string, enabled: bool }),
  get_input_channel_count: sync(none),
  set_manual_latency: sync({ offsetFrames: i64 }),
  get_latency_info: sync(none),
  arm_track: sync({ trackId: string }),
  disarm_track: sync({ trackId: string }),
  is_track_armed: sync({ trackId: string }),
  is_recording: sync(none),
  set_stream_only: sync({ enabled: bool }),
  // devices, files, picker, server URL
  list_audio_devices: sync(none),
  get_audio_file_info: sync({ filePath: string }),
  pick_audio_file: sync(none),
  get_api_url: sync(none),
  // local project store
  get_app_settings: sync(none),
  set_project_root: sync({ path: string }),
  set_audio_device_prefs: sync({
    inputDevice: opt(string),
    outputDevice: opt(string),
    talkbackDeviceId: opt(string),
  }),
  reveal_in_file_browser: sync({ path: string }),
  pick_project_root: async_(none),
  start_recording: sync({ projectId: string }),
  stop_recording: sync(none),
  discard_recording: sync(none),
  save_local_take: ordered({
    projectId: string,
    takeId: string,
    trackId: string,
    wavPath: string,
    startFrame: u64,
    durationFrames: u64,
    sampleRate: u32,
    projectName: string,
    trackName: string,
    trackNumber: u32,
    bpm: u32,
    beatsPerBar: u32,
    channels: u16,
    peaks: opt(floatList),
    peaksL: opt(floatList),
    peaksR: opt(floatList),
  }),
  load_local_takes: ordered({ projectId: string }),
  remove_local_take: ordered({ projectId: string, takeId: string }),
  remove_local_takes_for_track: ordered({ projectId: string, trackId: string }),
  save_view_state: ordered({ projectId: string, viewState: object("SessionViewState") }),
  load_view_state: ordered({ projectId: string }),
  get_recording_dir: ordered({ projectId: string }),
  list_local_take_ids: ordered({ projectId: string }),
  list_local_take_files: ordered({ projectId: string }),
  is_take_file_gone: sync({ wavPath: string }),
  set_manifest_project_info: ordered({
    projectId: string,
    projectName: string,
    bpm: u32,
    timeSig: string,
    sampleRate: u32,
  }),
  import_audio_file: async_({
    trackId: string,
    filePath: opt(string),
    fileBytes: opt(string),
    projectSampleRate: u32,
    peakBins: opt(capped(usize, 100_000)),
  }),
  // server transfer
  upload_take_opus: async_({
    takeId: string,
    trackId: string,
    projectId: string,
    wavPath: string,
    apiUrl: string,
    authToken: string,
    sampleRate: u32,
    durationMs: opt(u64),
    startFrame: opt(u64),
  }),
  upload_take_flac: async_({
    takeId: string,
    trackId: string,
    projectId: string,
    wavPath: string,
    apiUrl: string,
    authToken: string,
    sampleRate: u32,
  }),
  sync_project_takes: async_({
    projectId: string,
    trackIds: stringList,
    apiUrl: string,
    authToken: string,
  }),
  download_single_take: async_({
    projectId: string,
    takeId: string,
    trackId: string,
    apiUrl: string,
    authToken: string,
  }),
  export_take: async_({
    projectId: string,
    takeId: string,
    trackName: string,
    trackNumber: u32,
    projectName: string,
    bpm: u32,
    beatsPerBar: u32,
    sampleRate: u32,
    startFrame: u64,
    compPass: u32,
    apiUrl: string,
    authToken: string,
    useFlac: bool,
  }),
  save_file_from_url: async_({
    apiUrl: string,
    takeId: string,
    format: string,
    authToken: string,
    defaultName: string,
  }),
  // live streaming
  start_stream_sender: sync({ sampleRate: u32 }),
  start_stream_receiver: sync({ sampleRate: u32 }),
  stop_streaming: sync(none),
  stream_audio_in: sync({ sequence: u32, data: byteList }),
} as const satisfies Record<string, CommandSpec>;

export type CommandName = keyof typeof commandList;

// The TypeScript type of one argument's value.
export type ArgValue<A extends ArgSpec> = A extends { kind: "integer" | "float" }
  ? number
  : A extends { kind: "string" }
    ? string
    : A extends { kind: "bool" }
      ? boolean
      : A extends { kind: "object"; shape: "InputAssignment" }
        ? InputAssignment
        : A extends { kind: "object" }
          ? object
          : A extends { kind: "string-list" }
            ? string[]
            : number[];

type Args<N extends CommandName> = (typeof commandList)[N]["args"];
type RequiredKeys<T> = { [K in keyof T]: T[K] extends { optional: true } ? never : K }[keyof T];
type OptionalKeys<T> = { [K in keyof T]: T[K] extends { optional: true } ? K : never }[keyof T];
type Simplify<T> = { [K in keyof T]: T[K] };

// The argument object of command N: required keys with their value types, optional keys that
// may be left out or passed as undefined (left out on the wire).
export type CommandArgs<N extends CommandName> = Simplify<
  { [K in RequiredKeys<Args<N>>]: Args<N>[K] extends ArgSpec ? ArgValue<Args<N>[K]> : never } & {
    [K in OptionalKeys<Args<N>>]?: Args<N>[K] extends ArgSpec
      ? ArgValue<Args<N>[K]> | undefined
      : never;
  }
>;

export const commandNames = Object.keys(commandList) as CommandName[];
