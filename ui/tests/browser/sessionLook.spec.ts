// The session screen at 1200x800 as a participant sees it: empty, with eight tracks and takes,
// while recording, and with the mixer open. The PNGs are kept as artifacts.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import type { Page } from "@playwright/test";

import { expect, test } from "./fixtures";
import { chromiumPath } from "./support/paths";
import { openSession, recordTake, waitForSession } from "./sessionHelpers";
import { shootBoth } from "./uicoreHelpers";

// Scrollbars as the app's web view draws them, taking width (headless runs hide them otherwise).
test.use({
  launchOptions: {
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    ignoreDefaultArgs: ["--hide-scrollbars"],
  },
});

// Every lane's canvas is as wide as what the lane shows (the track list's scrollbar takes its
// width from the view, not from under the lanes), and the playhead line passes beneath a take
// lane header row rather than over it.
async function expectLanesFitAndPlayheadUnderLaneHeader(page: Page, scrolls: boolean) {
  await expect
    .poll(() =>
      page.evaluate(() => {
        const rows = document.querySelector(".tl-rows") as HTMLElement;
        const lanes = [...document.querySelectorAll(".tl-lane")] as HTMLElement[];
        return {
          scrolls: rows.scrollHeight > rows.clientHeight,
          // a list that scrolls here shows a real scrollbar, which takes width
          gutter: rows.scrollHeight > rows.clientHeight ? rows.offsetWidth - rows.clientWidth > 0 : null,
          misfit: lanes.filter((l) => Math.abs((l.querySelector("canvas") as HTMLCanvasElement).getBoundingClientRect().width - l.clientWidth) > 0.5).length,
        };
      }),
    )
    .toEqual({ scrolls, gutter: scrolls ? true : null, misfit: 0 });
  const onTop = await page.evaluate(() => {
    const head = document.querySelector(".tl-playhead") as HTMLElement;
    const laneHead = document.querySelector(".tk-head") as HTMLElement;
    head.style.pointerEvents = "auto";
    const h = head.getBoundingClientRect();
    const l = laneHead.getBoundingClientRect();
    const hit = document.elementFromPoint(h.left + h.width / 2, l.top + l.height / 2);
    head.style.pointerEvents = "";
    return hit === head ? "playhead" : laneHead.contains(hit) ? "lane header" : String(hit?.className);
  });
  expect(onTop).toBe("lane header");
}

