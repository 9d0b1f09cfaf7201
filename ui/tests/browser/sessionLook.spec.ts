// The session screen at 1200x800 as a participant sees it: empty, with eight tracks and takes,
// while recording, and with the mixer open. The PNGs are kept as artifacts.
import { execFileSync } from "node:child_process";
import path from "node:path";

import { expect, test } from "./fixtures";
import { openSession, recordTake } from "./sessionHelpers";

test("session screen: empty, eight tracks with takes, recording, mixer open", async ({ openParticipant, standin }) => {
  const empty = await openSession(openParticipant, standin, { name: "Empty Room" });
  await empty.p.screenshot("session-empty");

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

  await page.keyboard.press("r");
  await s.p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 100_000);
  await expect(page.getByText("REC", { exact: true }).first()).toBeVisible();
  await s.p.screenshot("session-recording");
  await page.keyboard.press("Enter");
  await expect(page.getByTitle("Record")).toBeVisible();

  await page.getByTestId("mixer-tab").click();
  await expect(page.getByTestId("channel-strip")).toHaveCount(8);
  await expect.poll(async () => (await page.getByTestId("mixer-drawer").boundingBox())?.height).toBe(250);
  await s.p.screenshot("session-mixer");
});
