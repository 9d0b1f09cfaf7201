// The session screen on the real native half (virtual audio host): opening and closing order,
// transport and position display, ruler regions and their whole frames, shortcuts, zoom and
// follow, track rows, mixer strips and meters, import with the rate question, take lanes, and
// one pixel check per kind of canvas.
import fs from "node:fs";
import path from "node:path";

import type { Page } from "@playwright/test";
import { expect, type Participant, test } from "./fixtures";
import { createProject, makeWav, openSession, pageCalls, recordTake, waitForSession } from "./sessionHelpers";
import { openSignedIn, shootBoth } from "./uicoreHelpers";
import { formatDb } from "../../src/lib/gain";

const isWhole = (v: unknown) => typeof v === "number" && Number.isInteger(v) && v >= 0;

async function box(page: Page, testId: string) {
  const b = await page.getByTestId(testId).boundingBox();
  if (!b) throw new Error(`${testId} has no box`);
  return b;
}

// RGBA of one CSS pixel of a canvas (read from its backing store at the device pixel ratio).
function pixel(page: Page, selector: string, x: number, y: number) {
  return page.evaluate(
    ([sel, px, py]) => {
      const c = document.querySelector(sel as string) as HTMLCanvasElement;
      const r = c.width / c.getBoundingClientRect().width;
      const d = c.getContext("2d")!.getImageData(Math.floor((px as number) * r), Math.floor((py as number) * r), 1, 1).data;
      return [d[0], d[1], d[2], d[3]];
    },
    [selector, x, y] as const,
  );
}

const transport = (p: Participant) => p.host.call<{ playing: boolean; position_frames: number }>("get_transport_state");

test("opening runs manifest, engine, tempo, take sync and shared state in order; leaving writes the view", async ({
  openParticipant,
  standin,
}) => {
  const s = await openSession(openParticipant, standin, { tracks: ["Bass", "Keys"], bpm: 100, timeSig: "3/4" });
  const { p, projectId } = s;
  const cmds = p.host.pageCalls.map((c) => c.cmd);
  const at = (c: string) => cmds.indexOf(c);
  for (const c of ["set_manifest_project_info", "init_audio_engine", "set_click_tempo", "sync_project_takes"]) {
    expect(at(c), c).toBeGreaterThanOrEqual(0);
  }
  expect(at("set_manifest_project_info")).toBeLessThan(at("init_audio_engine"));
  expect(at("init_audio_engine")).toBeLessThan(at("set_click_tempo"));
  expect(at("set_click_tempo")).toBeLessThan(at("sync_project_takes"));
  expect(pageCalls(p, "set_manifest_project_info")[0].args).toMatchObject({
    projectId,
    projectName: "Night Drive",
    bpm: 100,
    timeSig: "3/4",
    sampleRate: 48000,
  });
  expect(pageCalls(p, "init_audio_engine")[0].args).toMatchObject({ sampleRate: 48000 });
  expect(pageCalls(p, "set_click_tempo")[0].args).toEqual({ bpm: 100, numerator: 3, denominator: 4 });
  const log = (await standin.log()) as Array<{ method: string; target: string }>;
  const paths = log.map((e) => `${e.method} ${e.target.split("?")[0]}`);
  const project = paths.filter((x) => x === `GET /projects/${projectId}`).length;
  expect(project).toBeGreaterThanOrEqual(2); // the screen's record and the fresh one
  expect(paths.indexOf(`GET /projects/${projectId}/shared-state`)).toBeGreaterThan(paths.lastIndexOf(`GET /projects/${projectId}/tracks`) - 1);
  await expect(p.page.getByTestId("time-sig")).toHaveText("3/4");
  await expect(p.page.getByTestId("tempo")).toHaveText("100 BPM");

  // Leaving: the transport keeps running, the view state is written, the listeners go.
  await p.page.getByTitle("Play").click();
  await expect.poll(async () => (await transport(p)).playing).toBe(true);
  const since = p.host.pageCalls.length;
  await p.page.getByTitle("Back to project").click();
  await expect(p.page).toHaveURL(new RegExp(`/projects/${projectId}$`));
  await expect.poll(() => pageCalls(p, "save_view_state", since).length).toBeGreaterThan(0);
  expect(pageCalls(p, "transport_stop", since)).toHaveLength(0);
  expect((await transport(p)).playing).toBe(true);
});

test("transport: play moves the display with the engine, pause, stop and rewind return to 1.1", async ({
  openParticipant,
  standin,
}) => {
  const { p } = await openSession(openParticipant, standin, { tracks: ["Bass"] });
  const page = p.page;
  await expect(page.getByTestId("position-bar")).toHaveText("1.1");
  await expect(page.getByTestId("position-clock")).toHaveText("0:00.0");
  await page.getByTitle("Play").click();
  await expect(page.getByTitle("Pause")).toBeVisible();
  // 120 bpm at 48 kHz: beat 2 starts at 24,000 frames, half a second.
  await expect(page.getByTestId("position-bar")).not.toHaveText("1.1");
  await expect(page.getByTestId("position-clock")).not.toHaveText("0:00.0");
  await page.getByTitle("Pause").click();
  await expect.poll(async () => (await transport(p)).playing).toBe(false);
  const stopped = (await transport(p)).position_frames;
  expect(stopped).toBeGreaterThan(0);
  await expect(page.getByTitle("Play")).toBeVisible();
  await page.getByTitle("Rewind").click();
  await expect(page.getByTestId("position-clock")).toHaveText("0:00.0");
  expect((await transport(p)).position_frames).toBe(0);
  await page.getByTitle("Play").click();
  await expect(page.getByTestId("position-clock")).not.toHaveText("0:00.0");
  await page.getByTitle("Stop").click();
  await expect(page.getByTestId("position-bar")).toHaveText("1.1");
  await expect.poll(async () => await transport(p)).toEqual({ playing: false, position_frames: 0 });
});

