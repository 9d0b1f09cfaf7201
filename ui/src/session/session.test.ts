import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The session connection against a fake socket and a fake clock; the store is a set of spies.
const store = vi.hoisted(() => ({
  applyRemoteMixAction: vi.fn(async () => {}),
  applyRemoteSessionSetting: vi.fn(),
  applyRemoteSharedState: vi.fn(async () => {}),
  applyTransportSnapshot: vi.fn(async () => {}),
  saveSessionState: vi.fn(),
  downloadNewTake: vi.fn(async () => {}),
  notifyTracksChanged: vi.fn(),
  syncRemoteTakes: vi.fn(async () => {}),
  exitStreamOnlyMode: vi.fn(async () => {}),
  yieldRecording: vi.fn(async () => true),
  keepRunningTake: vi.fn(),
  showRecordingError: vi.fn(),
  showRecordRefused: vi.fn(),
  applyServerTakeGone: vi.fn(),
  heardLivePosition: vi.fn(),
  isListening: vi.fn(() => false),
  audioState: {
    playing: false,
    recording: false,
    isRecordingLocally: false,
    currentRecTrackId: null as string | null,
    recordingStartFrame: 0,
    positionFrames: 0,
    sampleRate: 48_000,
    mutedTracks: {} as Record<string, boolean>,
    clickOn: false,
    bpm: 120,
    timeSigNumerator: 4,
    timeSigDenominator: 4,
  },
}));
const bridge = vi.hoisted(() => ({
  calls: [] as Array<{ name: string; args: unknown }>,
  listeners: new Map<string, (e: { payload: unknown }) => void>(),
}));