test("session screen: empty, eight tracks with takes, recording, mixer open", async ({ openParticipant, standin }) => {
  const empty = await openSession(openParticipant, standin, { name: "Empty Room" });
  await shootBoth(empty.p, "session-empty");

  // Five imported stems (pink noise with a tremolo, so the waveforms have a shape) and three
  // recorded tracks, one of them with three takes and its take lanes open.
  const s = await openSession(openParticipant, standin, { tracks: ["Vocals", "Backing Vocals", "Percussion"], bpm: 96 });
  const page = s.p.page;
  const stems: Array<[string, number]> = [["Drums", 14], ["Bass", 11], ["Rhythm Guitar", 9], ["Lead Guitar", 6], ["Keys", 12]];
  for (const [name, seconds] of stems) {
    const file = path.join(s.p.host.root, `${name}.wav`);
    execFileSync("sox", ["-n", "-r", "48000", "-c", "2", "-b", "16", file, "synth", String(seconds), "pinknoise",
      "tremolo", "1.3", "90", "fade", "0.2", String(seconds), "1", "vol", "0.6"]);
    await s.p.host.scriptDialog("open-file", file);
    await page.getByRole("button", { name: "Import Audio" }).click();
    await expect(page.getByTestId("track-row").filter({ hasText: name })).toHaveCount(1);
    await expect(page.getByRole("button", { name: "Import Audio" })).toBeEnabled();
  }
  await expect(page.getByTestId("track-row")).toHaveCount(8);
  await page.getByTestId("track-row").first().getByTitle("Arm").click();
  for (const frames of [150_000, 90_000, 120_000]) {
    await recordTake(s, frames);
    await page.keyboard.press("Enter");
  }
  await page.getByTestId("track-row").first().getByTitle("Show takes").click();
  await expect(page.getByTestId("take-lanes")).toBeVisible();
  await s.p.screenshot("session-tracks");
  await expectLanesFitAndPlayheadUnderLaneHeader(page, true);
  await page.setViewportSize({ width: 1920, height: 1080 });
  await expectLanesFitAndPlayheadUnderLaneHeader(page, false);
  await s.p.screenshot("session-tracks-1920");
  await page.setViewportSize({ width: 1200, height: 800 });
  // The texts as they are written, not in capitals.
  await expect(page.getByTestId("take-lanes").locator(".tk-head span").first()).toHaveText("3 takes", { useInnerText: true });

  await page.keyboard.press("r");
  await s.p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 100_000);
  await expect(page.getByText("REC", { exact: true }).first()).toBeVisible();
  await shootBoth(s.p, "session-recording");
  await page.keyboard.press("Enter");
  await expect(page.getByTitle("Record")).toBeVisible();

  await page.getByTestId("mixer-tab").click();
  await expect(page.getByTestId("channel-strip")).toHaveCount(8);
  await expect.poll(async () => (await page.getByTestId("mixer-drawer").boundingBox())?.height).toBe(250);
  await s.p.screenshot("session-mixer");
  const strip = page.getByTestId("channel-strip").first();
  await expect(strip.locator(".mx-knob-title")).toHaveText(["Trim", "Pan"], { useInnerText: true });
  for (const title of await strip.locator(".mx-knob-title").all()) await expect(title).toBeVisible();
  await expect(strip.getByTitle("Input Monitor")).toHaveText("\u{1F3A7}");
  await expect(page.getByTestId("mixer-drawer").getByText("Master", { exact: true })).toHaveText("Master", { useInnerText: true });
  await page.setViewportSize({ width: 1920, height: 1080 });
  await s.p.screenshot("session-mixer-1920");
  await page.setViewportSize({ width: 1200, height: 800 });

  await page.getByTitle("Audio settings").click();
  const settings = page.getByRole("dialog", { name: "Audio Settings" });
  await expect(settings).toBeVisible();
  for (const label of ["Input Device", "Output Device"]) {
    await expect(page.getByText(label, { exact: true })).toHaveText(label, { useInnerText: true });
  }
  await s.p.screenshot("session-audio-settings");
  await page.setViewportSize({ width: 1920, height: 1080 });
  await s.p.screenshot("session-audio-settings-1920");
  await page.setViewportSize({ width: 1200, height: 800 });
  await settings.getByRole("button", { name: "Close" }).click();

  await page.getByRole("button", { name: "+ Invite" }).click();
  await expect(page.getByText("Or share this link", { exact: true })).toHaveText("Or share this link", { useInnerText: true });
  await s.p.screenshot("session-invite");
  await page.setViewportSize({ width: 1920, height: 1080 });
  await s.p.screenshot("session-invite-1920");
});

test("a take whose file is damaged shows why on its lane; the track's other take and the others still load", async ({
  openParticipant,
  standin,
}) => {
  const s = await openSession(openParticipant, standin, { tracks: ["Vocals", "Keys"], bpm: 96 });
  const page = s.p.page;
  const [vocals, keys] = [page.getByTestId("track-row").nth(0), page.getByTestId("track-row").nth(1)];
  // Vocals gets two takes, Keys one.
  await vocals.getByTitle("Arm").click();
  for (const frames of [90_000, 60_000]) await recordTake(s, frames);
  await vocals.getByTitle("Arm").click();
  await keys.getByTitle("Arm").click();
  // the transport goes on from where the last take stopped
  await recordTake(s, 150_000);
  const loaded = await s.p.host.call<{ takes: Array<{ take_id: string; track_id: string; wav_path: string }> }>(
    "load_local_takes",
    { projectId: s.projectId },
  );
  const keysId = await keys.getAttribute("data-track-id");
  const vocalsTakes = loaded.takes.filter((t) => t.track_id !== keysId);
  const damaged = vocalsTakes[vocalsTakes.length - 1];
  // Each track's last take cut inside its header, as a crash of the disk leaves a file.
  for (const t of [damaged, loaded.takes.find((t) => t.track_id === keysId)!])
    fs.writeFileSync(t.wav_path, fs.readFileSync(t.wav_path).subarray(0, 30));
  await page.reload();
  await waitForSession(s.p);
  // The track's row says why the take it plays cannot be played, with no lanes open: Keys, with one
  // take, has no lanes to open at all.
  for (const row of [vocals, keys])
    await expect(row.getByTestId("track-take-error")).toContainText("Cannot play this take:");
  await expect(keys.getByTitle("Show takes")).toHaveCount(0);
  await vocals.getByTitle("Show takes").click();
  const lanes = page.getByTestId("take-lanes");
  await expect(lanes.locator(".tk-head span").first()).toHaveText("2 takes", { useInnerText: true });
  const error = lanes.locator(`[data-take-id="${damaged.take_id}"]`).getByTestId("take-error");
  await expect(error).toBeVisible();
  await expect(error).toContainText("Cannot play this take:");
  await expect(lanes.getByTestId("take-error")).toHaveCount(1);
  await shootBoth(s.p, "session-take-damaged");
});