test("Play/Pause while recording ends the take and then the transport; it never plays again", async ({
  openParticipant,
  standin,
}) => {
  const s = await openSession(openParticipant, standin, { tracks: ["Vocals"] });
  const { p, projectId } = s;
  const page = p.page;
  await page.getByTitle("Arm").click();
  await expect(page.getByTitle("Record")).toBeEnabled();
  const since = p.host.events.length;
  await page.getByTitle("Record").click();
  await p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 30_000, since);
  const mark = p.host.pageCalls.length;
  await page.getByTitle("Pause").click();
  await expect
    .poll(async () => (await p.host.call<{ takes: unknown[] }>("load_local_takes", { projectId })).takes.length)
    .toBe(1);
  await expect.poll(async () => (await transport(p)).playing).toBe(false);
  const after = () => p.host.pageCalls.slice(mark).map((c) => c.cmd);
  await expect.poll(after).toContain("transport_stop");
  expect(after().indexOf("stop_recording")).toBeLessThan(after().indexOf("transport_stop"));
  expect(after()).not.toContain("transport_play");
  await expect(page.getByTitle("Play")).toBeVisible();
  await expect(page.getByTitle("Record")).toBeVisible();
});

test("ruler: loop by right-drag, punch by shift+right-drag, seeks and beat keys send whole frames at 130 bpm", async ({
  openParticipant,
  standin,
}) => {
  const { p } = await openSession(openParticipant, standin, { tracks: ["Bass"], bpm: 130, sampleRate: 44100 });
  const page = p.page;
  const beat = (44100 * 60) / 130; // 20,353.85 frames
  const span = beat * 4 * 16; // sixteen bars on first opening
  const r = await box(page, "ruler-canvas");
  const xOf = (beats: number) => r.x + (beats * beat * r.width) / span;
  const y = r.y + 16;

  // Loop: from beat 2.2 to 5.7 snaps to beats 2..6.
  await page.mouse.move(xOf(2.2), y);
  await page.mouse.down({ button: "right" });
  await page.mouse.move(xOf(4), y, { steps: 3 });
  await page.mouse.move(xOf(5.7), y, { steps: 3 });
  await page.mouse.up({ button: "right" });
  await expect.poll(() => pageCalls(p, "set_loop_region").at(-1)?.args).toEqual({
    enabled: false,
    startFrame: Math.round(2 * beat),
    endFrame: Math.round(6 * beat),
  });
  await expect(page.getByTitle("Enable loop")).toBeEnabled();
  await page.keyboard.press("l");
  await expect(page.getByTitle("Disable loop")).toBeVisible();
  expect(pageCalls(p, "set_loop_region").at(-1)!.args).toMatchObject({ enabled: true });

  // Punch: shift + right drag, from right to left (the region runs from the pointer to the anchor).
  await page.keyboard.down("Shift");
  await page.mouse.move(xOf(11.9), y);
  await page.mouse.down({ button: "right" });
  await page.mouse.move(xOf(9), y, { steps: 4 });
  await page.mouse.move(xOf(8.2), y, { steps: 2 });
  await page.mouse.up({ button: "right" });
  await page.keyboard.up("Shift");
  await expect.poll(() => pageCalls(p, "set_punch_region").at(-1)?.args).toEqual({
    enabled: true,
    inFrame: Math.round(8 * beat),
    outFrame: Math.round(12 * beat),
  });

  // Dragging the loop's body by one and a half beats moves it by two (snapped), its length kept.
  await page.mouse.move(xOf(4), y);
  await page.mouse.down();
  await page.mouse.move(xOf(5.6), y, { steps: 4 });
  await page.mouse.up();
  await expect.poll(() => pageCalls(p, "set_loop_region").at(-1)?.args).toEqual({
    enabled: true,
    startFrame: Math.round(4 * beat),
    endFrame: Math.round(4 * beat) + Math.round(6 * beat) - Math.round(2 * beat),
  });

  // A click outside the regions seeks to the nearest beat; "." and "," step one beat.
  await page.mouse.click(xOf(14.3), y);
  await expect.poll(() => pageCalls(p, "transport_set_position").at(-1)?.args).toEqual({ frame: Math.round(14 * beat) });
  await expect.poll(async () => (await transport(p)).position_frames).toBe(Math.round(14 * beat));
  await expect(page.getByTestId("position-bar")).toHaveText("4.3");
  await page.keyboard.press(".");
  await expect.poll(async () => (await transport(p)).position_frames).toBe(Math.round(15 * beat));
  await expect(page.getByTestId("position-bar")).toHaveText("4.4");
  await page.keyboard.press(",");
  await expect.poll(async () => (await transport(p)).position_frames).toBe(Math.round(Math.round(15 * beat) - beat));

  // Every frame that went out was whole.
  for (const c of pageCalls(p, "set_loop_region")) expect([c.args.startFrame, c.args.endFrame].every(isWhole)).toBe(true);
  for (const c of pageCalls(p, "set_punch_region")) expect([c.args.inFrame, c.args.outFrame].every(isWhole)).toBe(true);
  for (const c of pageCalls(p, "transport_set_position")) expect(isWhole(c.args.frame)).toBe(true);

  // The ruler shades the loop where its start frame says (enabled: yellow at alpha 0.3).
  const inLoop = await pixel(page, "[data-testid=ruler-canvas]", (6 * beat * r.width) / span, 28);
  const before = await pixel(page, "[data-testid=ruler-canvas]", (1.5 * beat * r.width) / span, 28);
  expect(inLoop[0]).toBeGreaterThan(200);
  expect(inLoop[2]).toBeLessThan(40);
  expect(before[3]).toBe(0);

  // Double click inside the punch clears the punch; anywhere else clears the loop.
  await page.mouse.dblclick(xOf(10), y);
  await expect.poll(() => pageCalls(p, "set_punch_region").at(-1)?.args).toEqual({ enabled: false, inFrame: 0, outFrame: 0 });
  expect(pageCalls(p, "set_loop_region").at(-1)!.args).toMatchObject({ enabled: true });
  await page.mouse.dblclick(xOf(30), y);
  await expect.poll(() => pageCalls(p, "set_loop_region").at(-1)?.args).toEqual({ enabled: false, startFrame: 0, endFrame: 0 });
  await expect(page.getByTitle("Right-click+drag ruler to set loop region")).toBeDisabled();
});