vi.mock("../audio/audioStore", () => store);
const client = vi.hoisted(() => ({ back: [] as Array<() => void> }));
vi.mock("../api/client", () => ({
  getApiBase: () => "https://api.example.test",
  getToken: () => "secret-token",
  onServerBack: (fn: () => void) => client.back.push(fn),
}));
const server = vi.hoisted(() => ({ tracks: ["t1", "t2"] }));
vi.mock("../api/tracks", () => ({ listTracks: async () => server.tracks.map((id) => ({ id })) }));
const project = vi.hoisted(() => ({ bpm: 120, time_sig: "4/4" }));
vi.mock("../api/projects", () => ({ getProject: async () => ({ ...project }) }));
vi.mock("../bridge", () => ({
  listenEvent: async (name: string, fn: (e: { payload: unknown }) => void) => {
    bridge.listeners.set(name, fn);
    return () => bridge.listeners.delete(name);
  },
}));
vi.mock("../bridge/commands", () => ({
  call: async (name: string, args: unknown) => {
    bridge.calls.push({ name, args });
    return null;
  },
}));

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  binaryType = "blob";
  sent: Array<string | Uint8Array> = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(d: string | Uint8Array) {
    this.sent.push(d);
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({});
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(type: string, payload?: unknown) {
    this.onmessage?.({ data: JSON.stringify({ type, payload }) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
  json() {
    return this.sent.filter((d): d is string => typeof d === "string").map((d) => JSON.parse(d));
  }
}
const last = () => FakeSocket.all[FakeSocket.all.length - 1];

async function load() {
  vi.resetModules();
  const conn = await import("./connection");
  conn.setSocketFactory((url) => new FakeSocket(url));
  const session = await import("./session");
  const relay = await import("./relay");
  const links = await import("../audio/links");
  session.setTrackIdsProvider(() => ["t1", "t2"]);
  return { conn, session, relay, links };
}

let logs: string[] = [];
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  FakeSocket.all = [];
  bridge.calls = [];
  bridge.listeners.clear();
  server.tracks = ["t1", "t2"];
  Object.assign(project, { bpm: 120, time_sig: "4/4" });
  Object.assign(store.audioState, { recording: false, isRecordingLocally: false, currentRecTrackId: null, recordingStartFrame: 0, mutedTracks: {}, clickOn: false });
  logs = [];
  for (const f of Object.values(store)) if (typeof f === "function") (f as ReturnType<typeof vi.fn>).mockClear();
  for (const level of ["log", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...a: unknown[]) => {
      logs.push(a.map(String).join(" "));
    });
  }
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("session socket", () => {
  it("reaches the server over wss for an https base, and logs neither the URL nor the token", async () => {
    const { session, conn } = await load();
    expect(conn.sessionSocketUrl("http://127.0.0.1:8787/", "p 1", "a.b")).toBe("ws://127.0.0.1:8787/ws/sessions/p%201?token=a.b");
    session.connectToSession("p1");
    expect(last().url).toBe("wss://api.example.test/ws/sessions/p1?token=secret-token");
    last().open();
    last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    last().onmessage?.({ data: "not json" });
    session.disconnectFromSession();
    expect(logs.join("\n")).not.toContain("secret-token");
  });

  it("retries at 1, 2, 4, 8, 16 s and then every 5 s for as long as the session is open; a good open resets the count and catches up", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    last().open();
    expect(session.sessionState.wsStatus).toBe("connected");
    last().drop();
    expect(session.sessionState.wsStatus).toBe("reconnecting");
    expect(session.sessionState.retryAt).toBe(Date.now() + 1000);
    await vi.advanceTimersByTimeAsync(999);
    expect(FakeSocket.all).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.all).toHaveLength(2);
    last().open();
    expect(session.sessionState.isConnected).toBe(true);
    expect(session.sessionState.retryAt).toBe(null);
    await vi.waitFor(() => expect(store.syncRemoteTakes).toHaveBeenCalledWith("p1", ["t1", "t2"]));
    expect(store.notifyTracksChanged).toHaveBeenCalledTimes(1);

    // Closes in a row without an open: the quick tries, then the capped wait, without end.
    last().drop();
    for (const delay of [1000, 2000, 4000, 8000, 16000, 5000, 5000, 5000, 5000]) {
      const n = FakeSocket.all.length;
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(FakeSocket.all).toHaveLength(n);
      await vi.advanceTimersByTimeAsync(1);
      expect(FakeSocket.all).toHaveLength(n + 1);
      last().drop();
    }
    expect(session.sessionState.wsStatus).toBe("reconnecting");
    // A try that neither opens nor fails (a link that drops what is sent) is given up in time.
    await vi.advanceTimersByTimeAsync(5000);
    const hanging = last();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(hanging.readyState).toBe(3);
    await vi.advanceTimersByTimeAsync(5000);
    expect(last()).not.toBe(hanging);
    last().open();
    expect(session.sessionState.wsStatus).toBe("connected");
    session.disconnectFromSession();
  });

  it("tries at once on Retry Now, when the server answers again or the network is back, but not while a try is under way", async () => {
    const online: Array<() => void> = [];
    vi.stubGlobal("addEventListener", (type: string, fn: () => void) => type === "online" && online.push(fn));
    const { session } = await load();
    vi.unstubAllGlobals();
    session.connectToSession("p1");
    last().open();
    for (const fn of [() => session.retrySession(), () => client.back.forEach((f) => f()), () => online.forEach((f) => f())]) {
      // a drop well into the schedule: the next try is 16 s away
      for (let i = 0; i < 4; i++) {
        last().drop();
        await vi.advanceTimersByTimeAsync(8000);
      }
      last().drop();
      const n = FakeSocket.all.length;
      expect(session.sessionState.retryAt).toBe(Date.now() + 16000);
      fn();
      expect(FakeSocket.all).toHaveLength(n + 1);
      expect(session.sessionState.retryAt).toBe(null);
      fn(); // the try is under way
      expect(FakeSocket.all).toHaveLength(n + 1);
      last().open();
      expect(session.sessionState.wsStatus).toBe("connected");
      fn(); // an open socket is kept
      expect(FakeSocket.all).toHaveLength(n + 1);
    }
    session.disconnectFromSession();
  });

  it.each([
    { name: "records, the server's grace long", recording: true, local: true, grace: 32_000, waits: [1000, 2000, 2000, 2000, 2000, 2000] },
    { name: "records, the server's grace short", recording: true, local: true, grace: 4000, waits: [1000, 1000, 1000, 1000, 1000, 1000] },
    { name: "listens", recording: true, local: false, grace: 4000, waits: [1000, 2000, 2000, 2000, 2000, 2000] },
    { name: "has no take running", recording: false, local: false, grace: 4000, waits: [1000, 2000, 4000, 8000, 16000, 5000] },
  ])("while this page $name, the tries wait $waits", async ({ recording, local, grace, waits }) => {
    const { session } = await load();
    session.connectToSession("p1");
    last().receive("session_started", { recorder_grace_ms: grace });
    last().open();
    Object.assign(store.audioState, { recording, isRecordingLocally: local });
    const seen: number[] = [];
    for (let i = 0; i < waits.length; i++) {
      last().drop();
      seen.push(session.sessionState.retryAt! - Date.now());
      await vi.advanceTimersByTimeAsync(seen[i]);
    }
    expect(seen).toEqual(waits);
    session.disconnectFromSession();
  });

  it("gives a socket that goes silent while live audio comes in up for a fresh one, until one opens", async () => {
    const { session, conn } = await load();
    session.connectToSession("p1");
    const first = last();
    first.open();
    const frame = () => last().onmessage?.({ data: new Uint8Array([0, 0, 0, 1, 9]).buffer });
    // Between takes a quiet socket is kept, however long.
    first.receive("state_sync", {});
    await vi.advanceTimersByTimeAsync(10_000);
    expect(FakeSocket.all.length).toBe(1);
    // The stream comes, then nothing at all for a second: a fresh socket, the old one closed.
    frame();
    await vi.advanceTimersByTimeAsync(conn.LIVE_SILENCE_MS - 300);
    expect(FakeSocket.all.length).toBe(1);
    await vi.advanceTimersByTimeAsync(600);
    expect(FakeSocket.all.length).toBe(2);
    expect(first.readyState).toBe(3);
    expect(session.sessionState.wsStatus).toBe("reconnecting");
    // One that does not open is replaced in turn; one that opens is kept while the stream is
    // still away (the server answers: the hold-up is the sender's), and once it comes again the
    // watch starts over.
    await vi.advanceTimersByTimeAsync(conn.LIVE_SILENCE_MS + 300);
    expect(FakeSocket.all.length).toBe(3);
    last().open();
    expect(session.sessionState.wsStatus).toBe("connected");
    await vi.advanceTimersByTimeAsync(5000);
    expect(FakeSocket.all.length).toBe(3);
    // The page itself standing still (its timers late) is not the socket's silence.
    frame();
    vi.setSystemTime(Date.now() + 3000);
    await vi.advanceTimersByTimeAsync(300);
    expect(FakeSocket.all.length).toBe(3);
    frame();
    await vi.advanceTimersByTimeAsync(conn.LIVE_SILENCE_MS + 300);
    expect(FakeSocket.all.length).toBe(4);
    // A link that stays down: fresh sockets only while the stream was heard within its memory.
    await vi.advanceTimersByTimeAsync(conn.STREAM_MEMORY_MS + 5000);
    const made = FakeSocket.all.length;
    expect(made).toBeLessThanOrEqual(4 + conn.STREAM_MEMORY_MS / conn.LIVE_SILENCE_MS);
    // From then on only the reconnect schedule tries: a socket that never opens is given up once
    // its time to open is over, and the next try waits its turn.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(FakeSocket.all.length - made).toBeLessThanOrEqual(30_000 / conn.CONNECT_TIMEOUT_MS);
    session.disconnectFromSession();
  });

  it.each([
    ["its stop", "session_setting", { setting: { type: "stop_recording" }, user_id: "u2" }],
    ["the recorder's control let go", "control_released", {}],
  ])("keeps a socket that goes quiet once the take is over (%s), and watches the next take's stream", async (_, type, payload) => {
    const { session, conn } = await load();
    session.connectToSession("p1");
    const first = last();
    first.open();
    first.onmessage?.({ data: new Uint8Array([0, 0, 0, 1, 9]).buffer });
    first.receive(type, payload);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(FakeSocket.all.length).toBe(1);
    expect(session.sessionState.wsStatus).toBe("connected");
    first.onmessage?.({ data: new Uint8Array([0, 0, 0, 1, 9]).buffer });
    await vi.advanceTimersByTimeAsync(conn.LIVE_SILENCE_MS + 300);
    expect(FakeSocket.all.length).toBe(2);
    session.disconnectFromSession();
  });

  it("renews a recorder's socket whose live audio goes unacknowledged, and only then", async () => {
    const { conn } = await load();
    const c = new conn.SessionConnection("p1", "tok", "http://127.0.0.1:1");
    c.connect();
    last().open();
    // The page sends a frame every 20 ms; the server acknowledges what arrived every 200 ms
    // while `hears` (and at all only when `acks`).
    let seq = 0;
    let [acks, hears, sending] = [false, true, true];
    const out = setInterval(() => {
      if (!sending) return;
      c.noteLiveOut();
      c.sendBinary(new Uint8Array([0, 0, seq >> 8, seq & 255, 9]));
      seq += 1;
    }, 20);
    const told = setInterval(() => acks && hears && last().readyState === 1 && last().receive("live_ack", { sequence: seq - 1 }), 200);
    // A server that never acknowledges is not second-guessed.
    await vi.advanceTimersByTimeAsync(5000);
    expect(FakeSocket.all.length).toBe(1);
    acks = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(FakeSocket.all.length).toBe(1);
    // The page itself stands still for 2 s (what was sent meanwhile is acknowledged late): kept.
    vi.setSystemTime(Date.now() + 2000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.all.length).toBe(1);
    // What it sends stops getting through: a fresh socket once a frame has waited ACK_WAIT_MS.
    hears = false;
    await vi.advanceTimersByTimeAsync(conn.ACK_WAIT_MS - 300);
    expect(FakeSocket.all.length).toBe(1);
    await vi.advanceTimersByTimeAsync(600);
    expect(FakeSocket.all.length).toBe(2);
    expect(FakeSocket.all[0].readyState).toBe(3);
    // One that does not open is replaced in turn; one that opens and is heard is kept.
    await vi.advanceTimersByTimeAsync(conn.LIVE_SILENCE_MS + 300);
    expect(FakeSocket.all.length).toBe(3);
    last().open();
    hears = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(FakeSocket.all.length).toBe(3);
    expect(c.renewals).toBe(2);
    // No live audio going out (the take is over): an unacknowledged frame is no reason, nor when
    // the next take's audio starts.
    hears = false;
    sending = false;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(FakeSocket.all.length).toBe(3);
    sending = true;
    await vi.advanceTimersByTimeAsync(conn.ACK_WAIT_MS / 2);
    expect(FakeSocket.all.length).toBe(3);
    hears = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(FakeSocket.all.length).toBe(3);
    clearInterval(out);
    clearInterval(told);
    c.close();
  });

  it("does not reconnect after a planned close", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    last().open();
    session.disconnectFromSession();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSocket.all).toHaveLength(1);
    expect(session.sessionState.wsStatus).toBe("disconnected");
  });
});

