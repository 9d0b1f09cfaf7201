import { afterEach, describe, expect, it, vi } from "vitest";
import type { NativeBridge } from "./types";

// A stand-in for the object the shell injects: records calls, answers from a table.
function fakeBridge(answers: Record<string, { ok: boolean; value: unknown }>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const handlers = new Map<number, { event: string; fn: (p: unknown) => void }>();
  let next = 1;
  const bridge: NativeBridge = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (!a) return Promise.reject(`Command ${cmd} not found`);
      return a.ok ? Promise.resolve(a.value) : Promise.reject(a.value);
    },
    listen(event, fn) {
      handlers.set(next, { event, fn });
      return next++;
    },
    unlisten(id) {
      handlers.delete(id);
    },
  };
  const emit = (event: string, payload: unknown) => {
    for (const h of handlers.values()) if (h.event === event) h.fn(payload);
  };
  return { bridge, calls, handlers, emit };
}

async function loadBridge(bridge?: NativeBridge) {
  vi.resetModules();
  vi.stubGlobal("window", bridge ? { __SORVANE_BRIDGE__: bridge } : {});
  return import("./index");
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("page bridge", () => {
  it("without the shell every command rejects with an error naming it", async () => {
    const b = await loadBridge();
    expect(b.bridgeAvailable).toBe(false);
    await expect(b.invokeCommand("get_api_url")).rejects.toThrow("get_api_url");
    await expect(b.listenEvent("transport-position", () => {})).rejects.toThrow(
      "transport-position",
    );
  });

  it("passes the value through, leaves absent arguments out, and hands back error text unchanged", async () => {
    const f = fakeBridge({
      init_audio_engine: { ok: true, value: null },
      get_api_url: { ok: true, value: "http://127.0.0.1:3000" },
      transport_play: { ok: false, value: "Audio engine not initialized" },
    });
    const b = await loadBridge(f.bridge);
    expect(b.bridgeAvailable).toBe(true);
    await expect(b.invokeCommand("get_api_url")).resolves.toBe("http://127.0.0.1:3000");
    await b.invokeCommand("init_audio_engine", { sampleRate: 48000, bufferSize: undefined });
    expect(f.calls[1]).toEqual({ cmd: "init_audio_engine", args: { sampleRate: 48000 } });
    await expect(b.invokeCommand("transport_play")).rejects.toBe("Audio engine not initialized");
  });

  it("delivers events to a listener until it is removed, and removing twice is harmless", async () => {
    const f = fakeBridge({});
    const b = await loadBridge(f.bridge);
    const seen: unknown[] = [];
    const unlisten = await b.listenEvent<{ n: number }>("upload-progress", (e) => {
      expect(e.event).toBe("upload-progress");
      seen.push(e.payload.n);
    });
    f.emit("upload-progress", { n: 1 });
    f.emit("transport-position", { n: 99 });
    unlisten();
    unlisten();
    f.emit("upload-progress", { n: 2 });
    expect(seen).toEqual([1]);
    expect(f.handlers.size).toBe(0);
  });
});