test("a lit toggle stays lit under the pointer, a shade lighter", async ({ openParticipant, standin }) => {
  const s = await openSession(openParticipant, standin, { tracks: ["Vocals"] });
  const page = s.p.page;
  const row = page.getByTestId("track-row").first();
  await page.getByTestId("mixer-tab").click();
  const strip = page.getByTestId("channel-strip").first();
  const lit: Array<[string, ReturnType<Page["locator"]>, string]> = [
    ["metronome", page.getByTitle("Metronome"), "rgb(48, 209, 88)"],
    ["count-in", page.getByTitle("Enable 1-bar count-in"), "rgb(230, 162, 60)"],
    ["arm", row.getByTitle("Arm"), "rgb(255, 69, 58)"],
    ["mute", row.getByTitle("Mute"), "rgb(201, 162, 0)"],
    ["solo", row.getByTitle("Solo"), "rgb(33, 150, 243)"],
    ["mixer mute", strip.getByRole("button", { name: "M", exact: true }), "rgb(201, 162, 0)"], // lit by the header's
  ];
  for (const [name, button] of lit) {
    // the count-in's title changes once it is on: keep hold of the element itself
    const el = await button.elementHandle();
    if (name !== "mixer mute") await button.click();
    await expect.poll(() => el!.evaluate((e) => e.classList.contains("on")), { message: name }).toBe(true);
    await page.mouse.move(0, 0);
    await el!.hover();
    // (the background fades in over 0.15 s)
    await expect
      .poll(() => el!.evaluate((e) => ({ bg: getComputedStyle(e).backgroundColor, filter: getComputedStyle(e).filter })), { message: name })
      .toEqual({ bg: lit.find((l) => l[0] === name)![2], filter: "brightness(1.18)" });
  }
  await page.getByTitle("Metronome").hover();
  await shootBoth(s.p, "session-lit-hover");
});

// Every transport toggle reads on or off at a glance: off, its icon is a dim grey on no fill (the
// metronome's used to be its green either way, only a fill telling on); on, it is lit in its colour.
test("transport toggles: dim grey when off, lit when on", async ({ openParticipant, standin }) => {
  const s = await openSession(openParticipant, standin, { tracks: ["Vocals"] });
  const page = s.p.page;
  // A loop and a punch region on the ruler (right drag; with Shift the punch, which turns it on).
  const r = (await page.getByTestId("ruler-canvas").boundingBox())!;
  const drag = async (from: number, to: number) => {
    await page.mouse.move(r.x + from, r.y + 16);
    await page.mouse.down({ button: "right" });
    await page.mouse.move(r.x + to, r.y + 16, { steps: 4 });
    await page.mouse.up({ button: "right" });
  };
  await drag(100, 300);
  await page.keyboard.down("Shift");
  await drag(400, 600);
  await page.keyboard.up("Shift");
  const toggles: Array<[string, string]> = [["loop", ".tb-loop"], ["punch", ".tb-punch"], ["metronome", ".tb-click"], ["count-in", ".tb-countin"]];
  const look = (sel: string) =>
    page.locator(sel).evaluate((e) => {
      const st = getComputedStyle(e);
      const rgba = (c: string) => c.match(/[\d.]+/g)!.map(Number);
      const [r, g, b] = rgba(st.color);
      const [br, bg, bb, ba = 1] = rgba(st.backgroundColor);
      return {
        pressed: e.getAttribute("aria-pressed"),
        // the icon a dim grey, and a fill lit in a colour
        dimIcon: Math.max(r, g, b) - Math.min(r, g, b) <= 12 && Math.max(r, g, b) < 140,
        litFill: ba > 0.5 && Math.max(br, bg, bb) - Math.min(br, bg, bb) > 60,
      };
    });
  await page.mouse.move(0, 0);
  for (const [name, sel] of toggles) {
    if ((await look(sel)).pressed === "true") await page.locator(sel).click();
    await page.mouse.move(0, 0);
    await expect.poll(() => look(sel), { message: `${name} off` }).toEqual({ pressed: "false", dimIcon: true, litFill: false });
  }
  await shootBoth(s.p, "session-toggles-off");
  for (const [name, sel] of toggles) {
    await page.locator(sel).click();
    await page.mouse.move(0, 0);
    await expect.poll(() => look(sel), { message: `${name} on` }).toMatchObject({ pressed: "true", litFill: true });
  }
  await shootBoth(s.p, "session-toggles-on");
});
