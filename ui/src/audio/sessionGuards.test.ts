import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callsAfter, defaultAnswers, gate, installBridge, loadStore, localTake, quietConsole, sb, T1, T2, teardown } from "./testing/scriptedBridge";

// The shared state's two guards: a listener never changes it, and a recorder's take is never
// ended, shortened or moved by what the others send; and one session's waiting work never
// reaches the next session.
vi.mock("../api/client", async () => (await import("./testing/scriptedBridge")).clientMock);

beforeEach(() => {
  installBridge();
  quietConsole();
});
afterEach(teardown);

const twoTakes = (cmd: string) =>
  cmd === "load_local_takes"
    ? { takes: [localTake("a", T1, "/a.wav", 10), localTake("b", T1, "/b.wav", 20)], missing: [] }
    : defaultAnswers(cmd);

const engineCalls = () =>
  sb.calls.filter((c) => !["save_view_state", "start_stream_sender"].includes(c.cmd) && !c.cmd.startsWith("upload_"));

describe("while another participant records, this one's changes to the shared state are refused", () => {
  it("every transport, region, tempo, take and mixer action does nothing; after the take they work", async () => {
    sb.answer = twoTakes;
    const { store, links } = await loadStore();
    const sent: unknown[] = [];
    links.setSessionLinks({ sendSessionSetting: (s) => void sent.push(s), sendMixState: (_t, a) => void sent.push(a) });
    await store.initEngine(48000, "proj-1");
    store.applyRemoteSessionSetting({ type: "start_recording", track_id: T2, start_frame: 0 });
    await vi.waitFor(() => expect(store.sharedLocked()).toBe(true));
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "start_stream_receiver")).toBe(true));
    const before = JSON.stringify(store.audioState);
    sb.calls = [];
    const actions: Array<[string, () => unknown]> = [
      ["punch drag", () => store.setPunchBounds(48000, 96000)],
      ["loop drag", () => store.setLoopBounds(0, 96000)],
      ["clear loop", () => store.clearLoopRegion()],
      ["clear punch", () => store.clearPunchRegion()],
      ["tempo entry", () => store.changeTempo(150, 4, 4)],
      ["take lane", () => store.setActiveTake(T1, "a")],
      ["seek", () => store.setPosition(5000)],
      ["play", () => store.play()],
      ["stop", () => store.stop()],
      ["rewind", () => store.rewind()],
      ["click", () => store.toggleClick()],
      ["count-in", () => store.toggleCountIn()],
      ["mute", () => store.toggleTrackMute(T1)],
      ["arm", () => store.toggleArmTrack(T1)],
      ["fader", () => store.setTrackVolumeSync(T1, 0.3)],
      ["master", () => store.setMasterVolumeSync(0.2)],
      ["record", () => store.startRecordingSession()],
    ];
    for (const [, act] of actions) await act();
    await new Promise((r) => setTimeout(r, 0));
    expect(sb.calls.map((c) => c.cmd)).toEqual([]);
    expect(sent).toEqual([]);
    expect(JSON.stringify(store.audioState)).toBe(before);

    // The take ends: the same gestures reach the engine and the others again.
    store.applyRemoteSessionSetting({ type: "stop_recording" });
    await vi.waitFor(() => expect(store.sharedLocked()).toBe(false));
    expect(await store.changeTempo(150, 4, 4)).toBe(true);
    await store.setPunchBounds(48000, 96000);
    expect(sb.calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(["set_click_tempo", "set_punch_region"]));
    expect(sent).toEqual([
      { type: "set_tempo", bpm: 150, numerator: 4, denominator: 4 },
      { type: "punch", enabled: true, in_frame: 48000, out_frame: 96000 },
    ]);
  });
});

