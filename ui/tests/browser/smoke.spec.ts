// The bench itself: the page from ui/dist, the shell's bridge object wired to the real native
// half, events back into the page, scripted dialogs, the stand-in, two separate participants.
import { expect, test } from "./fixtures";

type Bridge = {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, fn: (p: unknown) => void): number;
  unlisten(id: number): void;
};
declare global {
  interface Window {
    __benchSeen?: unknown[];
  }
}

const TRACK = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";

test("the page loads from the build and drives the real native half through the bridge", async ({
  openParticipant,
  standin,
}) => {
  const p = await openParticipant();
  await expect(p.page).toHaveTitle("Sorvane");
  await expect(p.page.locator("#root")).toBeAttached();

  // The object the shell defines: frozen, exactly invoke/listen/unlisten for the page.
  const shape = await p.page.evaluate(() => {
    const b = (window as unknown as { __SORVANE_BRIDGE__: Bridge }).__SORVANE_BRIDGE__;
    return {
      frozen: Object.isFrozen(b),
      keys: Object.keys(b).filter((k) => !k.startsWith("__")).sort(),
      writable: Object.getOwnPropertyDescriptor(window, "__SORVANE_BRIDGE__")?.writable,
    };
  });
  expect(shape).toEqual({ frozen: true, keys: ["invoke", "listen", "unlisten"], writable: false });

  const invoke = (cmd: string, args?: unknown) =>
    p.page.evaluate(
      async ([c, a]) => {
        const b = (window as unknown as { __SORVANE_BRIDGE__: Bridge }).__SORVANE_BRIDGE__;
        try {
          return { ok: true, value: await b.invoke(c as string, a) };
        } catch (e) {
          return { ok: false, error: e };
        }
      },
      [cmd, args] as const,
    );

  const devices = await invoke("list_audio_devices");
  expect(devices).toMatchObject({
    ok: true,
    value: {
      inputs: [{ name: "Virtual Input", is_default: true }],
      outputs: [{ name: "Virtual Output", is_default: true }],
    },
  });
  expect(await invoke("get_api_url")).toEqual({ ok: true, value: standin.url });
  expect(await invoke("transport_play")).toEqual({
    ok: false,
    error: "Audio engine not initialized",
  });
  expect(await invoke("init_audio_engine", { sampleRate: 48000 })).toEqual({
    ok: true,
    value: null,
  });
  // Rejections carry the native text unchanged, as strings.
  expect(await invoke("set_count_in", { bars: 300 })).toEqual({
    ok: false,
    error: "invalid args `bars` for command `set_count_in`: invalid value: integer `300`, expected u8",
  });
  expect(await invoke("transport_pause")).toEqual({
    ok: false,
    error: "Command transport_pause not found",
  });

  // Events reach the page's listeners; a removed listener hears nothing more.
  await p.page.evaluate(() => {
    const b = (window as unknown as { __SORVANE_BRIDGE__: Bridge }).__SORVANE_BRIDGE__;
    window.__benchSeen = [];
    b.listen("transport-position", (payload) => window.__benchSeen!.push(payload));
  });
  expect(await invoke("transport_play")).toEqual({ ok: true, value: null });
  await expect
    .poll(() =>
      p.page.evaluate(() =>
        (window.__benchSeen as Array<{ playing: boolean; position_frames: number }>).some(
          (e) => e.playing && e.position_frames > 0,
        ),
      ),
    )
    .toBe(true);
  expect(await invoke("transport_stop")).toEqual({ ok: true, value: null });
  await p.host.waitForEvent<{ playing: boolean }>("transport-position", (e) => !e.playing, 0);

  // A client-side route opened directly gets the page (the shell's lookup rule).
  await p.goto("/projects/abc/session");
  await expect(p.page).toHaveTitle("Sorvane");
  await p.screenshot("smoke-page");
});

test("dialogs answer from the script; a dialog with nothing queued is a cancel", async ({
  openParticipant,
}) => {
  const p = await openParticipant();
  const invoke = (cmd: string) =>
    p.page.evaluate(
      (c) =>
        (window as unknown as { __SORVANE_BRIDGE__: Bridge }).__SORVANE_BRIDGE__.invoke(c, {}),
      cmd,
    );
  const folder = `${p.host.root}/projects`;
  await p.host.scriptDialog("choose-folder", folder);
  expect(await invoke("pick_project_root")).toBe(folder);
  expect(await p.host.call("get_app_settings")).toMatchObject({ project_root: folder });
  expect(await invoke("pick_project_root")).toBeNull();
  expect(await invoke("pick_audio_file")).toBeNull();
  expect(p.host.dialogs).toEqual([
    expect.objectContaining({ kind: "choose-folder", scripted: true, answer: folder }),
    expect.objectContaining({ kind: "choose-folder", scripted: false, answer: null }),
    expect.objectContaining({
      kind: "open-file",
      answer: null,
      filters: [{ name: "WAV Audio", extensions: ["wav"] }],
    }),
  ]);
  await expect(p.host.query("dialog", { kind: "print", answer: null })).rejects.toThrow(
    "dialog needs a kind",
  );
});

