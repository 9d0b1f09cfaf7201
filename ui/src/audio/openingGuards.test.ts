import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { callsAfter, installBridge, loadStore, quietConsole, sb, T2, teardown } from "./testing/scriptedBridge";

// A change received before the engine starts waits for the restore instead of being applied and
// then wiped by the engine start's reset. Two holds keep it: the screen's session holds received
// changes from before its socket opens, and each engine start holds them again from its own
// reset until its restore. Each case below needs its own hold.
vi.mock("../api/client", async () => (await import("./testing/scriptedBridge")).clientMock);

beforeEach(() => {
  installBridge();
  quietConsole();
});
afterEach(teardown);

type Store = Awaited<ReturnType<typeof loadStore>>["store"];
const theirStart = { type: "start_recording", track_id: T2, start_frame: 4800 } as const;
const turn = () => new Promise((r) => setTimeout(r, 0));

const cases: Array<{ name: string; open: (store: Store) => Promise<unknown> }> = [
  {
    // the screen's hold: the change has a whole turn to go through before the engine starts
    name: "received a turn before the engine starts",
    open: async (store) => {
      store.beginSession();
      store.applyRemoteSessionSetting(theirStart);
      await turn();
      return store.initEngine(48000, "A");
    },
  },
  {
    // the engine start's hold: the screen's restore of an earlier start is over
    name: "received as the screen's engine starts again",
    open: async (store) => {
      store.beginSession();
      await store.initEngine(48000, "A");
      store.applyRemoteSessionSetting(theirStart);
      return store.initEngine(48000, "A");
    },
  },
];

describe("a change received before the engine starts", () => {
  it.each(cases)("$name is applied after the restore, not wiped by it", async ({ open }) => {
    const { store } = await loadStore();
    await open(store);
    await vi.waitFor(() => expect(store.audioState).toMatchObject({ recording: true, isRecordingLocally: false, currentRecTrackId: T2 }));
    await vi.waitFor(() =>
      expect(callsAfter().map((c) => c.cmd)).toEqual(expect.arrayContaining(["set_stream_only", "transport_play", "start_stream_receiver"])),
    );
    expect(sb.calls.filter((c) => c.cmd === "set_stream_only").at(-1)!.args).toEqual({ enabled: true });
  });
});