test("shortcuts act on the transport, none while typing; tempo and time signature entries refuse bad values", async ({
  openParticipant,
  standin,
}) => {
  const { p } = await openSession(openParticipant, standin, { tracks: ["Bass"] });
  const page = p.page;
  await page.keyboard.press(" ");
  await expect(page.getByTitle("Pause")).toBeVisible();
  expect((await transport(p)).playing).toBe(true);
  await page.keyboard.press(" ");
  await expect(page.getByTitle("Play")).toBeVisible();
  await expect.poll(async () => (await transport(p)).playing).toBe(false);
  await page.keyboard.press("k");
  await expect.poll(() => pageCalls(p, "set_click").at(-1)?.args).toEqual({ enabled: true });
  const rewinds = pageCalls(p, "transport_rewind").length + 1;
  await page.keyboard.press("Home");
  await expect.poll(() => pageCalls(p, "transport_rewind").length).toBe(rewinds);
  await expect(page.getByTestId("position-clock")).toHaveText("0:00.0");
  // Ctrl held: not a shortcut.
  const n = pageCalls(p, "set_click").length;
  await page.keyboard.press("Control+k");

  // Typing in the tempo field: space, k and the digits go into the field.
  await page.getByTestId("tempo").dblclick();
  const tempo = page.getByTestId("tempo-input");
  await expect(tempo).toBeFocused();
  await tempo.press("k");
  await tempo.press(" ");
  await tempo.fill("150.9");
  await tempo.press("Enter");
  await expect(page.getByTestId("tempo")).toHaveText("150 BPM");
  expect(pageCalls(p, "set_click")).toHaveLength(n);
  expect((await transport(p)).playing).toBe(false);
  await expect.poll(() => pageCalls(p, "set_click_tempo").at(-1)?.args).toEqual({ bpm: 150, numerator: 4, denominator: 4 });
  await page.getByTestId("tempo").dblclick();
  await page.getByTestId("tempo-input").fill("1000");
  await page.getByTestId("tempo-input").press("Enter");
  await expect(page.getByTestId("tempo")).toHaveText("150 BPM");

  // Time signature: 7/8 is taken; fractions, values above 255 and bad shapes never reach the
  // store or the click, and the display keeps the last good value.
  const sig = page.getByTestId("time-sig");
  await sig.dblclick();
  await page.getByTestId("time-sig-input").fill("7/8");
  await page.getByTestId("time-sig-input").press("Enter");
  await expect(sig).toHaveText("7/8");
  await expect.poll(() => pageCalls(p, "set_click_tempo").at(-1)?.args).toEqual({ bpm: 150, numerator: 7, denominator: 8 });
  const calls = pageCalls(p, "set_click_tempo").length;
  for (const bad of ["3.5/4", "300/4", "4/256", "4", "0/4", "4/4/4"]) {
    await sig.dblclick();
    await page.getByTestId("time-sig-input").fill(bad);
    await page.getByTestId("time-sig-input").press("Enter");
    await expect(sig).toHaveText("7/8");
  }
  expect(pageCalls(p, "set_click_tempo")).toHaveLength(calls);
  // Enter that closes an entry is no shortcut (it would stop and rewind).
  expect(pageCalls(p, "transport_rewind")).toHaveLength(rewinds);
  // The musical position follows the new bar length: beat 8 of 7/8 is bar 2, beat 1.
  const beat = (48000 * 60) / 150;
  // (each press waits for the display: a press reads the position the page holds)
  for (let i = 1; i <= 7; i++) {
    await page.keyboard.press(".");
    await expect(page.getByTestId("position-bar")).toHaveText(`${Math.floor(i / 7) + 1}.${(i % 7) + 1}`);
  }
  expect((await transport(p)).position_frames).toBe(Math.round(7 * beat));
});