describe("a recorder's take is never cut by what the others send", () => {
  it("regions, tempo, transport and the recorded track's take wait until the take is filed", async () => {
    const summary = { take_id: "rec", track_id: T1, duration_frames: 480000, start_frame: 0, wav_path: "/tmp/rec.wav", channels: 1, takes: [] };
    sb.answer = (cmd, args) => {
      if (cmd === "start_recording") return { take_id: "rec", track_id: T1 };
      if (cmd === "stop_recording") return summary;
      if (cmd === "save_local_take") return localTake("rec", T1, "/rec/T/rec.wav", Number(args.startFrame));
      return twoTakes(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "proj-1");
    await store.toggleArmTrack(T1);
    await store.startRecordingSession();
    sb.calls = [];
    store.applyRemoteSessionSetting({ type: "punch", enabled: true, in_frame: 0, out_frame: 48000 });
    store.applyRemoteSessionSetting({ type: "set_tempo", bpm: 150, numerator: 3, denominator: 4 });
    store.applyRemoteSessionSetting({ type: "loop", enabled: true, start_frame: 0, end_frame: 24000 });
    store.applyRemoteSessionSetting({ type: "set_position", frame: 7 });
    store.applyRemoteSessionSetting({ type: "stop", position_frames: 9 });
    store.applyRemoteSessionSetting({ type: "punch", enabled: true, in_frame: 0, out_frame: 96000 }); // newest punch wins
    void store.applyRemoteMixAction(T1, { type: "active_take", take_id: "a" });
    void store.applyTransportSnapshot(false, 0);
    // what does not touch the take goes on at once
    store.applyRemoteSessionSetting({ type: "click", enabled: true });
    void store.applyRemoteMixAction(T2, { type: "mute", muted: true });
    await vi.waitFor(() => expect(store.audioState.clickOn && store.audioState.mutedTracks[T2]).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    expect(engineCalls().map((c) => c.cmd).sort()).toEqual(["set_click", "set_track_mute"]);
    expect(store.audioState).toMatchObject({ punchEnabled: false, loopEnabled: false, bpm: 120, playing: true });
    expect(store.audioState.activeTakeId[T1]).toBe("b");

    sb.calls = [];
    await store.stopRecordingSession({ projectId: "proj-1", projectName: "P", trackName: "T", trackNumber: 1, bpm: 120, beatsPerBar: 4, apiUrl: "" });
    expect(sb.calls.find((c) => c.cmd === "save_local_take")!.args).toMatchObject({ bpm: 120, beatsPerBar: 4 });
    await vi.waitFor(() => expect(store.audioState.bpm).toBe(150));
    await vi.waitFor(() => expect(store.audioState.punchOutFrame).toBe(96000));
    const punches = sb.calls.filter((c) => c.cmd === "set_punch_region").map((c) => c.args.outFrame);
    expect(punches).toEqual([96000]);
    expect(sb.calls.some((c) => c.cmd === "set_click_tempo" && c.args.numerator === 3)).toBe(true);
    // the filed take stays the active one: the choice made during the take is superseded
    expect(store.audioState.activeTakeId[T1]).toBe("rec");
    expect(sb.calls.filter((c) => c.cmd === "load_audio_file").map((c) => c.args.filePath)).toEqual(["/rec/T/rec.wav"]);
  });
});

describe("one session's waiting work never reaches the next", () => {
  it("an opening overtaken by the next session sends nothing to it, and a restore sends every value, off included", async () => {
    const takesB = gate<unknown>();
    sb.answer = (cmd, args) => {
      if (cmd === "load_local_takes" && args.projectId === "B") return takesB.promise;
      if (cmd === "load_view_state" && args.projectId === "B") {
        return { clickOn: true, loopEnabled: true, loopStartFrame: 0, loopEndFrame: 9600, inputDevice: "USB In", positionFrames: 5000 };
      }
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    const openingB = store.initEngine(48000, "B");
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "load_local_takes")).toBe(true));
    await store.cleanupAudio();
    const openingC = store.initEngine(48000, "C");
    await openingC;
    takesB.open({ takes: [], missing: [] });
    expect(await openingB).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    const intoC = callsAfter();
    const arg = (cmd: string) => intoC.filter((c) => c.cmd === cmd).map((c) => c.args);
    expect(arg("set_click")).toEqual([{ enabled: false }]);
    expect(arg("set_loop_region")).toEqual([{ enabled: false, startFrame: 0, endFrame: 0 }]);
    expect(arg("set_punch_region")).toEqual([{ enabled: false, inFrame: 0, outFrame: 0 }]);
    expect(arg("set_count_in")).toEqual([{ bars: 0 }]);
    expect(arg("set_input_device")).toEqual([]);
    expect(arg("transport_set_position")).toEqual([]);
    expect(store.audioState).toMatchObject({ projectId: "C", clickOn: false, loopEnabled: false, selectedInputDevice: null });
  });

  it("a project left while it opens stays closed once the opening ends: a device choice is not its own", async () => {
    const viewB = gate<unknown>();
    sb.answer = (cmd, args) => (cmd === "load_view_state" && args.projectId === "B" ? viewB.promise : defaultAnswers(cmd));
    vi.useFakeTimers();
    const { store, settings } = await loadStore();
    const openingB = store.initEngine(48000, "B");
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "load_view_state")).toBe(true));
    await store.cleanupAudio();
    viewB.open({});
    await openingB;
    sb.calls = [];
    await settings.chooseInputDevice("USB In");
    await vi.advanceTimersByTimeAsync(1000);
    expect(sb.calls.map((c) => c.cmd)).toEqual(["set_audio_device_prefs"]);
  });

  it("the session screen's opening: shortcuts do nothing, and a change received before the engine starts is applied after its restore", async () => {
    const viewA = gate<unknown>();
    sb.answer = (cmd) => (cmd === "load_view_state" ? viewA.promise : defaultAnswers(cmd));
    const { store, links } = await loadStore();
    const sent: unknown[] = [];
    links.setSessionLinks({ sendSessionSetting: (s) => void sent.push(s) });
    store.beginSession(); // the screen opens: its socket connects next
    store.applyRemoteSessionSetting({ type: "start_recording", track_id: T2, start_frame: 4800 });
    const opening = store.initEngine(48000, "A");
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "load_view_state")).toBe(true));
    await store.toggleClick(); // K on the loading screen
    await store.play();
    viewA.open({});
    await opening;
    await store.toggleClick(); // the screen still opens (takes, shared state)
    expect(sb.calls.filter((c) => c.cmd === "set_click").map((c) => c.args.enabled)).toEqual([false]);
    expect(sent).toEqual([]);
    await vi.waitFor(() => expect(store.audioState).toMatchObject({ recording: true, isRecordingLocally: false, currentRecTrackId: T2 }));
    await vi.waitFor(() =>
      expect(callsAfter().map((c) => c.cmd)).toEqual(expect.arrayContaining(["set_stream_only", "transport_play", "start_stream_receiver"])),
    );
    store.applyRemoteSessionSetting({ type: "stop_recording" });
    store.endOpening();
    await vi.waitFor(() => expect(store.audioState.recording).toBe(false));
    await store.toggleClick();
    expect(sent).toEqual([{ type: "click", enabled: true }]);
  });

  it("a failed read of the saved view state starts the project from defaults, not from the last project's mix", async () => {
    sb.answer = (cmd, args) => {
      if (cmd === "load_view_state" && args.projectId === "A") return { mutedTracks: { [T1]: true }, trackVolumes: { [T1]: 0.2 }, masterVolume: 0.3 };
      if (cmd === "load_view_state") throw "unreadable manifest";
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "A");
    await store.cleanupAudio();
    // A's own save on the way out goes through the bridge's ordered queue: let it land first, so
    // that every save counted below is one made after B opened.
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "save_view_state" && c.args.projectId === "A")).toBe(true));
    vi.useFakeTimers();
    const left = sb.calls.length;
    expect(await store.initEngine(48000, "B")).toBeNull();
    expect(store.audioState).toMatchObject({ mutedTracks: {}, trackVolumes: {}, masterVolume: 0.707 });
    expect(callsAfter().filter((c) => c.cmd === "set_master_volume").map((c) => c.args.volume)).toEqual([0.707]);
    await store.toggleClick();
    await vi.advanceTimersByTimeAsync(600);
    // The save goes through the bridge's ordered queue: wait for it rather than for a number of ticks.
    const saves = () => sb.calls.slice(left).filter((c) => c.cmd === "save_view_state");
    await vi.waitFor(() => expect(saves().length).toBeGreaterThan(0), { timeout: 30_000 });
    expect(saves().map((c) => c.args.projectId)).toEqual(saves().map(() => "B"));
    expect(saves().at(-1)!.args.viewState).toMatchObject({ mutedTracks: {}, trackVolumes: {}, masterVolume: 0.707 });
  });

  it("a synchronisation asked for a project that is not open does nothing", async () => {
    const { store } = await loadStore();
    await store.initEngine(48000, "A");
    await store.cleanupAudio();
    await store.initEngine(48000, "B");
    await store.syncRemoteTakes("A", [T1]);
    expect(sb.calls.some((c) => c.cmd === "sync_project_takes")).toBe(false);
  });
});