describe("messages", () => {
  it("drops the own echo once by nonce, applies a second copy, and warns when not open", async () => {
    const { session, links } = await load();
    session.connectToSession("p1");
    links.sessionLinks.sendSessionSetting({ type: "click", enabled: true });
    expect(logs.some((l) => l.includes("sendSessionSetting failed — WebSocket not open"))).toBe(true);
    last().open();
    links.sessionLinks.sendMixState("t1", { type: "mute", muted: true });
    links.sessionLinks.sendSessionSetting({ type: "click", enabled: true });
    const [kept, mix, setting] = last().json(); // the click made before the socket opened goes first
    expect(kept.payload.setting).toEqual({ type: "click", enabled: true });
    expect(mix.payload.nonce).toMatch(/^1000000-\d+$/);
    expect(mix).toEqual({ type: "mix_state", payload: { track_id: "t1", action: { type: "mute", muted: true }, nonce: mix.payload.nonce } });
    last().receive("mix_state", { ...mix.payload, user_id: "me" });
    last().receive("session_setting", { ...setting.payload, user_id: "me" });
    expect(store.applyRemoteMixAction).not.toHaveBeenCalled();
    expect(store.applyRemoteSessionSetting).not.toHaveBeenCalled();
    last().receive("session_setting", { ...setting.payload, user_id: "me" });
    expect(store.applyRemoteSessionSetting).toHaveBeenCalledWith({ type: "click", enabled: true });
  });

  it.each([
    // [what the server tells this page after its own play, the settings it then applies]
    ["another's stop before the own play's echo: the own play came last and is applied again", ["other", "echo"], ["stop", "play"]],
    ["another's stop after the echo: the stop came last", ["echo", "other"], ["stop"]],
    ["another's stop heard before the own play was made: the echo changes nothing", ["other-before", "echo"], ["stop"]],
  ])("a transport press crossing another's: %s", async (_what, order, applied) => {
    const { session, links } = await load();
    session.connectToSession("p1");
    last().open();
    const other = { setting: { type: "stop", position_frames: 100 }, nonce: "theirs", user_id: "them" };
    if (order[0] === "other-before") last().receive("session_setting", other);
    links.sessionLinks.sendSessionSetting({ type: "play", position_frames: 4800 });
    const own = last().json().at(-1);
    for (const step of order) {
      if (step === "other") last().receive("session_setting", other);
      if (step === "echo") last().receive("session_setting", { ...own.payload, user_id: "me" });
    }
    await vi.waitFor(() => expect(store.applyRemoteSessionSetting).toHaveBeenCalledTimes(applied.length));
    expect(store.applyRemoteSessionSetting.mock.calls.map((c) => ((c as unknown[])[0] as { type: string }).type)).toEqual(applied);
  });

  it("changes made while the socket is down go out once it is back, newest per key, after the server's state", async () => {
    const { session, links } = await load();
    session.connectToSession("p1");
    last().open();
    last().drop();
    expect(links.sessionLinks.isOnline()).toBe(false);
    const l = links.sessionLinks;
    l.sendMixState("t1", { type: "mute", muted: true });
    l.sendSessionSetting({ type: "loop", enabled: true, start_frame: 0, end_frame: 100 });
    l.sendMixState("t1", { type: "mute", muted: false }); // the newest of a key wins
    l.sendMixState("t2", { type: "volume", volume: 0.5 });
    l.sendSessionSetting({ type: "play", position_frames: 0 }); // a moment of the transport: not kept
    l.sendSessionSetting({ type: "set_tempo", bpm: 90, numerator: 3, denominator: 4 });
    let order: string[] = [];
    store.applyRemoteSharedState.mockImplementation(async () => void order.push("shared-state"));
    await vi.advanceTimersByTimeAsync(1000);
    last().open();
    await vi.waitFor(() => expect(last().json()).toHaveLength(4));
    order = [...order, ...last().json().map((m) => `${m.type}:${JSON.stringify(m.payload.action ?? m.payload.setting)}`)];
    expect(order).toEqual([
      "shared-state",
      'session_setting:{"type":"loop","enabled":true,"start_frame":0,"end_frame":100}',
      'mix_state:{"type":"mute","muted":false}',
      'mix_state:{"type":"volume","volume":0.5}',
      'session_setting:{"type":"set_tempo","bpm":90,"numerator":3,"denominator":4}',
    ]);
    // the refetched state keeps this participant's newer values of what it changed
    expect(store.applyRemoteSharedState).toHaveBeenCalledWith("p1", {
      fields: ["loopEnabled", "loopStartFrame", "loopEndFrame"],
      entries: [["mutedTracks", "t1"], ["trackVolumes", "t2"]],
    });
    expect(store.saveSessionState).toHaveBeenCalledTimes(1);
    expect(links.sessionLinks.isOnline()).toBe(true);
  });

  it("a reconnection tells the server of the take still running here and catches up on the project's tempo", async () => {
    const { session, links } = await load();
    session.connectToSession("p1");
    last().open();
    Object.assign(store.audioState, { isRecordingLocally: true, currentRecTrackId: "t1", recordingStartFrame: 4800 });
    // Another participant set the tempo and metre while this socket was down.
    project.bpm = 150;
    project.time_sig = "3/4";
    last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    last().open();
    expect(last().json()[0]).toMatchObject({
      type: "session_setting",
      payload: { setting: { type: "start_recording", track_id: "t1", start_frame: 4800 } },
    });
    await vi.waitFor(() =>
      expect(store.applyRemoteSessionSetting).toHaveBeenCalledWith({ type: "set_tempo", bpm: 150, numerator: 3, denominator: 4 }),
    );
    // Another's take began while this socket was down: the server refuses the announcement, and
    // the take that ran on here is kept (its own stop files it), the server's line shown.
    const refusal = { message: "Another participant is recording; wait until they stop", setting: "start_recording" };
    last().receive("error", refusal);
    expect(store.yieldRecording).not.toHaveBeenCalled();
    expect(store.showRecordRefused).toHaveBeenCalledWith(refusal.message);
    // A refusal of a start that was not announced again gives way as before.
    last().receive("error", refusal);
    await vi.waitFor(() => expect(store.yieldRecording).toHaveBeenCalledTimes(1));

    // Not after the take, and not over a tempo this participant entered meanwhile (it goes out).
    store.audioState.isRecordingLocally = false;
    store.applyRemoteSessionSetting.mockClear();
    last().drop();
    links.sessionLinks.sendSessionSetting({ type: "set_tempo", bpm: 90, numerator: 4, denominator: 4 });
    await vi.advanceTimersByTimeAsync(1000);
    last().open();
    await vi.waitFor(() => expect(last().json().map((m) => m.payload.setting?.type)).toEqual(["set_tempo"]));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.applyRemoteSessionSetting).not.toHaveBeenCalled();
  });

  it("checks every field of a received change and drops bad ones", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    last().open();
    const bad: Array<[string, unknown]> = [
      ["mix_state", { track_id: "t9", action: { type: "mute", muted: true } }],
      ["mix_state", { track_id: "t1", action: { type: "volume", volume: 5 } }],
      ["mix_state", { track_id: "t1", action: { type: "volume", volume: Number.NaN } }],
      ["mix_state", { track_id: "t1", action: { type: "pan", pan: "0.5" } }],
      ["mix_state", { track_id: "t1", action: { type: "toString" } }],
      ["mix_state", { track_id: "t1", action: null }],
      ["session_setting", { setting: { type: "play", position_frames: -1 } }],
      ["session_setting", { setting: { type: "set_position", frame: 10.5 } }],
      ["session_setting", { setting: { type: "loop", enabled: true, start_frame: 0 } }],
      ["session_setting", { setting: { type: "start_recording", track_id: "other", start_frame: 0 } }],
      ["session_setting", { setting: { type: "set_tempo", bpm: 120, numerator: 4.5, denominator: 4 } }],
      ["session_setting", { setting: { type: "click", enabled: 1 } }],
      ["session_setting", { setting: "stop_recording" }],
    ];
    for (const [type, payload] of bad) last().receive(type, payload);
    await vi.advanceTimersByTimeAsync(0); // the unknown tracks are looked up in a fresh list first
    expect(store.applyRemoteMixAction).not.toHaveBeenCalled();
    expect(store.applyRemoteSessionSetting).not.toHaveBeenCalled();
    expect(logs.filter((l) => l.includes("dropped a malformed"))).toHaveLength(bad.length);

    last().receive("mix_state", { track_id: "t2", action: { type: "pan", pan: -1, extra: "x" }, nonce: "n" });
    last().receive("session_setting", { setting: { type: "start_recording", track_id: "t1", start_frame: 48000, x: 1 }, nonce: "n" });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.applyRemoteMixAction).toHaveBeenCalledWith("t2", { type: "pan", pan: -1 });
    expect(store.applyRemoteSessionSetting).toHaveBeenCalledWith({ type: "start_recording", track_id: "t1", start_frame: 48000 });
  });

  it("a recording on a track created a moment ago is applied once a fresh track list shows it, in arrival order", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    last().open();
    server.tracks = ["t1", "t2", "t3"]; // created by the other participant; this page lists t1, t2
    last().receive("session_setting", { setting: { type: "start_recording", track_id: "t3", start_frame: 0 }, nonce: "a" });
    last().receive("mix_state", { track_id: "t3", action: { type: "mute", muted: true }, nonce: "b" });
    last().receive("session_setting", { setting: { type: "stop_recording" }, nonce: "c" });
    last().receive("mix_state", { track_id: "t9", action: { type: "mute", muted: true }, nonce: "d" });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.notifyTracksChanged).toHaveBeenCalled();
    expect(store.applyRemoteSessionSetting.mock.calls.map((c) => (c as unknown[])[0])).toEqual([
      { type: "start_recording", track_id: "t3", start_frame: 0 },
      { type: "stop_recording" },
    ]);
    expect(store.applyRemoteMixAction.mock.calls).toEqual([["t3", { type: "mute", muted: true }]]);
    expect(logs.filter((l) => l.includes("dropped a malformed mix_state"))).toHaveLength(1); // t9 is no track
  });

  it("a participant whose socket drops and comes back within 5 s shows again once the quiet time is over", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    const s = last();
    s.open();
    s.receive("participant_joined", { user_id: "a", display_name: "Ann" });
    s.receive("participant_joined", { user_id: "b", display_name: "Bob" });
    s.receive("participant_left", { user_id: "a" });
    await vi.advanceTimersByTimeAsync(300);
    s.receive("participant_joined", { user_id: "a", display_name: "Ann" }); // the reconnection
    expect(session.sessionState.participants.map((p) => p.user_id)).toEqual(["b"]);
    await vi.advanceTimersByTimeAsync(4700);
    expect(session.sessionState.participants.map((p) => p.user_id)).toEqual(["b", "a"]);

    // one who leaves again within the quiet time stays gone
    s.receive("participant_left", { user_id: "b" });
    s.receive("participant_joined", { user_id: "b", display_name: "Bob" });
    s.receive("participant_left", { user_id: "b" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(session.sessionState.participants.map((p) => p.user_id)).toEqual(["a"]);
  });

  it("keeps presence: a rejoin within 5 s is ignored, renames keep the place, state_sync corrects", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    const s = last();
    s.open();
    s.receive("session_started", {});
    s.receive("participant_joined", { user_id: "a", display_name: "Ann" });
    s.receive("participant_joined", { user_id: "b", display_name: "Bob" });
    s.receive("participant_joined", { user_id: "a", display_name: "Annie" });
    expect(session.sessionState.participants.map((p) => p.display_name)).toEqual(["Annie", "Bob"]);
    s.receive("control_changed", { controller_id: "b" });
    expect(session.sessionState.controllerName).toBe("Bob");
    s.receive("participant_left", { user_id: "a" });
    await vi.advanceTimersByTimeAsync(4999);
    s.receive("participant_joined", { user_id: "a", display_name: "Annie" });
    expect(session.sessionState.participants).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    s.receive("participant_joined", { user_id: "a", display_name: "Annie" });
    expect(session.sessionState.participants).toHaveLength(2);

    s.receive("state_sync", { controller_id: "", participant_ids: ["a", "z"], is_playing: true, position_frame: 9600 });
    expect(session.sessionState.controllerId).toBeNull();
    expect(session.sessionState.participants.map((p) => p.user_id)).toEqual(["a"]);
    expect(store.applyTransportSnapshot).toHaveBeenCalledWith(true, 9600);
    s.receive("state_sync", { controller_id: "", participant_ids: "a", is_playing: true, position_frame: 1 });
    expect(store.applyTransportSnapshot).toHaveBeenCalledTimes(1);
  });

  it("never lets state_sync stop the transport of this participant's own running recording", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    const s = last();
    s.open();
    const sync = (is_playing: boolean) =>
      s.receive("state_sync", { controller_id: "me", participant_ids: ["me"], is_playing, position_frame: 94208 });
    try {
      Object.assign(store.audioState, { playing: true, isRecordingLocally: true });
      sync(false);
      expect(store.applyTransportSnapshot).not.toHaveBeenCalled();
      // Once the take is stopped, the server's view applies again.
      store.audioState.isRecordingLocally = false;
      sync(false);
      expect(store.applyTransportSnapshot).toHaveBeenCalledWith(false, 94208);
    } finally {
      Object.assign(store.audioState, { playing: false, isRecordingLocally: false });
    }
  });

  it.skip("follows the server's state but for its own changes on their way (the correction is off)", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    const s = last();
    s.open();
    const sync = (shared: Record<string, unknown>) =>
      s.receive("state_sync", { controller_id: "", participant_ids: ["me"], is_playing: false, position_frame: 0, position_age_ms: 0, shared });
    // The server's mute differs from this page's: it is followed (the click is left to its changes).
    sync({ mutedTracks: { t1: true, t9: true }, clickOn: true });
    expect(store.applyRemoteMixAction.mock.calls).toEqual([["t1", { type: "mute", muted: true }]]);
    expect(store.applyRemoteSessionSetting).not.toHaveBeenCalled();
    // A mute of this page's own still on its way stands until its echo.
    store.applyRemoteMixAction.mockClear();
    session.sendMixState("t2", { type: "mute", muted: true });
    sync({ mutedTracks: { t2: false } });
    store.audioState.mutedTracks = { t2: true };
    sync({ mutedTracks: { t2: false } });
    expect(store.applyRemoteMixAction).not.toHaveBeenCalled();
    const sent = s.json().at(-1)!;
    s.receive("mix_state", { ...sent.payload, user_id: "me" });
    sync({ mutedTracks: { t2: false } });
    expect(store.applyRemoteMixAction.mock.calls).toEqual([["t2", { type: "mute", muted: false }]]);

    // Not taken: the line is shown; a start of its own gives way first.
    s.receive("not_taken", { of: "mix_state", action: "mute", message: "The server could not take this change: its database is unavailable" });
    expect(store.showRecordingError).toHaveBeenCalledWith("The server could not take this change: its database is unavailable", expect.any(Number));
    Object.assign(store.audioState, { isRecordingLocally: true, currentRecTrackId: "t1", recordingStartFrame: 4800 });
    s.receive("not_taken", { of: "session_setting", setting: "start_recording", message: "x" });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.yieldRecording).toHaveBeenCalledTimes(1);

    // A stop naming another's take leaves this one's own running; one naming its own files it.
    store.applyRemoteSessionSetting.mockClear();
    const stop = (take: unknown) => s.receive("session_setting", { setting: { type: "stop_recording" }, user_id: "owner", take });
    stop({ user_id: "other", track_id: "t1", start_frame: 0 });
    stop(null);
    stop({ user_id: "me", track_id: "t1", start_frame: 4800 });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.applyRemoteSessionSetting.mock.calls.map((c) => c[1])).toEqual([{ mine: false }, { mine: false }, { mine: true }]);
  });

  it("holds one transport snapshot until taken, and never carries it into the next session", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    last().open();
    last().receive("transport_snapshot", { playing: true, position_frame: 100 });
    last().receive("transport_snapshot", { playing: true, position_frame: 200 });
    expect(session.consumeTransportSnapshot()).toEqual({ playing: true, positionFrame: 200 });
    expect(session.consumeTransportSnapshot()).toBeNull();
    last().receive("transport_snapshot", { playing: true, position_frame: 300 });
    session.disconnectFromSession();
    session.connectToSession("p2");
    expect(session.consumeTransportSnapshot()).toBeNull();
    last().open();
    last().receive("transport_snapshot", { playing: true, position_frame: 400 });
    last().drop();
    expect(session.consumeTransportSnapshot()).toEqual({ playing: true, positionFrame: 400 });
  });

  it("downloads a take on proxy_ready only, refetching tracks for ready as well", async () => {
    const { session } = await load();
    session.connectToSession("p1");
    last().open();
    last().receive("take_upload_status_changed", { take_id: "k1", track_id: "t1", status: "ready" });
    last().receive("take_upload_status_changed", { take_id: "k2", track_id: "t1", status: "proxy_ready" });
    last().receive("take_upload_status_changed", { take_id: "k3", track_id: "t1", status: "uploading" });
    expect(store.notifyTracksChanged).toHaveBeenCalledTimes(2);
    expect(store.downloadNewTake).toHaveBeenCalledTimes(1);
    expect(store.downloadNewTake).toHaveBeenCalledWith("p1", "k2", "t1");
  });
});