test("quick beat keys: each press steps one beat from where the previous press put the playhead", async ({
  openParticipant,
  standin,
}) => {
  const { p } = await openSession(openParticipant, standin, { tracks: ["Bass"] });
  const page = p.page;
  const beat = (48000 * 60) / 120;
  const since = p.host.pageCalls.length;
  // All six presses reach the page before the engine has answered the first move.
  await page.evaluate(() => {
    for (const key of [".", ".", ".", ".", ".", ","]) document.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });
  await expect
    .poll(() => pageCalls(p, "transport_set_position", since).map((c) => c.args.frame))
    .toEqual([1, 2, 3, 4, 5, 4].map((n) => n * beat));
  await expect(page.getByTestId("position-bar")).toHaveText("2.1");
  expect((await transport(p)).position_frames).toBe(4 * beat);
});

test("zoom slider, ctrl+wheel and following the playhead while playing", async ({ openParticipant, standin }) => {
  const { p } = await openSession(openParticipant, standin, { tracks: ["Bass"] });
  const page = p.page;
  const slider = page.getByTestId("zoom-slider");
  // Sixteen bars at 120 bpm / 48 kHz = 1,536,000 frames: the slider's value for that span.
  const expected = Math.round((100 * (Math.log(1_536_000) - Math.log(1_150_000))) / (Math.log(12_500_000) - Math.log(1_150_000)));
  await expect(slider).toHaveValue(String(expected));
  await slider.fill("100");
  await expect.poll(() => pageCalls(p, "save_view_state").at(-1)?.args.viewState).toMatchObject({ viewStartFrame: 0, viewEndFrame: 12_500_000 });
  await slider.fill("0");
  await expect.poll(() => pageCalls(p, "save_view_state").at(-1)?.args.viewState).toMatchObject({ viewStartFrame: 0, viewEndFrame: 1_150_000 });
  // Ctrl+wheel over the lanes zooms in about the pointer.
  const lane = await page.locator("[data-track-canvas]").first().boundingBox();
  await page.mouse.move(lane!.x + 100, lane!.y + 20);
  await page.keyboard.down("Control");
  await page.mouse.wheel(0, -100);
  await page.keyboard.up("Control");
  await expect.poll(() => pageCalls(p, "save_view_state").at(-1)?.args.viewState.viewEndFrame).toBe(Math.round(100 * 1150 + 0.87 * 1_150_000 * (1 - 0.1)));
  await expect(slider).toHaveValue("0");

  // Following: at ~1 M frames of span, playing past 80 % makes the view jump; the playhead never
  // leaves the lanes' first 80 %.
  const head = page.locator(".tl-playhead");
  const width = (await box(page, "timeline-ruler")).width;
  await page.getByTitle("Play").click();
  const view0 = (await pageCalls(p, "save_view_state").at(-1)!.args.viewState) as { viewEndFrame: number };
  await p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > view0.viewEndFrame * 1.05);
  const x = await head.evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).m41);
  expect(x).toBeGreaterThan(0.15 * width);
  expect(x).toBeLessThanOrEqual(0.8 * width + 1);
  await page.getByTitle("Pause").click();
});

// A lane is drawn only once it is on screen or close to it: while the session opens, lanes far
// below the fold stay as they were made (a canvas never sized), and scrolling brings them in.
test("lanes far out of sight are not drawn until the track list brings them near", async ({ openParticipant, standin }) => {
  const tracks = Array.from({ length: 24 }, (_, i) => `Track ${i + 1}`);
  const { p } = await openSession(openParticipant, standin, { tracks });
  const page = p.page;
  await expect(page.getByTestId("track-row")).toHaveCount(24);
  // Drawn: sized to the view (an undrawn canvas keeps its 300 x 150 default).
  const drawn = () =>
    page.evaluate(() => [...document.querySelectorAll<HTMLCanvasElement>("canvas[data-track-canvas]")].map((c) => !(c.width === 300 && c.height === 150)));
  await expect.poll(async () => (await drawn())[0]).toBe(true);
  const first = await drawn();
  expect(first.at(-1)).toBe(false);
  const rows = page.locator(".tl-rows");
  const shown = await rows.evaluate((el) => Math.ceil(el.clientHeight / 65));
  // the lanes on screen and one or two below are drawn, the rest not
  expect(first.filter(Boolean).length).toBeGreaterThanOrEqual(Math.min(24, shown));
  expect(first.filter(Boolean).length).toBeLessThan(24);
  await rows.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await expect.poll(async () => (await drawn()).at(-1)).toBe(true);
});

