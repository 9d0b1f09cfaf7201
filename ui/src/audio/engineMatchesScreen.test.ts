import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callsAfter, defaultAnswers, installBridge, loadStore, localTake, quietConsole, sb, T1, T2, teardown } from "./testing/scriptedBridge";

// What the engine plays is what the screen shows: a track's mix set before the track has audio,
// and the devices a project opens on.
vi.mock("../api/client", async () => (await import("./testing/scriptedBridge")).clientMock);

beforeEach(() => {
  installBridge();
  quietConsole();
});
afterEach(teardown);

const ctx = { projectId: "A", projectName: "P", trackName: "T", trackNumber: 1, bpm: 120, beatsPerBar: 4, apiUrl: "" };

describe("a track's mix set before its first take reaches the engine once the take is loaded", () => {
  type Store = Awaited<ReturnType<typeof loadStore>>["store"];
  const firstTakes: Array<[string, (store: Store) => Promise<unknown>, string]> = [
    [
      "recorded here",
      async (store) => {
        await store.startRecordingSession();
        await store.stopRecordingSession(ctx);
      },
      "load_audio_file",
    ],
    ["downloaded", (store) => store.downloadNewTake("A", "dl", T1), "download_single_take"],
    ["synchronised", (store) => store.syncRemoteTakes("A", [T1]), "sync_project_takes"],
  ];
  it.each(firstTakes)("%s", async (_label, firstTake, loadCmd) => {
    sb.answer = (cmd, args) => {
      if (cmd === "start_recording") return { take_id: "rec", track_id: T1 };
      if (cmd === "stop_recording") return { take_id: "rec", track_id: T1, duration_frames: 4800, start_frame: 0, wav_path: "/tmp/rec.wav", channels: 1, takes: [] };
      if (cmd === "save_local_take") return localTake("rec", T1, "/rec/T/rec.wav", Number(args.startFrame));
      if (cmd === "download_single_take") return localTake("dl", T1, "/rec/dl.wav");
      if (cmd === "sync_project_takes") return { synced_takes: [localTake("sy", T1, "/rec/sy.wav")], total_remote: 1, downloaded: 1, already_local: 0 };
      return defaultAnswers(cmd);
    };
    const { store } = await loadStore();
    await store.initEngine(48000, "A");
    await store.toggleArmTrack(T1);
    await store.toggleTrackMute(T1); // the engine holds no T1 yet: it ignores these
    store.setTrackVolumeSync(T1, 0.25);
    store.setTrackPanSync(T1, -0.5);
    void store.applyRemoteMixAction(T1, { type: "solo", solo: true });
    await vi.waitFor(() => expect(store.audioState.soloedTracks[T1]).toBe(true));
    await firstTake(store);
    const after = callsAfter(loadCmd);
    const last = (cmd: string, key: string) => after.filter((c) => c.cmd === cmd && c.args.trackId === T1).at(-1)?.args[key];
    await vi.waitFor(() =>
      expect([last("set_track_mute", "muted"), last("set_track_solo", "solo"), last("set_track_volume", "volume"), last("set_track_pan", "pan")]).toEqual([
        true,
        true,
        0.25,
        -0.5,
      ]),
    );
    // ... and the mirror now knows the engine holds them: the same value again is not resent
    sb.calls = [];
    await store.applyRemoteMixAction(T1, { type: "mute", muted: true });
    expect(sb.calls.filter((c) => c.cmd === "set_track_mute")).toEqual([]);
  });

  it("a remote change for a track without audio is sent again once it has some", async () => {
    sb.answer = (cmd) => (cmd === "download_single_take" ? localTake("dl", T2, "/rec/dl.wav") : defaultAnswers(cmd));
    const { store } = await loadStore();
    await store.initEngine(48000, "A");
    await store.applyRemoteMixAction(T2, { type: "mute", muted: true });
    await store.applyRemoteMixAction(T2, { type: "mute", muted: true }); // ignored by the engine the first time
    expect(sb.calls.filter((c) => c.cmd === "set_track_mute").length).toBe(2);
  });
});

describe("the devices a project opens on", () => {
  const present = { inputs: [{ name: "Desk Mic", is_default: false }, { name: "Built-in", is_default: true }], outputs: [{ name: "Desk Out", is_default: false }] };
  const answers = (view: Record<string, unknown>, prefs: { input_device: string | null; output_device: string | null }, refuse: string[] = []) =>
    (cmd: string, args: Record<string, unknown>) => {
      if (cmd === "load_view_state") return view;
      if (cmd === "get_app_settings") return { project_root: "/music", talkback_device_id: null, ...prefs };
      if (cmd === "list_audio_devices") return present;
      if ((cmd === "set_input_device" || cmd === "set_output_device") && refuse.includes(String(args.deviceName))) throw "device not found";
      return defaultAnswers(cmd);
    };
  const setCalls = () => sb.calls.filter((c) => c.cmd === "set_input_device" || c.cmd === "set_output_device").map((c) => `${c.cmd}:${c.args.deviceName}`);

  it.each([
    // label, project's saved devices, per-user choice, refused, input in use, output in use, notice
    ["the project's own devices", { inputDevice: "Desk Mic", outputDevice: "Desk Out" }, { input_device: "Built-in", output_device: null }, [], "Desk Mic", "Desk Out", null],
    ["project's input gone: the per-user one", { inputDevice: "USB In" }, { input_device: "Built-in", output_device: null }, [], "Built-in", null, 'The saved input device "USB In" is not available; using "Built-in".'],
    ["both gone: the default", { inputDevice: "USB In" }, { input_device: "Old Mic", output_device: "Old Out" }, [], null, null,
      'The saved input devices "USB In" and "Old Mic" are not available; using the system default. The saved output device "Old Out" is not available; using the system default.'],
    ["listed but refused: the next one", { inputDevice: "Desk Mic" }, { input_device: "Built-in", output_device: null }, ["Desk Mic"], "Built-in", null, 'The saved input device "Desk Mic" is not available; using "Built-in".'],
  ] as Array<[string, Record<string, unknown>, { input_device: string | null; output_device: string | null }, string[], string | null, string | null, string | null]>)(
    "%s",
    async (_l, view, prefs, refuse, input, output, notice) => {
      sb.answer = answers(view, prefs, refuse);
      const { store, settings } = await loadStore();
      await store.initEngine(48000, "A");
      expect([store.audioState.selectedInputDevice, store.audioState.selectedOutputDevice]).toEqual([input, output]);
      expect(settings.deviceNotice()).toBe(notice);
      const applied = setCalls().filter((c) => !refuse.some((r) => c.endsWith(`:${r}`)));
      expect(applied).toEqual([input && `set_input_device:${input}`, output && `set_output_device:${output}`].filter(Boolean));
    },
  );

  it("a per-user device the session opened on is not written into the project; one chosen in the session is", async () => {
    vi.useFakeTimers();
    sb.answer = answers({}, { input_device: "Built-in", output_device: null });
    const { store } = await loadStore();
    await store.initEngine(48000, "A");
    expect(store.audioState.selectedInputDevice).toBe("Built-in");
    store.setMasterVolumeSync(0.5);
    await vi.advanceTimersByTimeAsync(600);
    const view = () => sb.calls.filter((c) => c.cmd === "save_view_state").at(-1)!.args.viewState as Record<string, unknown>;
    expect(view()).toMatchObject({ inputDevice: null, outputDevice: null });
    await store.selectInputDevice("Desk Mic");
    await vi.advanceTimersByTimeAsync(600);
    expect(view()).toMatchObject({ inputDevice: "Desk Mic", outputDevice: null });
  });
});