describe("live-audio relay", () => {
  it("sends the recorder's packets as binary frames and hands received frames to the receiver", async () => {
    const { session, relay } = await load();
    session.connectToSession("p1");
    last().open();
    await relay.startAudioStreaming();
    bridge.listeners.get("stream-audio-out")?.({ payload: [0, 0, 1, 2, 9, 8] });
    bridge.listeners.get("stream-audio-out")?.({ payload: [300] });
    expect(last().sent).toEqual([new Uint8Array([0, 0, 1, 2, 9, 8])]);
    relay.stopAudioStreaming();
    expect(bridge.listeners.has("stream-audio-out")).toBe(false);

    relay.startAudioReceiving();
    last().onmessage?.({ data: new Uint8Array([1, 2, 3, 4]).buffer });
    last().onmessage?.({ data: new Uint8Array([0xff, 0, 0, 1, 7]).buffer });
    await vi.waitFor(() => expect(bridge.calls).toHaveLength(1));
    expect(bridge.calls[0]).toEqual({ name: "stream_audio_in", args: { sequence: 0xff000001, data: [7] } });
    relay.stopAudioStreaming();
  });

  // What the server said last of the take decides whether ten seconds of silence end listening.
  it.each([
    { name: "the server holds no take", said: { controller_id: "", take: null }, connected: true, leaves: true },
    { name: "an older server names no recorder", said: { controller_id: "" }, connected: true, leaves: true },
    {
      name: "the server holds the take for its absent recorder",
      said: { controller_id: "u2", take: { user_id: "u2", track_id: "t1", start_frame: 0 }, recorder_away_ms: 20_000 },
      connected: true,
      leaves: false,
    },
    { name: "an older server still names the recorder", said: { controller_id: "u2" }, connected: true, leaves: false },
    { name: "this page cannot hear the server", said: { controller_id: "", take: null }, connected: false, leaves: false },
  ])("after 10 s of live silence: $name (leaves listening: $leaves)", async ({ said, connected, leaves }) => {
    const { session, relay } = await load();
    session.connectToSession("p1");
    last().open();
    const state = () => last().receive("state_sync", { participant_ids: ["u1"], is_playing: true, position_frame: 0, ...said });
    state();
    if (!connected) last().drop();
    relay.startAudioReceiving();
    // The server's word keeps coming (the socket is not silent), the live audio does not.
    const quiet = async (ms: number) => {
      for (let t = 0; t < ms; t += 500) {
        if (connected) state();
        await vi.advanceTimersByTimeAsync(500);
      }
    };
    await quiet(6000);
    last().onmessage?.({ data: new Uint8Array([0, 0, 0, 1, 7]).buffer });
    await quiet(8000);
    expect(store.exitStreamOnlyMode).not.toHaveBeenCalled();
    await quiet(4000);
    expect(store.exitStreamOnlyMode).toHaveBeenCalledTimes(leaves ? 2 : 0);
    relay.stopAudioStreaming();
    await quiet(10_000);
    expect(store.exitStreamOnlyMode).toHaveBeenCalledTimes(leaves ? 2 : 0);
    session.disconnectFromSession();
  });
});
