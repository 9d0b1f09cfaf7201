// Client of `sorvane-bridge-host`: the real native half (command table, dispatcher, virtual audio
// host) as a child process speaking JSON lines. One per participant, each with a home and data
// folder of its own.
import fs from "node:fs";
import path from "node:path";

import { bridgeHostBinary } from "./paths";
import { type Child, firstLine, startChild } from "./children";

export type DialogKind = "open-file" | "save-file" | "choose-folder";

export interface DialogRecord {
  kind: DialogKind;
  title: string;
  suggested_name?: string;
  filters: Array<{ name: string; extensions: string[] }>;
  scripted: boolean; // false: nothing was queued and the dialog was answered as cancelled
  answer: string | null;
}

export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface TapeSummary {
  frame: number; // host frame of the next period
  frames: number; // how many frames the figures cover
  channels: Array<{ peak: number; rms: number }>;
}

export type InputSource =
  | { kind: "silence" }
  | { kind: "constant"; value: number }
  | { kind: "impulses"; frames: number[]; value?: number }
  | { kind: "wav"; path: string; wav_channel?: number; start_frame?: number }
  | { kind: "loopback"; tape_channel: number; delay: number };

// A device of the virtual host; inputs/outputs are channel counts (0: lacks the direction,
// null: has it but its configuration cannot be read); a null name cannot be read.
export interface VirtualDevice {
  name: string | null;
  inputs?: number | null;
  outputs?: number | null;
}

export type Envelope = { ok: true; value: unknown } | { ok: false; error: string };

// A command's rejection: message is the native half's error text, unchanged.
export class NativeError extends Error {
  constructor(
    readonly command: string,
    readonly text: string,
  ) {
    super(text);
    this.name = "NativeError";
  }
}

interface Waiter<T> {
  pick: (item: T) => boolean;
  resolve: (item: T) => void;
}

export interface BridgeHostOptions {
  // The folder that holds the participant's HOME, XDG folders and the stub programs.
  root: string;
  // API_URL for get_api_url; undefined leaves it unset.
  apiUrl?: string;
  env?: Record<string, string>;
}

export interface ReceiverStats {
  primed: boolean;
  held: number;
  target_depth: number;
  dropped: number;
  stalls: number;
  silence_samples: number;
  concealed: number;
  skipped: number;
}

export class BridgeHost {
  readonly home: string;
  // The per-user data folder of the native half (settings, manifests, default recordings).
  readonly dataDir: string;
  readonly events: NativeEvent[] = [];
  readonly dialogs: DialogRecord[] = [];
  // Every command the page sent through its bridge, in order (not the test's own `call`s), with
  // when it was sent (ms since the epoch) and how long its answer took (-1 while running).
  readonly pageCalls: Array<{ cmd: string; args: Record<string, unknown>; at: number; ms: number }> = [];
  // Commands of the page held at the bench (they reach the native half once released).
  private held = new Map<string, Promise<void>>();
  private nextId = 1;
  private pending = new Map<number, (e: Envelope) => void>();
  private pendingText = new Map<number, (text: string) => void>();
  private eventListeners: Array<(e: NativeEvent) => void> = [];
  private eventWaiters: Array<Waiter<NativeEvent>> = [];
  private dialogWaiters: Array<Waiter<DialogRecord>> = [];
  private revealLog: string;

  // The page's calls of `cmd` from now on wait at the bench until the returned release is called,
  // as a slow native half would make them wait: two pages' starts can then be let go together.
  hold(cmd: string): () => void {
    let release!: () => void;
    this.held.set(cmd, new Promise<void>((r) => (release = r)));
    return () => {
      this.held.delete(cmd);
      release();
    };
  }

  // Resolves once a page call of `cmd` may go on.
  whenReleased(cmd: string): Promise<void> {
    return this.held.get(cmd) ?? Promise.resolve();
  }

  private constructor(
    private readonly child: Child,
    readonly root: string,
  ) {
    this.home = path.join(root, "home");
    this.dataDir = path.join(root, "home", ".local", "share", "Sorvane");
    this.revealLog = path.join(root, "revealed.log");
    child.onLine((line) => this.onLine(line));
    void child.exited.then(() => {
      const gone: Envelope = {
        ok: false,
        error: `the bridge host has exited:\n${child.stderr().slice(-2000)}`,
      };
      for (const r of this.pending.values()) r(gone);
      this.pending.clear();
      for (const r of this.pendingText.values()) r(JSON.stringify(gone));
      this.pendingText.clear();
    });
  }