test("tracks: add, rename, arm, mute, solo, input assignment from the device's channels, delete", async ({
  openParticipant,
  standin,
}) => {
  const s = await openSession(openParticipant, standin, { tracks: [] });
  const { p, projectId } = s;
  const page = p.page;
  const listReads = async () => (await standin.log<{ route: string }>()).filter((r) => r.route === "tracks-list").length;
  const opened = await listReads();
  await page.getByRole("button", { name: "+ Add Track" }).click();
  await expect(page.getByTestId("track-row")).toHaveCount(1);
  // read back twice: the page's own reload and the one the session's notice asks for
  await expect.poll(listReads).toBe(opened + 2);
  // The list cannot be read back after the second add (the page's own reload and the one the
  // session's notice asks for): the new track shows anyway, and the page says what happened.
  const failing = { status: 500, body: "internal error", headers: { "access-control-allow-origin": p.origin, "content-type": "text/plain" } };
  await standin.script("tracks-list", [failing, failing]);
  await page.getByTitle("Add track").click();
  await expect(page.getByTestId("track-row")).toHaveCount(2);
  await expect(page.getByTestId("track-row").nth(1)).toContainText("Track 2");
  await expect(page.getByRole("alert")).toContainText("The track was added, but the track list could not be reloaded.");
  await expect.poll(listReads).toBe(opened + 4);
  await shootBoth(p, "session-track-list-not-reloaded");
  await page.getByRole("alert").getByRole("button", { name: "Close" }).click();

  const first = page.getByTestId("track-row").first();
  await first.getByText("Track 1").dblclick();
  const field = first.locator(".th-name-input");
  await field.fill("Upright Bass");
  await field.press("Enter");
  await expect(first).toContainText("Upright Bass");
  const listed = await standin.request("GET", `/projects/${projectId}/tracks`, { token: s.user.token });
  expect((listed.body as Array<{ name: string }>).map((t) => t.name)).toEqual(["Upright Bass", "Track 2"]);
  const id = (listed.body as Array<{ id: string }>)[0].id;

  await first.getByTitle("Arm").click();
  await expect(first.getByTitle("Arm")).toHaveClass(/on/);
  await first.getByTitle("Mute").click();
  await first.getByTitle("Solo").click();
  await expect.poll(() => pageCalls(p, "set_track_solo").at(-1)?.args).toEqual({ trackId: id, solo: true });
  expect(pageCalls(p, "arm_track").at(-1)!.args).toEqual({ trackId: id });
  expect(pageCalls(p, "set_track_mute").at(-1)!.args).toEqual({ trackId: id, muted: true });
  expect(await p.host.call("is_track_armed", { trackId: id })).toBe(true);

  // A four-channel interface: the strip offers None, In 1..In 4, In 1-2, In 3-4.
  await p.host.setDevices([{ name: "Studio Interface", inputs: 4, outputs: 2 }], { input: 0, output: 0 });
  await page.getByTitle("Audio settings").click();
  await page.getByRole("button", { name: /Studio Interface/ }).first().click();
  await page.getByRole("button", { name: "Close" }).click();
  await page.getByTestId("mixer-tab").click();
  const strip = page.getByTestId("channel-strip").first();
  await strip.getByTestId("input-button").click();
  await expect(strip.getByRole("option")).toHaveText(["None", "In 1", "In 2", "In 3", "In 4", "In 1-2", "In 3-4"]);
  await strip.getByRole("option", { name: "In 3-4" }).click();
  await expect.poll(() => pageCalls(p, "set_track_input_assignment").at(-1)?.args).toEqual({
    trackId: id,
    assignment: { type: "stereo", left: 2, right: 3 },
  });
  await expect(strip.getByTestId("input-button")).toHaveText("In 3-4 ▾");

  // Delete (owner): right click, Yes.
  await first.locator(".th").click({ button: "right" });
  await first.getByRole("button", { name: "Yes" }).click();
  await expect(page.getByTestId("track-row")).toHaveCount(1);
  await expect(page.getByTestId("track-row").first()).toContainText("Track 2");
  expect(pageCalls(p, "remove_local_takes_for_track").at(-1)!.args).toEqual({ projectId, trackId: id });
});