test("two participants have separate native halves, data folders and page storage", async ({
  openParticipant,
  standin,
}) => {
  const a = await openParticipant({ name: "alice" });
  const b = await openParticipant({ name: "bob", localStorage: { "bench-probe": "bob" } });
  expect(a.host.dataDir).not.toBe(b.host.dataDir);
  await a.host.call("set_project_root", { path: `${a.host.root}/songs` });
  expect(await a.host.call("get_app_settings")).toMatchObject({
    project_root: `${a.host.root}/songs`,
  });
  expect(await b.host.call("get_app_settings")).toMatchObject({ project_root: null });
  expect(await b.host.recordingsDir("proj-1")).toBe(`${b.host.dataDir}/recordings/proj-1`);
  expect(await a.page.evaluate(() => localStorage.getItem("bench-probe"))).toBeNull();
  expect(await b.page.evaluate(() => localStorage.getItem("bench-probe"))).toBe("bob");
  await a.host.call("reveal_in_file_browser", { path: a.host.root });
  // Opened by a detached child: waited for, not assumed.
  await expect.poll(() => a.host.revealed()).toEqual([a.host.root]);

  // The native half reaches the stand-in with a token from test control.
  const token = await standin.mintToken();
  const synced = await b.host.call("sync_project_takes", {
    projectId: "proj-1",
    trackIds: [TRACK],
    apiUrl: standin.url,
    authToken: token,
  });
  expect(synced).toBeTruthy();
  const log = await standin.log<{ method: string; route: string }>();
  expect(log).toContainEqual(expect.objectContaining({ method: "GET", route: "list" }));
});

test("the page reaches the stand-in across origins, and the sign-in helpers give a working token", async ({
  openParticipant,
  standin,
}) => {
  const p = await openParticipant();
  // A refused cross-origin answer would reject the fetch; this one is readable.
  const config = await p.page.evaluate(async (base) => {
    const r = await fetch(`${base}/config`);
    return { status: r.status, body: await r.json() };
  }, standin.url);
  expect(config).toMatchObject({ status: 200, body: { auth_url: `${standin.url}/auth` } });

  const user = await standin.signUp({ displayName: "Bench User" });
  const me = await standin.request<{ email: string; user_metadata: { display_name: string } }>(
    "GET",
    "/auth/user",
    { token: user.token },
  );
  expect(me.status).toBe(200);
  expect(me.body).toMatchObject({
    email: user.email,
    user_metadata: { display_name: "Bench User" },
  });
  expect((await standin.request("GET", "/auth/user", { token: "not-a-token" })).status).toBe(401);
});

test("the virtual audio host: what the engine plays is on the tape, devices and failures are set by the test", async ({
  bridgeHost: host,
}) => {
  await host.setDevices(
    [
      { name: "Interface In", inputs: 8 },
      { name: "Monitors", outputs: 2 },
    ],
    { input: 0, output: 1 },
  );
  expect(await host.call("list_audio_devices")).toEqual({
    inputs: [{ id: "Interface In", name: "Interface In", is_default: true, channel_count: 8 }],
    outputs: [{ id: "Monitors", name: "Monitors", is_default: true, channel_count: 2 }],
  });

  await host.call("init_audio_engine", { sampleRate: 48000 });
  expect(await host.call("get_input_channel_count")).toBe(8);
  await host.call("set_click", { enabled: true });
  await host.call("transport_play");
  await host.waitForEvent<{ position_frames: number }>(
    "transport-position",
    (e) => e.position_frames >= 48000,
  );
  const playing = await host.tape(48000);
  expect(playing.channels).toHaveLength(2);
  expect(playing.channels[0].peak).toBeGreaterThan(0.05);
  expect(await host.streams()).toMatchObject({ output: { running: 1 } });
  await host.call("transport_stop");

  // An injected failure reaches the page's command as the engine's text.
  await host.call("init_audio_engine", { sampleRate: 48000 });
  await host.failAudio("build", "device unplugged", "output");
  await expect(host.call("transport_play")).rejects.toThrow("stream error: device unplugged");
  await host.failAudio("build", null, "output");
  await expect(host.call("transport_play")).resolves.toBeNull();
});
