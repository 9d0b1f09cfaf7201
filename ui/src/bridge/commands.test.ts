import { afterEach, describe, expect, it, vi } from "vitest";

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

async function loadWithBridge() {
  vi.resetModules();
  const calls: Call[] = [];
  vi.stubGlobal("window", {
    __SORVANE_BRIDGE__: {
      invoke: (cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        return Promise.resolve(null);
      },
      listen: () => 1,
      unlisten: () => {},
    },
  });
  const mod = await import("./commands");
  return { mod, calls };
}

afterEach(() => vi.unstubAllGlobals());

const EXPORT_ARGS = {
  projectId: "p",
  takeId: "t",
  trackName: "Bass",
  trackNumber: 2,
  projectName: "Song",
  bpm: 120,
  beatsPerBar: 4,
  sampleRate: 48000,
  startFrame: 0,
  compPass: 1,
  apiUrl: "http://x",
  authToken: "tok",
  useFlac: false,
};

describe("command wrappers", () => {
  it("there are 63, each sends a command of the list with only its keys and every required key", async () => {
    const { mod, calls } = await loadWithBridge();
    const list = mod.commandList as Record<string, { args: Record<string, { optional?: true }> }>;
    const wrappers = Object.entries(mod).filter(
      ([name, v]) => typeof v === "function" && name !== "call",
    ) as Array<[string, (...a: unknown[]) => Promise<unknown>]>;
    expect(wrappers.length).toBe(63);

    const special: Record<string, unknown[]> = {
      saveLocalTake: [{ projectId: "p", takeId: "t", trackId: "k", wavPath: "/w", startFrame: 0,
        durationFrames: 1, sampleRate: 48000, projectName: "n", trackName: "tn", trackNumber: 1,
        bpm: 120, beatsPerBar: 4, channels: 2 }],
      exportTake: [EXPORT_ARGS],
      importAudioFile: ["k", 48000, { filePath: "/a.wav" }],
    };
    const sent = new Set<string>();
    for (const [name, fn] of wrappers) {
      const before = calls.length;
      await fn(...(special[name] ?? Array.from({ length: fn.length }, (_, i) => `v${i}`)));
      expect(calls.length, name).toBe(before + 1);
      const { cmd, args } = calls[calls.length - 1];
      // the wrapper's name is the command's camelCase form
      expect(cmd.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase()), cmd).toBe(name);
      expect(list[cmd], cmd).toBeDefined();
      const keys = list[cmd].args;
      for (const k of Object.keys(args)) expect(Object.keys(keys), `${cmd}.${k}`).toContain(k);
      for (const [k, spec] of Object.entries(keys)) {
        if (!spec.optional) expect(args, `${cmd} needs ${k}`).toHaveProperty(k);
      }
      sent.add(cmd);
    }
    expect(sent.size).toBe(63);
  });

  it.each([
    ["initAudioEngine without a buffer size", (m: any) => m.initAudioEngine(48000), "init_audio_engine", { sampleRate: 48000 }],
    ["loadAudioFile in order, absent bins left out", (m: any) => m.loadAudioFile("k", "/f.wav", undefined, 96), "load_audio_file", { trackId: "k", filePath: "/f.wav", startFrame: 96 }],
    ["importAudioFile from bytes", (m: any) => m.importAudioFile("k", 44100, { fileBytes: "UklGRg==" }, 800), "import_audio_file", { trackId: "k", fileBytes: "UklGRg==", projectSampleRate: 44100, peakBins: 800 }],
    ["setPunchRegion keys", (m: any) => m.setPunchRegion(true, 10, 20), "set_punch_region", { enabled: true, inFrame: 10, outFrame: 20 }],
    ["setClickTempo keys", (m: any) => m.setClickTempo(90, 6, 8), "set_click_tempo", { bpm: 90, numerator: 6, denominator: 8 }],
    ["setTrackInputTrim keys", (m: any) => m.setTrackInputTrim("k", -3), "set_track_input_trim", { trackId: "k", trimDb: -3 }],
    ["setAudioDevicePrefs with null choices", (m: any) => m.setAudioDevicePrefs(null, "Out", null), "set_audio_device_prefs", { outputDevice: "Out" }],
    ["setInputDevice for the default", (m: any) => m.setInputDevice(null), "set_input_device", {}],
    ["exportTake copies exactly its keys", (m: any) => m.exportTake({ ...EXPORT_ARGS, extra: 1 }), "export_take", EXPORT_ARGS],
    ["uploadTakeOpus in order", (m: any) => m.uploadTakeOpus("t", "k", "p", "/w", "http://x", "tok", 48000, 1500, 0), "upload_take_opus", { takeId: "t", trackId: "k", projectId: "p", wavPath: "/w", apiUrl: "http://x", authToken: "tok", sampleRate: 48000, durationMs: 1500, startFrame: 0 }],
  ])("%s", async (_label, run, cmd, args) => {
    const { mod, calls } = await loadWithBridge();
    await run(mod);
    expect(calls).toEqual([{ cmd, args }]);
  });
});