test("mixer: fader top sends gain 2, double click 1, pan and trim knobs, master reset, meters move while a take plays", async ({
  openParticipant,
  standin,
}) => {
  const { p } = await openSession(openParticipant, standin, { tracks: [] });
  const page = p.page;
  const wav = path.join(p.host.root, "Groove.wav");
  makeWav(wav, 48000, 20);
  await p.host.scriptDialog("open-file", wav);
  await page.getByRole("button", { name: "Import Audio" }).click();
  await expect(page.getByTestId("track-row")).toHaveCount(1);
  await expect(page.getByRole("button", { name: "Import Audio" })).toBeEnabled();
  const id = (await page.getByTestId("track-row").first().getAttribute("data-track-id"))!;

  await page.getByTestId("mixer-tab").click();
  const strip = page.getByTestId("channel-strip").first();
  const fader = strip.getByTestId("track-fader");
  await fader.focus();
  await page.keyboard.press("End");
  await expect.poll(() => pageCalls(p, "set_track_volume").at(-1)?.args).toEqual({ trackId: id, volume: 2 });
  await expect(strip.getByTestId("track-db")).toHaveText("+6.0 dB");
  await fader.dblclick();
  await expect.poll(() => pageCalls(p, "set_track_volume").at(-1)?.args).toEqual({ trackId: id, volume: 1 });
  await expect(strip.getByTestId("track-db")).toHaveText("+0.0 dB");
  await expect(fader).toHaveAttribute("role", "slider");
  await expect(fader).toHaveAttribute("aria-valuetext", "+0.0 dB");

  // The cap follows the pointer: grabbed off its centre and dragged 30 px down it stays under the
  // pointer and the level falls; pressing the track below it brings its centre there at once.
  const capMid = async () => {
    const b = (await fader.locator(".mx-fader-cap").boundingBox())!;
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const unity = await capMid();
  await page.mouse.move(unity.x, unity.y + 3);
  await page.mouse.down();
  await page.mouse.move(unity.x, unity.y + 33, { steps: 6 });
  expect(Math.abs((await capMid()).y - (unity.y + 30))).toBeLessThanOrEqual(1);
  await page.mouse.up();
  const dragged = pageCalls(p, "set_track_volume").at(-1)!.args.volume as number;
  expect(dragged).toBeLessThan(1);
  await expect(strip.getByTestId("track-db")).toHaveText(`${formatDb(dragged)} dB`);
  const box = (await fader.boundingBox())!;
  await page.mouse.click(unity.x, box.y + box.height - 10);
  expect(Math.abs((await capMid()).y - (box.y + box.height - 10))).toBeLessThanOrEqual(1);
  await expect.poll(() => pageCalls(p, "set_track_volume").at(-1)?.args.volume).toBeLessThan(dragged);
  // Page Up steps a tenth of the travel; Home on the fader is its own bottom, not the session's rewind.
  const low = Number(await fader.getAttribute("aria-valuenow"));
  await page.keyboard.press("PageUp");
  await expect(fader).toHaveAttribute("aria-valuenow", String(low + 10));
  const rewinds = pageCalls(p, "transport_rewind").length;
  await page.keyboard.press("Home");
  await expect.poll(() => pageCalls(p, "set_track_volume").at(-1)?.args).toEqual({ trackId: id, volume: 0 });
  await expect(strip.getByTestId("track-db")).toHaveText("-∞ dB");
  expect(pageCalls(p, "transport_rewind").length).toBe(rewinds);
  await fader.dblclick();
  await expect(strip.getByTestId("track-db")).toHaveText("+0.0 dB");

  const drag = async (testId: string, dy: number) => {
    const k = await strip.getByTestId(testId).boundingBox();
    await page.mouse.move(k!.x + 11, k!.y + 11);
    await page.mouse.down();
    await page.mouse.move(k!.x + 11, k!.y + 11 + dy, { steps: 5 });
    await page.mouse.up();
  };
  await drag("pan-knob", 20); // 20 px down: 30 % left
  await expect.poll(() => pageCalls(p, "set_track_pan").at(-1)?.args).toEqual({ trackId: id, pan: -0.3 });
  await expect(strip.getByText("L30")).toBeVisible();
  await drag("trim-knob", -10); // 10 px up: +1.5 dB
  await expect.poll(() => pageCalls(p, "set_track_input_trim").at(-1)?.args).toEqual({ trackId: id, trimDb: 1.5 });
  await expect(strip.getByText("+2dB")).toBeVisible();
  await strip.getByTestId("pan-knob").dblclick();
  await expect.poll(() => pageCalls(p, "set_track_pan").at(-1)?.args).toEqual({ trackId: id, pan: 0 });

  const master = page.getByTestId("master-strip");
  await master.getByTestId("master-fader").focus();
  await page.keyboard.press("End");
  await expect.poll(() => pageCalls(p, "set_master_volume").at(-1)?.args).toEqual({ volume: 1 });
  await master.getByTestId("master-fader").dblclick();
  await expect.poll(() => pageCalls(p, "set_master_volume").at(-1)?.args).toEqual({ volume: 0.707 });
  await expect(master.getByTestId("master-db")).toHaveText("-3.0 dB");

  // Meters: covers scale down while the take plays, and fall back once stopped.
  const cover = strip.locator(".mx-meter-cover").first();
  const scale = () => cover.evaluate((el) => new DOMMatrix(getComputedStyle(el).transform).d);
  expect(await scale()).toBe(1);
  await page.getByTitle("Play").click();
  await expect.poll(scale).toBeLessThan(0.9);
  // The track rows' meters are one canvas over their slots: the pixel a row above the first
  // slot's bottom is lit (not the unlit dark) while the take plays.
  const headerLit = () =>
    page.evaluate(() => {
      const canvas = document.querySelector<HTMLCanvasElement>("canvas.tl-meters")!;
      const slot = document.querySelector("[data-testid=track-row] .th-meter")!.getBoundingClientRect();
      const box = canvas.getBoundingClientRect();
      const k = canvas.width / box.width;
      const [r, g, b] = canvas.getContext("2d")!.getImageData(Math.floor((slot.left - box.left + 1) * k), Math.floor((slot.bottom - box.top - 2) * k), 1, 1).data;
      return r + g + b > 3 * 0x0c;
    });
  await expect.poll(headerLit).toBe(true);
  // The slots under the canvas paint nothing, and only where the canvas stands over them.
  const slotsUnder = () =>
    page.evaluate(() => {
      const canvas = document.querySelector<HTMLCanvasElement>("canvas.tl-meters")!;
      const box = canvas.getBoundingClientRect();
      const shown = getComputedStyle(canvas).display !== "none";
      return [...document.querySelectorAll("[data-testid=track-row] .th-meter")].map((slot) => {
        const r = slot.getBoundingClientRect();
        const inside = shown && r.left >= box.left && r.right <= box.right && r.top >= box.top && r.bottom <= box.bottom;
        return `${getComputedStyle(slot).visibility} ${inside ? "under the canvas" : "uncovered"}`;
      });
    });
  expect(new Set(await slotsUnder())).toEqual(new Set(["hidden under the canvas"]));
  await page.getByTitle("Pause").click();
  await expect.poll(scale).toBe(1);
  await expect.poll(headerLit).toBe(false);
});

test("import: another rate asks Sample Rate Mismatch, Cancel makes nothing, Convert imports; a bad file leaves no track", async ({
  openParticipant,
  standin,
}) => {
  const s = await openSession(openParticipant, standin, { tracks: ["Drums"] });
  const { p, projectId } = s;
  const page = p.page;
  const dir = path.join(p.host.root, "My Takes");
  fs.mkdirSync(dir, { recursive: true });
  const src = path.join(dir, "Take One.WAV");
  makeWav(src, 44100, 2);
  const tracks = async () =>
    ((await standin.request("GET", `/projects/${projectId}/tracks`, { token: s.user.token })).body as Array<{ name: string }>).map(
      (t) => t.name,
    );

  await p.host.scriptDialog("open-file", src);
  await page.getByRole("button", { name: "Import Audio" }).click();
  const dialog = page.getByRole("dialog");
  await expect(dialog).toContainText("Sample Rate Mismatch");
  await expect(dialog).toContainText("This file is 44100Hz but the project is 48000Hz. Would you like to convert it to 48000Hz?");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await expect(dialog).toHaveCount(0);
  await expect(page.getByRole("button", { name: "Import Audio" })).toBeEnabled();
  expect(await tracks()).toEqual(["Drums"]);

  await p.host.scriptDialog("open-file", src);
  await page.getByRole("button", { name: "Import Audio" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Convert" }).click();
  await expect(page.getByRole("button", { name: "Import Audio" })).toBeEnabled({ timeout: 30_000 });
  await expect(page.getByTestId("track-row")).toHaveCount(2);
  await expect(page.getByTestId("track-row").nth(1)).toContainText("Take One");
  expect(await tracks()).toEqual(["Drums", "Take One"]);
  expect(pageCalls(p, "import_audio_file").at(-1)!.args).toMatchObject({ projectSampleRate: 48000, filePath: src });

  // The imported take is drawn from frame 0 (pixel check of a track canvas).
  const canvas = `[data-track-canvas="${await page.getByTestId("track-row").nth(1).getAttribute("data-track-id")}"]`;
  await expect.poll(async () => (await pixel(page, canvas, 20, 32))[3]).toBeGreaterThan(0);

  const bad = path.join(dir, "notes.wav");
  fs.writeFileSync(bad, "this is not audio");
  await p.host.scriptDialog("open-file", bad);
  await page.getByRole("button", { name: "Import Audio" }).click();
  await expect(page.getByRole("alert")).toContainText("Import failed: ");
  await expect(page.getByRole("alert")).toContainText("invalid WAV file");
  // The notice covers none of the transport's controls for the seconds it stays.
  const noticeBox = (await page.getByRole("alert").boundingBox())!;
  expect(noticeBox.y).toBeGreaterThanOrEqual((await page.getByTestId("transport-bar").boundingBox())!.y + (await page.getByTestId("transport-bar").boundingBox())!.height);
  await expect(page.getByRole("button", { name: "Import Audio" })).toBeEnabled();
  await expect.poll(tracks).toEqual(["Drums", "Take One"]);
  await expect(page.getByTestId("track-row")).toHaveCount(2);
  await page.getByRole("alert").getByRole("button").click();
  await expect(page.getByRole("alert")).toHaveCount(0);
});

test("a collaborator's failed import leaves no track behind; a long file name is cut to the server's 200", async ({
  openParticipant,
  standin,
}) => {
  const owner = await standin.signUp();
  const { projectId } = await createProject(standin, owner.token, { tracks: ["Drums"] });
  const inv = await standin.request<{ short_code: string }>("POST", `/projects/${projectId}/invites`, { token: owner.token, body: {} });
  const collab = await standin.signUp();
  expect((await standin.request("POST", `/invites/${inv.body.short_code}/accept`, { token: collab.token })).status).toBe(200);
  const { p } = await openSignedIn(openParticipant, standin, `/projects/${projectId}/session`, { user: collab });
  await waitForSession(p);
  const page = p.page;
  const tracks = async () =>
    ((await standin.request("GET", `/projects/${projectId}/tracks`, { token: owner.token })).body as Array<{ name: string }>).map(
      (t) => t.name,
    );

  const bad = path.join(p.host.root, "notes.wav");
  fs.writeFileSync(bad, "this is not audio");
  await p.host.scriptDialog("open-file", bad);
  await page.getByRole("button", { name: "Import Audio" }).click();
  await expect(page.getByRole("alert")).toContainText("invalid WAV file");
  // The notice covers none of the transport's controls for the seconds it stays.
  const noticeBox = (await page.getByRole("alert").boundingBox())!;
  expect(noticeBox.y).toBeGreaterThanOrEqual((await page.getByTestId("transport-bar").boundingBox())!.y + (await page.getByTestId("transport-bar").boundingBox())!.height);
  await expect(page.getByRole("button", { name: "Import Audio" })).toBeEnabled();
  await expect.poll(tracks).toEqual(["Drums"]);
  await expect(page.getByTestId("track-row")).toHaveCount(1);

  const long = "Room Tone ".repeat(24).trim();
  const src = path.join(p.host.root, `${long}.wav`);
  makeWav(src, 48000, 1);
  await p.host.scriptDialog("open-file", src);
  await page.getByRole("button", { name: "Import Audio" }).click();
  await expect(page.getByTestId("track-row")).toHaveCount(2);
  const names = await tracks();
  expect(names[1]).toBe(long.slice(0, 200).trim());
  expect(pageCalls(p, "import_audio_file").at(-1)!.args).toMatchObject({ filePath: src });
});

test("take lanes: two takes, Active switching reaches the engine and the other take is what plays", async ({
  openParticipant,
  standin,
}) => {
  const s = await openSession(openParticipant, standin, { tracks: ["Vocals"] });
  const { p, projectId } = s;
  const page = p.page;
  const row = page.getByTestId("track-row").first();
  await row.getByTitle("Arm").click();
  // Take 1 hears a quiet constant, take 2 a loud one and starts two beats in.
  await p.host.setInputSource(0, { kind: "constant", value: 0.1 });
  await recordTake(s, 60_000);
  const rewound = p.host.pageCalls.length;
  await page.keyboard.press("Enter");
  await expect.poll(() => pageCalls(p, "transport_rewind", rewound).length).toBe(1);
  await expect(page.getByTestId("position-clock")).toHaveText("0:00.0");
  await p.host.setInputSource(0, { kind: "constant", value: 0.6 });
  await page.keyboard.press(".");
  await expect.poll(async () => (await transport(p)).position_frames).toBe(24_000);
  await expect(page.getByTestId("position-bar")).toHaveText("1.2");
  await page.keyboard.press(".");
  await expect.poll(async () => (await transport(p)).position_frames).toBe(48_000);
  await expect(page.getByTestId("position-bar")).toHaveText("1.3");
  await recordTake(s, 150_000);
  await page.keyboard.press("Enter");
  await p.host.setInputSource(0, { kind: "silence" });

  const badge = row.getByTitle("Show takes");
  await expect(badge).toHaveText("2 takes");
  await badge.click();
  const lanes = page.getByTestId("take-lanes");
  await expect(lanes).toContainText("2 takes");
  const lane = lanes.locator(".tk-lane");
  await expect(lane).toHaveCount(2);
  await expect(lane.nth(1)).toContainText("Active");
  await expect(lane.nth(1)).toHaveAttribute("title", "Take 2 (active) — click to select");

  // Pixel check of a lane canvas and of the track canvas: take 2 starts at frame 48,000, which
  // is 1/32 of the sixteen-bar view: nothing before it, its box after it.
  const { takes } = await p.host.call<{ takes: Array<{ take_id: string; start_frame: number; wav_path: string }> }>(
    "load_local_takes",
    { projectId },
  );
  const laneId = await lane.nth(1).getAttribute("data-take-id");
  const take2 = takes.find((t) => t.take_id === laneId)!;
  expect(take2.start_frame).toBeGreaterThanOrEqual(48_000);
  const width = (await box(page, "timeline-ruler")).width;
  const x0 = (take2.start_frame / 1_536_000) * width;
  // The canvases are drawn at a later frame than the lanes appear: wait for the take's box, then
  // check that nothing stands before it.
  const laneCanvas = `[data-take-id="${laneId}"] canvas`;
  await expect.poll(async () => (await pixel(page, laneCanvas, x0 + 4, 16))[3]).toBeGreaterThan(0);
  expect((await pixel(page, laneCanvas, x0 - 4, 16))[3]).toBeLessThan(30);
  const trackCanvas = `[data-track-canvas="${await row.getAttribute("data-track-id")}"]`;
  await expect.poll(async () => (await pixel(page, trackCanvas, x0 + 4, 32))[3]).toBeGreaterThan(0);
  expect((await pixel(page, trackCanvas, x0 - 4, 32))[3]).toBeLessThan(30);

  // Choosing take 1 loads it into the engine; playing then sounds the quiet take.
  const take1 = takes.find((t) => t.take_id !== laneId)!;
  const mark = p.host.pageCalls.length;
  await lane.nth(0).click();
  await expect(lane.nth(0)).toContainText("Active");
  await expect(lane.nth(1)).not.toContainText("Active");
  expect(pageCalls(p, "load_audio_file", mark).at(-1)!.args).toMatchObject({ filePath: take1.wav_path });
  await page.keyboard.press("Home");
  await expect(page.getByTestId("position-clock")).toHaveText("0:00.0");
  await p.host.clearTape();
  await page.keyboard.press(" ");
  await p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 40_000);
  await page.keyboard.press(" ");
  const played = await p.host.tape();
  const peak = Math.max(...played.channels.map((c) => c.peak));
  expect(peak).toBeGreaterThan(0.02);
  expect(peak).toBeLessThan(0.3);
});
