import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  defaultAnswers,
  installBridge,
  loaded,
  loadStore as load,
  localTake,
  quietConsole,
  sb,
  T1,
  T2,
  teardown,
} from "./testing/scriptedBridge";
import type { SessionSetting } from "./links";

// The store against a scripted native half (testing/scriptedBridge).
vi.mock("../api/client", async () => (await import("./testing/scriptedBridge")).clientMock);

let loadedQueue: Awaited<ReturnType<typeof load>>["queue"] | null = null;
async function loadStore() {
  const l = await load();
  loadedQueue = l.queue;
  return l;
}

const isWhole = (v: unknown) => typeof v === "number" && Number.isInteger(v) && v >= 0;

beforeEach(() => {
  installBridge();
  quietConsole();
});

afterEach(teardown);

describe("audio store against a scripted native half", () => {
  it("queues the upload of takes recovered from an interrupted recording and says so once", async () => {
    sb.answer = (cmd) => {
      if (cmd === "load_local_takes") {
        return { takes: [localTake("old", T1, "/rec/T/old.wav"), localTake("rec", T1, "/rec/T/rec.wav", 96000)], missing: [], recovered: ["rec"] };
      }
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "proj-1");
    expect(loadedQueue!.isQueued("rec")).toBe(true);
    expect(loadedQueue!.isQueued("old")).toBe(false);
    expect(store.audioState.recordingError).toMatch(/interrupted recording were recovered/);
    expect(store.audioState.trackTakes[T1].map((t) => t.takeId)).toEqual(["old", "rec"]);
  });

  it("a take recovered at open stays its track's take over the server's older choice; the others and the server hear of it", async () => {
    sb.answer = (cmd) => {
      if (cmd === "load_local_takes") {
        return { takes: [localTake("old", T1, "/rec/T/old.wav"), localTake("rec", T1, "/rec/T/rec.wav", 96000)], missing: [], recovered: ["rec"] };
      }
      return defaultAnswers(cmd);
    };
    sb.sharedReply = { activeTakeIds: { [T1]: "old" } };
    const { store, links } = await loadStore();
    const sent: unknown[] = [];
    links.setSessionLinks({ sendMixState: (trackId, action) => void sent.push([trackId, action]), isOnline: () => true });
    await store.initEngine(48000, "proj-1");
    await store.fetchAndApplySharedState("proj-1");
    expect(store.audioState.activeTakeId[T1]).toBe("rec");
    expect(sent).toEqual([[T1, { type: "active_take", take_id: "rec" }]]);
    await vi.waitFor(() =>
      expect(sb.requests.filter((r) => r.method === "PUT").map((r) => (r.body as { activeTakeIds: unknown }).activeTakeIds)).toEqual([{ [T1]: "rec" }]),
    );
  });

  it("a capture that could not be written shows why and files what was recorded", async () => {
    const summary = { take_id: "t1", track_id: T1, duration_frames: 48000, start_frame: 0, wav_path: "/rec/t1.wav", channels: 1, takes: [] };
    sb.answer = (cmd) => {
      if (cmd === "start_recording") return { take_id: "t1", track_id: T1 };
      if (cmd === "stop_recording") return summary;
      if (cmd === "save_local_take") return localTake("t1", T1, "/rec/T/t1.wav");
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "proj-1");
    await store.startRecordingSession();
    expect(store.audioState.isRecordingLocally).toBe(true);
    const text = "Recording stopped: the disk holding /music/Song is full. What was recorded before is kept.";
    sb.listeners.get("recording-failed")!({ error: text });
    expect(store.audioState.recordingError).toBe(text);
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "save_local_take")).toBe(true));
    expect(store.audioState.isRecordingLocally).toBe(false);
  });

  it("sends only whole, non-negative frames: commands, broadcasts, view state and shared state", async () => {
    vi.useFakeTimers();
    const { store, links } = await loadStore();
    const sent: unknown[] = [];
    links.setSessionLinks({ sendSessionSetting: (s) => sent.push(s) });
    links.setTimelineLinks({ getViewRange: () => ({ start: 10176.92, end: 264600.0001 }) });
    await store.initEngine(44100, "proj-1");
    sb.calls = []; // the restore's own commands
    await store.updateClickTempo(130, 4, 4);
    const beat = (44100 * 60) / 130; // 20353.846...
    await store.setLoopBounds(beat, 4 * beat);
    await store.toggleLoopActive();
    await store.setPunchBounds(2 * beat, 3 * beat);
    await store.setPosition(-beat / 3);
    await store.setPosition(5.5 * beat);
    await vi.advanceTimersByTimeAsync(600);

    const framed = sb.calls.filter((c) =>
      ["set_loop_region", "set_punch_region", "transport_set_position"].includes(c.cmd),
    );
    expect(framed.length).toBeGreaterThanOrEqual(5);
    for (const c of framed) {
      for (const k of ["startFrame", "endFrame", "inFrame", "outFrame", "frame"]) {
        if (k in c.args) expect(isWhole(c.args[k]), `${c.cmd}.${k}=${c.args[k]}`).toBe(true);
      }
    }
    expect(sb.calls.find((c) => c.cmd === "set_loop_region")!.args).toMatchObject({ startFrame: 20354, endFrame: 81415 });
    expect(sb.calls.filter((c) => c.cmd === "transport_set_position").map((c) => c.args.frame)).toEqual([0, 111946]);

    for (const s of sent as Array<Record<string, unknown>>) {
      for (const k of ["start_frame", "end_frame", "in_frame", "out_frame", "frame", "position_frames"]) {
        if (k in s) expect(isWhole(s[k]), `${s.type}.${k}=${s[k]}`).toBe(true);
      }
    }

    const saves = sb.calls.filter((c) => c.cmd === "save_view_state");
    expect(saves).toHaveLength(1); // debounced
    const v = saves[0].args.viewState as Record<string, unknown>;
    expect(Object.keys(v)).toHaveLength(28);
    for (const k of ["positionFrames", "loopStartFrame", "loopEndFrame", "viewStartFrame", "viewEndFrame", "punchInFrame", "punchOutFrame"]) {
      expect(isWhole(v[k]), `${k}=${v[k]}`).toBe(true);
    }
    expect(v).toMatchObject({ viewStartFrame: 10177, viewEndFrame: 264600, positionFrames: 111946 });

    const put = sb.requests.find((r) => r.method === "PUT")!;
    expect(put.path).toBe("/projects/proj-1/shared-state");
    const shared = put.body as Record<string, unknown>;
    expect(Object.keys(shared)).toHaveLength(15);
    for (const k of ["loopStartFrame", "loopEndFrame", "punchInFrame", "punchOutFrame"]) expect(isWhole(shared[k])).toBe(true);
  });

  // A reply without a mute map keeps the store's mutes on screen; the engine must play what the
  // screen shows, so it is driven from the merged values, never from the reply's flags alone.
  it("drives the engine from the merged store values when the shared state leaves keys out", async () => {
    sb.answer = (cmd) =>
      cmd === "load_view_state"
        ? { mutedTracks: { [T1]: true }, loopEnabled: true, loopStartFrame: 100, loopEndFrame: 900, clickOn: true }
        : defaultAnswers(cmd);
    const { store } = await loadStore();
    await store.initEngine(48000, "proj-1");
    sb.sharedReply = { soloedTracks: { [T2]: true }, masterVolume: 0.5 }; // no mute map, no loop, no click
    sb.calls = [];
    await store.fetchAndApplySharedState("proj-1");
    const s = store.audioState;
    expect(s.mutedTracks[T1]).toBe(true); // kept
    expect(s.loopEnabled).toBe(true);
    const last = (cmd: string, key?: string, id?: string) =>
      sb.calls.filter((c) => c.cmd === cmd && (!id || c.args.trackId === id)).at(-1)?.args[key ?? ""];
    expect(last("set_track_mute", "muted", T1)).toBe(true);
    expect(last("set_track_solo", "solo", T2)).toBe(true);
    expect(last("set_track_solo", "solo", T1)).toBe(false);
    expect(sb.calls.find((c) => c.cmd === "set_loop_region")!.args).toEqual({ enabled: true, startFrame: 100, endFrame: 900 });
    expect(last("set_click", "enabled")).toBe(true);
    expect(last("set_master_volume", "volume")).toBe(0.5);
  });

  // A level beyond what the engine plays and the others accept would be shown and saved here, and
  // dropped by every other participant; it is held to the shared range instead.
  it("holds levels to the ranges the engine and every participant accept", async () => {
    const { store, links } = await loadStore();
    const sent: unknown[] = [];
    links.setSessionLinks({ sendMixState: (_t, a) => sent.push(a) });
    await store.initEngine(48000, "proj-1");
    sb.calls = [];
    store.setTrackVolumeSync(T1, 4);
    store.setTrackPanSync(T1, -3);
    store.setMasterVolumeSync(1.5);
    store.setTrackInputTrimSync(T1, 40);
    const arg = (cmd: string, key: string) => sb.calls.find((c) => c.cmd === cmd)?.args[key];
    await vi.waitFor(() =>
      expect([arg("set_track_volume", "volume"), arg("set_track_pan", "pan"), arg("set_master_volume", "volume"), arg("set_track_input_trim", "trimDb")]).toEqual([2, -1, 1, 12]),
    );
    expect(store.audioState.trackVolumes[T1]).toBe(2);
    expect(sent).toEqual([{ type: "volume", volume: 2 }, { type: "pan", pan: -1 }, { type: "input_trim", trim_db: 12 }]);
  });

  it("never replaces an own imported take with its proxy: queued or listed locally, it is own", async () => {
    vi.useFakeTimers();
    sb.answer = (cmd, args) => {
      if (cmd === "import_audio_file") return { take_id: "imp-1", ...loaded, wav_path: "/tmp/imp-1.wav" };
      if (cmd === "save_local_take") return localTake("imp-1", String(args.trackId), "/rec/T/imp.wav");
      if (cmd === "list_local_take_ids") return ["imp-1"];
      if (cmd === "download_single_take") throw "must not be called";
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "proj-1");
    await store.importTrackAudio(T1, "proj-1", 48000, { filePath: "/x.wav" }, { trackName: "T" });
    await vi.advanceTimersByTimeAsync(61_000); // past the minute of "recently own"
    await store.downloadNewTake("proj-1", "imp-1", T1);
    expect(sb.calls.some((c) => c.cmd === "download_single_take")).toBe(false);
  });

  it("keeps peaks as typed arrays outside the store's proxies and sends plain lists to the native half", async () => {
    sb.answer = (cmd, args) => {
      if (cmd === "load_local_takes") return { takes: [localTake("a", T1, "/a.wav")], missing: [] };
      if (cmd === "import_audio_file") return { take_id: "imp-1", ...loaded, peaks: [0.25, null], wav_path: "/tmp/imp-1.wav" };
      if (cmd === "save_local_take") return localTake("imp-1", String(args.trackId), "/rec/T/imp.wav");
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "proj-1");
    const wf = store.audioState.trackWaveforms[T1];
    // the store hands a typed array out as it is (a plain list would come wrapped in a proxy,
    // one signal per bin read)
    expect(wf.peaks).toBeInstanceOf(Float32Array);
    expect(Array.from(wf.peaks)).toEqual([0.5, 0]);
    expect(Array.from(store.audioState.trackTakes[T1][0].waveform.peaksL!)).toEqual([0.5]);

    await store.importTrackAudio(T2, "proj-1", 48000, { filePath: "/x.wav" }, { trackName: "T" });
    const saved = sb.calls.find((c) => c.cmd === "save_local_take")!.args;
    // plain lists, so they go over the bridge as JSON lists (a typed array would become an object)
    expect(saved.peaks).toEqual([0.25, 0]);
    expect(Array.isArray(saved.peaksL) && Array.isArray(saved.peaksR)).toBe(true);
    expect(store.audioState.trackWaveforms[T2].peaks).toBeInstanceOf(Float32Array);
  });

  it("two quick active-take switches: the later one wins even when the earlier file loads last", async () => {
    const pending: Array<() => void> = [];
    sb.answer = (cmd) => {
      if (cmd === "load_local_takes") {
        return { takes: [localTake("a", T1, "/a.wav", 10), localTake("b", T1, "/b.wav", 20), localTake("c", T1, "/c.wav", 30)], missing: [] };
      }
      if (cmd === "load_audio_file") return new Promise((r) => pending.push(() => r(loaded)));
      return defaultAnswers(cmd);
    };
    const { store, links } = await loadStore();
    const mix: unknown[] = [];
    links.setSessionLinks({ sendMixState: (_t, a) => mix.push(a) });
    await store.initEngine(48000, "proj-1");
    expect(store.audioState.activeTakeId[T1]).toBe("c");
    const first = store.setActiveTake(T1, "a");
    const second = store.setActiveTake(T1, "b");
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    pending[1](); // b's file loads first
    await second;
    pending[0]();
    await first;
    expect(store.audioState.activeTakeId[T1]).toBe("b");
    expect(store.audioState.trackWaveforms[T1].startFrame).toBe(20);
    expect(mix).toEqual([{ type: "active_take", take_id: "b" }]);
  });

  it("leaving while recording files the take before the view state is written and before the next engine", async () => {
    sb.answer = (cmd, args) => {
      if (cmd === "start_recording") return { take_id: "rec-1", track_id: T1 };
      if (cmd === "stop_recording") {
        return { take_id: "rec-1", track_id: T1, duration_frames: 48000, start_frame: 24000, wav_path: "/tmp/rec-1.wav", channels: 1, takes: [] };
      }
      if (cmd === "save_local_take") return localTake("rec-1", T1, "/rec/Track/take.wav", Number(args.startFrame));
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "proj-1");
    await store.startRecordingSession();
    expect(store.audioState.isRecordingLocally).toBe(true);
    sb.calls = [];
    void store.cleanupAudio(); // the screen closes without waiting
    const next = store.initEngine(48000, "proj-2"); // and the next one opens at once
    await next;
    const order = sb.calls.map((c) => c.cmd);
    const at = (cmd: string) => order.indexOf(cmd);
    expect(at("stop_recording")).toBeGreaterThanOrEqual(0);
    expect(at("save_local_take")).toBeGreaterThan(at("stop_recording"));
    expect(at("save_view_state")).toBeGreaterThan(at("save_local_take"));
    expect(at("init_audio_engine")).toBeGreaterThan(at("save_view_state"));
    expect(sb.calls.find((c) => c.cmd === "save_local_take")!.args).toMatchObject({ projectId: "proj-1", startFrame: 24000 });
  });
});

