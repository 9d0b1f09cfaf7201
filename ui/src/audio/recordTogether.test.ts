import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { gate, installBridge, loadStore, quietConsole, sb, T1, T2, teardown } from "./testing/scriptedBridge";

// Two participants press Record within one round trip: the server takes one start and refuses
// the other. The one whose start lost never records: a start still waiting for its engine, or a
// take already running, is dropped with its files (nothing filed, no stop sent, since an owner's
// stop would end the other's take), the server's line is shown, and the engine follows the
// other's take.
vi.mock("../api/client", async () => (await import("./testing/scriptedBridge")).clientMock);

beforeEach(() => {
  installBridge();
  quietConsole();
});
afterEach(teardown);

const REFUSAL = "Another participant is recording; wait until they stop";
const theirStart = { type: "start_recording", track_id: T2, start_frame: 4800 } as const;
const flush = () => new Promise((r) => setTimeout(r, 0));

type Step = "their start" | "refusal";
const cases: Array<{ name: string; whileStarting: boolean; steps: Step[] }> = [
  { name: "the other's start arrives while this one's engine is still starting", whileStarting: true, steps: ["their start"] },
  { name: "the other's start arrives once this one's take runs", whileStarting: false, steps: ["their start", "refusal"] },
  { name: "the server's refusal arrives before the other's start", whileStarting: false, steps: ["refusal", "their start"] },
];

describe("two participants press Record at once", () => {
  it.each(cases)("$name: this one never records, and listens to the other", async ({ whileStarting, steps }) => {
    const engineStart = gate<unknown>();
    sb.answer = (cmd) => {
      if (cmd === "start_recording") return engineStart.promise;
      if (cmd === "discard_recording") return true;
      if (cmd === "load_local_takes") return { takes: [], missing: [] };
      return cmd === "get_input_channel_count" ? 2 : null;
    };
    const { store, links } = await loadStore();
    const received = await import("../session/received");
    const sent: Array<{ type: string }> = [];
    links.setSessionLinks({ sendSessionSetting: (s) => void sent.push(s) });
    await store.initEngine(48000, "proj-1");
    await store.toggleArmTrack(T1);
    sb.calls = [];
    sent.length = 0;
    const ctx = { projectId: () => "proj-1", connection: () => null };
    const run = (step: Step) =>
      step === "their start"
        ? store.applyRemoteSessionSetting(theirStart)
        : received.handleMessage({ type: "error", payload: { message: REFUSAL, setting: "start_recording" } }, ctx);

    const pressed = store.startRecordingSession();
    if (whileStarting) {
      run(steps[0]);
      await flush();
      engineStart.open({ take_id: "mine", track_id: T1 });
    } else {
      engineStart.open({ take_id: "mine", track_id: T1 });
      await pressed;
      expect(store.audioState).toMatchObject({ recording: true, isRecordingLocally: true });
      for (const step of steps) run(step);
    }
    await pressed;

    await vi.waitFor(() =>
      expect(store.audioState).toMatchObject({ recording: true, isRecordingLocally: false, currentRecTrackId: T2, playing: true }),
    );
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "start_stream_receiver")).toBe(true));
    await flush();
    const cmds = sb.calls.map((c) => c.cmd);
    expect(cmds.filter((c) => c === "discard_recording")).toHaveLength(1);
    expect(cmds).not.toContain("stop_recording");
    expect(cmds).not.toContain("save_local_take");
    // The engine is given up first, then follows the other's take.
    const discarded = cmds.indexOf("discard_recording");
    expect(cmds.indexOf("set_stream_only", discarded)).toBeGreaterThan(discarded);
    expect(cmds.lastIndexOf("transport_play")).toBeGreaterThan(discarded);
    expect(sb.calls.find((c) => c.cmd === "set_stream_only")!.args).toEqual({ enabled: true });
    // Nothing of this one's take reached the others; a start that waited for its engine was never told.
    expect(sent.map((s) => s.type).filter((t) => t !== "start_recording")).toEqual([]);
    expect(sent.some((s) => s.type === "start_recording")).toBe(!whileStarting);
    expect(store.audioState.recordingError).toBe(REFUSAL);
    expect(store.sharedLocked()).toBe(true);
  });

  it("a refusal with nothing running only tells, and a second press while the engine starts starts nothing more", async () => {
    const engineStart = gate<unknown>();
    sb.answer = (cmd) => (cmd === "start_recording" ? engineStart.promise : cmd === "get_input_channel_count" ? 2 : null);
    const { store } = await loadStore();
    const received = await import("../session/received");
    await store.initEngine(48000, "proj-1");
    await store.toggleArmTrack(T1);
    sb.calls = [];
    received.handleMessage({ type: "error", payload: { message: REFUSAL, setting: "start_recording" } }, { projectId: () => "proj-1", connection: () => null });
    await vi.waitFor(() => expect(store.audioState.recordingError).toBe(REFUSAL));
    expect(sb.calls.map((c) => c.cmd).filter((c) => c !== "save_view_state")).toEqual([]);
    expect(store.audioState).toMatchObject({ recording: false, isRecordingLocally: false });

    const first = store.startRecordingSession();
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "start_recording")).toBe(true));
    await store.startRecordingSession();
    await flush();
    expect(sb.calls.filter((c) => c.cmd === "start_recording")).toHaveLength(1);
    engineStart.open({ take_id: "mine", track_id: T1 });
    await first;
    expect(store.audioState).toMatchObject({ recording: true, isRecordingLocally: true });
  });

  it("a take the server took (its start came back to this page) is never discarded by a start that comes later", async () => {
    sb.answer = (cmd) =>
      cmd === "start_recording" ? { take_id: "mine", track_id: T1 } : cmd === "get_input_channel_count" ? 2 : null;
    const { store, links } = await loadStore();
    const received = await import("../session/received");
    const nonces = await import("../session/nonces");
    const sent: Array<{ type: string }> = [];
    links.setSessionLinks({ sendSessionSetting: (s) => void sent.push(s) });
    await store.initEngine(48000, "proj-1");
    await store.toggleArmTrack(T1);
    await store.startRecordingSession();
    const ctx = { projectId: () => "proj-1", connection: () => null };
    const echo = nonces.makeNonce();
    received.handleMessage({ type: "session_setting", payload: { setting: { type: "start_recording", track_id: T1, start_frame: 0 }, nonce: echo, user_id: "me" } }, ctx);
    sb.calls = [];
    store.applyRemoteSessionSetting(theirStart);
    await flush();
    await vi.waitFor(() => expect(sb.calls.some((c) => c.cmd === "start_stream_sender")).toBe(true));
    const cmds = sb.calls.map((c) => c.cmd);
    for (const cmd of ["discard_recording", "stop_recording", "set_stream_only", "start_stream_receiver"]) expect(cmds).not.toContain(cmd);
    expect(store.audioState).toMatchObject({ recording: true, isRecordingLocally: true, currentRecTrackId: T1 });
  });
});