  static async start(opts: BridgeHostOptions): Promise<BridgeHost> {
    const home = path.join(opts.root, "home");
    const bin = path.join(opts.root, "bin");
    fs.mkdirSync(path.join(home, ".local", "share"), { recursive: true });
    fs.mkdirSync(path.join(home, ".config"), { recursive: true });
    fs.mkdirSync(bin, { recursive: true });
    // reveal_in_file_browser opens the folder with xdg-open: the stub notes the path instead.
    const xdgOpen = path.join(bin, "xdg-open");
    fs.writeFileSync(
      xdgOpen,
      `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(opts.root, "revealed.log")}'\n`,
      { mode: 0o755 },
    );
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (v !== undefined && k !== "API_URL" && !k.startsWith("XDG_")) env[k] = v;
    }
    Object.assign(env, {
      HOME: home,
      XDG_DATA_HOME: path.join(home, ".local", "share"),
      XDG_CONFIG_HOME: path.join(home, ".config"),
      SORVANE_AUDIO_HOST: "virtual",
      // Every period is rendered, late rather than never: a loaded machine delays the host's
      // audio instead of dropping it.
      SORVANE_VIRTUAL_EVERY_PERIOD: "1",
      PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    });
    if (opts.apiUrl !== undefined) env.API_URL = opts.apiUrl;
    Object.assign(env, opts.env ?? {});
    if (!fs.existsSync(bridgeHostBinary)) {
      throw new Error(
        `${bridgeHostBinary} is missing: build it first (scripts/build.sh) or set SORVANE_BRIDGE_HOST`,
      );
    }
    const child = startChild(bridgeHostBinary, [], { cwd: opts.root, env });
    const host = new BridgeHost(child, opts.root);
    await firstLine(child, (line) => (line === '{"ready":true}' ? true : undefined));
    return host;
  }

  private onLine(line: string) {
    // An answer wanted as text is handed on without being parsed: the host writes it as
    // {"id":ID, followed by the rest of the reply envelope.
    const head = /^\{"id":(\d+),/.exec(line);
    if (head && this.pendingText.has(Number(head[1]))) {
      const r = this.pendingText.get(Number(head[1]))!;
      this.pendingText.delete(Number(head[1]));
      r(`{${line.slice(head[0].length)}`);
      return;
    }
    let m: Record<string, unknown>;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof m.event === "string") {
      const e: NativeEvent = { event: m.event, payload: m.payload };
      this.events.push(e);
      for (const fn of this.eventListeners) fn(e);
      this.eventWaiters = settle(this.eventWaiters, e);
    } else if (m.dialog && typeof m.dialog === "object") {
      const d = m.dialog as DialogRecord;
      this.dialogs.push(d);
      this.dialogWaiters = settle(this.dialogWaiters, d);
    } else if (typeof m.id === "number" && this.pending.has(m.id)) {
      const r = this.pending.get(m.id)!;
      this.pending.delete(m.id);
      r(m.ok ? { ok: true, value: m.value } : { ok: false, error: String(m.error) });
    }
  }

  private send(message: Record<string, unknown>): Promise<Envelope> {
    const id = this.nextId++;
    return new Promise<Envelope>((resolve) => {
      this.pending.set(id, resolve);
      this.child.proc.stdin!.write(`${JSON.stringify({ ...message, id })}\n`);
    });
  }

  // One command as the page sends it; the answer envelope as the shell's bridge receives it
  // (JSON text, {"ok":true,"value":...} or {"ok":false,"error":...}).
  invokeText(cmd: string, args: unknown = {}): Promise<string> {
    const id = this.nextId++;
    return new Promise<string>((resolve) => {
      this.pendingText.set(id, resolve);
      this.child.proc.stdin!.write(`${JSON.stringify({ cmd, args, id })}\n`);
    });
  }

  // One command as the page sends it; the answer envelope.
  invokeRaw(cmd: string, args: unknown = {}): Promise<Envelope> {
    return this.send({ cmd, args });
  }

  // One command: its value, or a NativeError with the native half's text.
  async call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    // A project root is a folder the user chose, so it is there: the native half never makes a
    // missing one (it would stand in for a drive that is away).
    if (cmd === "set_project_root" && typeof args.path === "string" && args.path !== "") {
      fs.mkdirSync(args.path, { recursive: true });
    }
    const e = await this.invokeRaw(cmd, args);
    if (!e.ok) throw new NativeError(cmd, e.error);
    return e.value as T;
  }

  // A test-only query of the host ("ping", "dialog", ...).
  async query<T = unknown>(name: string, fields: Record<string, unknown> = {}): Promise<T> {
    const e = await this.send({ ...fields, host: name });
    if (!e.ok) throw new Error(`host query ${name}: ${e.error}`);
    return e.value as T;
  }

  // Queues the answer of the next dialog of this kind: a path, or null for a cancel. A dialog
  // opened with nothing queued is answered as cancelled.
  scriptDialog(kind: DialogKind, answer: string | null): Promise<void> {
    // A folder chooser answers a folder that exists.
    if (kind === "choose-folder" && answer) fs.mkdirSync(answer, { recursive: true });
    return this.query("dialog", { kind, answer });
  }

  // --- the virtual audio host (every engine of this host runs on it) ---

  // Peak and RMS per output channel over the last `last` frames of the output tape (the host
  // keeps its last seconds), or over all of it.
  tape(last?: number): Promise<TapeSummary> {
    return this.query("tape", last === undefined ? {} : { last });
  }
  // Host frames (from `from` on) where an output channel rises to `threshold` after at least
  // `hold` quiet frames: where each impulse arrived. `frame` is the end of the tape.
  tapeOnsets(o: { threshold: number; channel?: number; from?: number; hold?: number }): Promise<{ frames: number[]; frame: number }> {
    return this.query("tape-onsets", o);
  }
  // When each host frame came round on the steady clock (ns, shared by every process of this
  // machine), or null once its tick is no longer remembered (some 40 s at 512 frames).
  frameTimes(frames: number[]): Promise<Array<number | null>> {
    return this.query<{ ns: Array<number | null> }>("frame-times", { frames }).then((r) => r.ns);
  }
  // The live-stream receiver's jitter buffer as it stands (null while no receiver runs): packets
  // held, the depth it aims at, packets dropped (late, excess or evicted), how often it ran dry
  // once playing and the silence filled in meanwhile (samples, interleaved stereo).
  receiver(): Promise<ReceiverStats | null> {
    return this.query("receiver");
  }
  clearTape(): Promise<void> {
    return this.query("clear-tape");
  }
  audioFrame(): Promise<number> {
    return this.query<{ frame: number }>("audio-frame").then((r) => r.frame);
  }
  // What input channel `channel` hears from now on (a WAV starts at the next period).
  setInputSource(channel: number, source: InputSource): Promise<void> {
    return this.query("input-source", { channel, source });
  }
  // Replaces the device list; defaults are indexes into it (null: no default device).
  setDevices(
    devices: VirtualDevice[],
    defaults: { input?: number | null; output?: number | null } = {},
  ): Promise<void> {
    return this.query("devices", {
      devices,
      default_input: defaults.input ?? null,
      default_output: defaults.output ?? null,
    });
  }
  // Makes device enumeration, or building or starting a stream of a direction, fail with the
  // message from now on; null clears it.
  failAudio(
    what: "enumerate" | "build" | "start",
    message: string | null,
    direction?: "input" | "output",
  ): Promise<void> {
    return this.query("fail", { what, message, ...(direction ? { direction } : {}) });
  }
  setIoLatency(direction: "input" | "output", seconds: number): Promise<void> {
    return this.query("io-latency", { direction, seconds });
  }
  streams(): Promise<Record<"input" | "output", { running: number; built: number }>> {
    return this.query("streams");
  }

  onEvent(fn: (e: NativeEvent) => void) {
    this.eventListeners.push(fn);
  }

  // The first event of this name (from now or already seen, when `since` is given as an index
  // into `events`) that matches pick.
  waitForEvent<T = unknown>(
    name: string,
    pick: (payload: T) => boolean = () => true,
    since = this.events.length,
  ): Promise<T> {
    const match = (e: NativeEvent) => e.event === name && pick(e.payload as T);
    const seen = this.events.slice(since).find(match);
    if (seen) return Promise.resolve(seen.payload as T);
    return new Promise((resolve) =>
      this.eventWaiters.push({ pick: match, resolve: (e) => resolve(e.payload as T) }),
    );
  }

  waitForDialog(
    pick: (d: DialogRecord) => boolean = () => true,
    since = this.dialogs.length,
  ): Promise<DialogRecord> {
    const seen = this.dialogs.slice(since).find(pick);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => this.dialogWaiters.push({ pick, resolve }));
  }

  // Folders that reveal_in_file_browser asked the file browser to open, in order.
  revealed(): string[] {
    if (!fs.existsSync(this.revealLog)) return [];
    return fs.readFileSync(this.revealLog, "utf8").split("\n").filter(Boolean);
  }

  // The recordings folder of a project, as the native half resolves it.
  recordingsDir(projectId: string): Promise<string> {
    return this.call<string>("get_recording_dir", { projectId });
  }

  stderr(): string {
    return this.child.stderr();
  }

  // Ends the host as the application's exit does (running commands answered first).
  close(): Promise<void> {
    return this.child.stop();
  }
}

function settle<T>(waiters: Array<Waiter<T>>, item: T): Array<Waiter<T>> {
  const rest: Array<Waiter<T>> = [];
  for (const w of waiters) {
    if (w.pick(item)) w.resolve(item);
    else rest.push(w);
  }
  return rest;
}