describe("audio store: a stop from another participant", () => {
  it("an owner's stop reaching the recorder stops and files its take; a listener only stops", async () => {
    sb.answer = (cmd, args) => {
      if (cmd === "start_recording") return { take_id: "rec-1", track_id: T1 };
      if (cmd === "stop_recording") {
        return { take_id: "rec-1", track_id: T1, duration_frames: 48000, start_frame: 0, wav_path: "/tmp/rec-1.wav", channels: 1, takes: [] };
      }
      if (cmd === "save_local_take") return localTake("rec-1", T1, "/rec/Track/take.wav", Number(args.startFrame));
      return defaultAnswers(cmd);
    };
    const { store, links } = await loadStore();
    const sent: unknown[] = [];
    links.setSessionLinks({ sendSessionSetting: (s) => void sent.push(s) });
    await store.initEngine(48000, "proj-1");
    await store.startRecordingSession();
    sb.calls = [];
    store.applyRemoteSessionSetting({ type: "stop_recording" });
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "save_local_take")).toBe(true));
    expect(sb.calls.map((c) => c.cmd).indexOf("stop_recording")).toBeGreaterThanOrEqual(0);
    expect(store.audioState.isRecordingLocally).toBe(false);
    expect(store.audioState.recording).toBe(false);

    // As a listener the same stop leaves the engine's recording alone.
    store.applyRemoteSessionSetting({ type: "start_recording", track_id: T2, start_frame: 0 });
    await vi.waitFor(() => expect(store.audioState.recording).toBe(true));
    sb.calls = [];
    store.applyRemoteSessionSetting({ type: "stop_recording" });
    await vi.waitFor(() => expect(store.audioState.playing).toBe(false));
    expect(sb.calls.map((c) => c.cmd)).not.toContain("stop_recording");
    expect(sb.calls.map((c) => c.cmd)).toContain("set_stream_only");
  });
});

