// The store's tests drive it against a scripted native half: every command is recorded in
// `sb.calls` and answered by `sb.answer`; the server is a recorder of requests whose GET answers
// `sb.sharedReply`. Test files mock the API client with `clientMock` and load a fresh store per
// test with `loadStore`.
import { vi } from "vitest";

export type Call = { cmd: string; args: Record<string, unknown> };

export const T1 = "11111111-1111-4111-8111-111111111111";
export const T2 = "22222222-2222-4222-8222-222222222222";

export const localTake = (takeId: string, trackId: string, wavPath: string, startFrame = 0) => ({
  take_id: takeId,
  track_id: trackId,
  wav_path: wavPath,
  start_frame: startFrame,
  duration_frames: 44100,
  duration_ms: 1000,
  sample_rate: 44100,
  peaks: [0.5, null],
  peaks_l: [0.5],
  peaks_r: [],
  channels: 1,
});

export const loaded = {
  peaks: [0.1],
  peaks_l: [0.1],
  peaks_r: [0.2],
  duration_ms: 1000,
  duration_frames: 44100,
  sample_rate: 44100,
  channels: 2,
};

export function defaultAnswers(cmd: string): unknown {
  switch (cmd) {
    case "load_local_takes":
      return { takes: [], missing: [] };
    case "load_view_state":
      return {};
    case "get_input_channel_count":
      return 2;
    case "list_local_take_ids":
      return [];
    case "load_audio_file":
      return loaded;
    case "list_audio_devices":
      return { inputs: [], outputs: [] };
    case "get_app_settings":
      return { project_root: "/music", input_device: null, output_device: null, talkback_device_id: null };
    default:
      return null;
  }
}

interface Script {
  calls: Call[];
  answer: (cmd: string, args: Record<string, unknown>) => unknown;
  requests: Array<{ method: string; path: string; body?: unknown }>;
  sharedReply: unknown;
  listeners: Map<string, (payload: unknown) => void>;
}

// One script for every copy of this module: each fresh store loads its own copy (the mocked API
// client among them).
const g = globalThis as { __storeScript?: Script };
export const sb: Script = (g.__storeScript ??= {
  calls: [],
  answer: defaultAnswers,
  requests: [],
  sharedReply: {},
  listeners: new Map(),
});

export const clientMock = {
  getApiBase: () => "http://127.0.0.1:8787",
  getToken: () => "tok",
  setReloadGuard: () => {},
  apiFetch: async (method: string, path: string, body?: unknown) => {
    sb.requests.push({ method, path, body });
    return method === "GET" ? sb.sharedReply : undefined;
  },
};

export function installBridge(): void {
  sb.calls = [];
  sb.requests.length = 0;
  sb.sharedReply = {};
  sb.answer = defaultAnswers;
  vi.stubGlobal("window", {
    __SORVANE_BRIDGE__: {
      invoke(cmd: string, args: Record<string, unknown>) {
        sb.calls.push({ cmd, args });
        try {
          const v = sb.answer(cmd, args);
          return v instanceof Promise ? v : Promise.resolve(v ?? null);
        } catch (e) {
          return Promise.reject(e);
        }
      },
      listen: (event: string, cb: (payload: unknown) => void) => {
        sb.listeners.set(event, cb);
        return 1;
      },
      unlisten: () => {},
    },
  });
  vi.stubGlobal("localStorage", { getItem: () => null, setItem: () => {}, removeItem: () => {} });
}

// The upload queue of the store loaded last: its retry timer must not outlive the test, or it
// sends upload commands into the next test's recorded calls. Nor must its debounced save: a test
// that ends within half a second of a change would have it written into the next test's calls.
let loadedQueue: typeof import("../uploadQueue") | null = null;
let loadedPersistence: typeof import("../persistence") | null = null;

export async function loadStore() {
  vi.resetModules();
  const store = await import("../audioStore");
  const links = await import("../links");
  const settings = await import("../../settings/settings");
  loadedQueue = await import("../uploadQueue");
  loadedPersistence = await import("../persistence");
  return { store, links, settings, queue: loadedQueue };
}

export function quietConsole(): void {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
}

export function teardown(): void {
  loadedQueue?.resetUploadQueueForTests();
  loadedQueue = null;
  loadedPersistence?.cancelPendingSave();
  loadedPersistence = null;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
}

// The commands after the last one named `cmd` (after the last engine start, by default).
export function callsAfter(cmd = "init_audio_engine"): Call[] {
  const i = sb.calls.map((c) => c.cmd).lastIndexOf(cmd);
  return sb.calls.slice(i + 1);
}

// A promise the test resolves by hand, for a command that must stay pending.
export function gate<T = unknown>(): { promise: Promise<T>; open: (v: T) => void } {
  let open!: (v: T) => void;
  const promise = new Promise<T>((r) => (open = r));
  return { promise, open };
}