describe("audio store: events, regions and remote settings", () => {
  it("keeps the newest 160,000 live peaks and takes meters only while no decay runs", async () => {
    const { store } = await loadStore();
    await store.initEngine(48000, "proj-1");
    const meters = [{ track_id: T1, peak_l: 0.5, peak_r: 0.25 }];
    for (let i = 0; i < 30; i++) {
      store.handleTransportPosition({
        position_frames: i * 1600,
        playing: true,
        track_meters: meters,
        rec_peaks: Array.from({ length: 7000 }, (_, k) => (i * 7000 + k) / 1e6),
      });
    }
    const peaks = store.audioState.liveRecPeaks;
    expect(peaks.length).toBe(160_000);
    expect(peaks[peaks.length - 1]).toBeCloseTo((30 * 7000 - 1) / 1e6, 6); // newest last
    expect(peaks[0]).toBeCloseTo((30 * 7000 - 160_000) / 1e6, 6); // oldest dropped
    expect(store.audioState.positionFrames).toBe(29 * 1600);
    expect(store.trackMeterSignal()[T1]).toEqual({ peakL: 0.5, peakR: 0.25 });

    // A stop starts the decay: meters in events are ignored until it ends.
    vi.useFakeTimers();
    await store.stop();
    store.handleTransportPosition({ position_frames: 0, playing: false, track_meters: [{ track_id: T1, peak_l: 1, peak_r: 1 }], rec_peaks: [] });
    expect(store.trackMeterSignal()[T1].peakL).toBe(0.5);
    await vi.advanceTimersByTimeAsync(33);
    expect(store.trackMeterSignal()[T1].peakL).toBeCloseTo(0.46, 9);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.trackMeterSignal()).toEqual({});
    expect(store.meterPeakHold()).toEqual({});
  });

  it("enabling an empty loop or punch region does nothing and sends nothing", async () => {
    const { store, links } = await loadStore();
    const sent: unknown[] = [];
    links.setSessionLinks({ sendSessionSetting: (s) => sent.push(s) });
    await store.initEngine(48000, "proj-1");
    await store.setLoopBounds(5000, 5000);
    await store.setPunchBounds(9000, 3000); // out <= in: punch off, bounds kept and broadcast
    sent.length = 0;
    sb.calls = [];
    await store.toggleLoopActive();
    await store.togglePunchActive();
    expect(sb.calls.filter((c) => c.cmd === "set_loop_region" || c.cmd === "set_punch_region")).toEqual([]);
    expect(sent).toEqual([]);
    expect(store.audioState).toMatchObject({ loopEnabled: false, punchEnabled: false, punchInFrame: 9000, punchOutFrame: 3000 });
  });

  it("applies received settings one after another in arrival order, even when one waits on the engine", async () => {
    let release: (() => void) | null = null;
    sb.answer = (cmd, args) => {
      if (cmd === "set_click" && args.enabled === true) return new Promise((r) => (release = () => r(null)));
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "proj-1");
    sb.calls = [];
    store.applyRemoteSessionSetting({ type: "click", enabled: true });
    store.applyRemoteSessionSetting({ type: "loop", enabled: true, start_frame: 100.4, end_frame: 900.6 });
    store.applyRemoteSessionSetting({ type: "play", position_frames: 48000 });
    store.applyRemoteSessionSetting({ type: "set_position", frame: 7 }); // ignored: now playing
    // The debounced local save and the upload queue's timer may land in between on a slow run;
    // only the order of the engine's commands counts.
    const engineCalls = () => sb.calls.filter((c) => c.cmd !== "save_view_state" && !c.cmd.startsWith("upload_"));
    await vi.waitFor(() => expect(release).not.toBeNull());
    expect(engineCalls().map((c) => c.cmd)).toEqual(["set_click"]);
    release!();
    await vi.waitFor(() => expect(store.audioState.playing).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    const engine = engineCalls();
    expect(engine.map((c) => c.cmd)).toEqual(["set_click", "set_loop_region", "transport_set_position", "transport_play"]);
    expect(engine[1].args).toEqual({ enabled: true, startFrame: 100, endFrame: 901 });
    expect(store.audioState).toMatchObject({ clickOn: true, loopEnabled: true, positionFrames: 48000 });
  });
});

describe("audio store: one session never leaks into the next", () => {
  it("leaving a session that still opens writes nothing for it, and a change received meanwhile waits for its restore", async () => {
    const release: Record<string, (v: unknown) => void> = {};
    sb.answer = (cmd, args) => {
      if (cmd === "load_view_state" && args.projectId === "A") return { mutedTracks: { [T1]: true }, masterVolume: 0.3 };
      if (cmd === "load_view_state") return new Promise((r) => (release[String(args.projectId)] = r));
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "A");
    sb.calls = [];
    const openingB = store.initEngine(48000, "B");
    await vi.waitFor(() => expect(release.B).toBeDefined());
    await store.cleanupAudio(); // left before B's saved state arrived
    expect(sb.calls.filter((c) => c.cmd === "save_view_state" && c.args.projectId === "B")).toEqual([]);
    release.B({});
    await openingB;

    const openingC = store.initEngine(48000, "C");
    await vi.waitFor(() => expect(release.C).toBeDefined());
    store.applyRemoteSessionSetting({ type: "click", enabled: true });
    release.C({ clickOn: false, trackVolumes: { [T2]: 0.5 } });
    await openingC;
    await vi.waitFor(() => expect(store.audioState.clickOn).toBe(true));
    expect(store.audioState.mutedTracks).toEqual({});
    expect(store.audioState.trackVolumes).toEqual({ [T2]: 0.5 });
  });

  it("an engine that fails to start does not hold received changes back", async () => {
    sb.answer = (cmd) => {
      if (cmd === "init_audio_engine") throw "no audio device";
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await expect(store.initEngine(48000, "A")).rejects.toBe("no audio device");
    store.applyRemoteSessionSetting({ type: "click", enabled: true });
    await vi.waitFor(() => expect(store.audioState.clickOn).toBe(true));
  });

  it("a deferred or failed download of one project never reaches the next project's engine", async () => {
    sb.answer = (cmd) => {
      if (cmd === "load_local_takes") return { takes: [localTake("a", T1, "/a.wav")], missing: [] };
      if (cmd === "download_single_take") throw "503";
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "A");
    store.handleTransportPosition({ position_frames: 100, playing: true } as never);
    await store.downloadNewTake("A", "late", T1); // deferred: playing on a track with audio
    await store.cleanupAudio();
    await store.initEngine(48000, "B");
    sb.calls = [];
    await store.stop();
    await store.syncRemoteTakes("B", [T1]);
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "sync_project_takes")).toBe(true));
    expect(sb.calls.filter((c) => c.cmd === "download_single_take")).toEqual([]);
    expect(store.audioState.failedDownloads).toEqual({});
  });

  it("a stop does not wait for deferred downloads, and a take deferred again waits for the next stop", async () => {
    let manifestReads = 0;
    let release: (v: unknown) => void = () => {};
    const { store } = await loadStore();
    sb.answer = (cmd) => {
      if (cmd === "load_local_takes") return { takes: [localTake("a", T1, "/a.wav"), localTake("b", T2, "/b.wav")], missing: [] };
      if (cmd === "list_local_take_ids") {
        manifestReads++;
        // playback starts again while the first deferred take is being looked at
        if (manifestReads === 1 || manifestReads > 5) store.handleTransportPosition({ position_frames: 5, playing: manifestReads === 1 } as never);
        return [];
      }
      if (cmd === "download_single_take") return new Promise((r) => (release = r));
      return defaultAnswers(cmd);
    };
    await store.initEngine(48000, "A");
    store.handleTransportPosition({ position_frames: 100, playing: true } as never);
    await store.downloadNewTake("A", "x", T1);
    manifestReads = 0;
    let stopped = false;
    const s = store.stop().then(() => (stopped = true));
    await vi.waitFor(() => expect(manifestReads).toBeGreaterThan(0));
    await s;
    expect(stopped).toBe(true);
    expect(manifestReads).toBe(1); // deferred again once, not looked at in a loop
    release(null);
  });

  it("a take deferred while following another's transport is fetched when that transport stops", async () => {
    const cases: Array<[string, SessionSetting, SessionSetting]> = [
      ["another's playback", { type: "play", position_frames: 0 }, { type: "stop", position_frames: 0 }],
      ["another's recording", { type: "start_recording", track_id: T2, start_frame: 0 }, { type: "stop_recording" }],
    ];
    for (const [name, start, stop] of cases) {
      sb.calls = [];
      sb.answer = (cmd, args) => {
        if (cmd === "load_local_takes") return { takes: [localTake("a", T1, "/a.wav")], missing: [] };
        if (cmd === "download_single_take") return localTake(String(args.takeId), T1, "/new.wav");
        return defaultAnswers(cmd);
      };
      const { store } = await load();
      await store.initEngine(48000, "A");
      store.applyRemoteSessionSetting(start);
      await vi.waitFor(() => expect(store.audioState.playing, name).toBe(true));
      await store.downloadNewTake("A", "new", T1);
      expect(sb.calls.filter((c) => c.cmd === "download_single_take"), name).toEqual([]);
      store.applyRemoteSessionSetting(stop);
      await vi.waitFor(() => expect(sb.calls.filter((c) => c.cmd === "download_single_take").map((c) => c.args.takeId), name).toEqual(["new"]));
      await vi.waitFor(() => expect(store.audioState.activeTakeId[T1], name).toBe("new"));
      await store.cleanupAudio();
    }
  });

  it("a listener who leaves stops the live-audio relay and its watchdog", async () => {
    const { store, links } = await loadStore();
    const relay: string[] = [];
    links.setSessionLinks({
      startAudioReceiving: () => void relay.push("receive"),
      stopAudioStreaming: () => void relay.push("stop"),
    });
    await store.initEngine(48000, "A");
    store.applyRemoteSessionSetting({ type: "start_recording", track_id: T1, start_frame: 0 });
    await vi.waitFor(() => expect(store.audioState.streamStatus).toBe("streaming"));
    await store.cleanupAudio();
    expect(relay).toEqual(["receive", "stop"]);
    expect(sb.calls.some((c) => c.cmd === "stop_streaming")).toBe(true);
  });

  it("a refused device leaves the selection as it was and saves nothing", async () => {
    vi.useFakeTimers();
    sb.answer = (cmd) => {
      if (cmd === "set_input_device" || cmd === "set_output_device") throw "device busy";
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "A");
    sb.calls = [];
    await store.selectInputDevice("USB In");
    await store.selectOutputDevice("USB Out");
    await vi.advanceTimersByTimeAsync(600);
    expect([store.audioState.selectedInputDevice, store.audioState.selectedOutputDevice]).toEqual([null, null]);
    expect(sb.calls.some((c) => c.cmd === "save_view_state")).toBe(false);
  });

  it("a snapshot that stops playback lets the microphone back on", async () => {
    const { store, links } = await loadStore();
    const talk: string[] = [];
    links.setSessionLinks({ autoMuteTalkback: () => void talk.push("mute"), autoUnmuteTalkback: () => void talk.push("unmute") });
    await store.initEngine(48000, "A");
    await store.applyTransportSnapshot(true, 100);
    await store.applyTransportSnapshot(false, 200);
    expect(talk).toEqual(["mute", "unmute"]);
  });
});
