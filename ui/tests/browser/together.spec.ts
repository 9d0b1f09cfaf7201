// Participants who act at once or arrive late, each on a real native half of its own, one stand-in
// between them: two who press Record together end with one recorder and one listener (the other
// told why, nothing of its start left on its disk), the meters fall once the take stops, and one
// who opens the session during a take listens to it from where it is.
import crypto from "node:crypto";
import fs from "node:fs";

import { expect, type Participant, test } from "./fixtures";
import { pageCalls, seedTakes } from "./sessionHelpers";
import { join, type Member, openMember, openPair } from "./twoParticipants";
import { shootBoth } from "./uicoreHelpers";

const REFUSAL = "Another participant is recording; wait until they stop";

const recText = (m: Member) => m.p.page.locator(".tb-rec-text").textContent({ timeout: 1000 }).catch(() => null);

// Whether any track row's meter is lit: the rows' meters are one canvas over their slots, and a
// lit meter paints the pixel just above a slot's bottom brighter than the unlit dark.
const metersLit = (p: Participant) =>
  p.page.evaluate(() => {
    const canvas = document.querySelector<HTMLCanvasElement>("canvas.tl-meters");
    if (!canvas) return false;
    const box = canvas.getBoundingClientRect();
    const k = canvas.width / box.width;
    const ctx = canvas.getContext("2d")!;
    return [...document.querySelectorAll("[data-testid=track-row] .th-meter")].some((slot) => {
      const r = slot.getBoundingClientRect();
      const [red, g, b] = ctx.getImageData(Math.floor((r.left - box.left + 1) * k), Math.floor((r.bottom - box.top - 2) * k), 1, 1).data;
      return red + g + b > 3 * 0x0c;
    });
  });

const localTakeIds = async (p: Participant, projectId: string) =>
  (await p.host.call<{ takes: Array<{ take_id: string }> }>("load_local_takes", { projectId })).takes.map((t) => t.take_id);

test("two press Record at once: one records, the other is told, records nothing and listens; the meters fall after the stop", async ({
  openParticipant,
  standin,
}) => {
  const drums = crypto.randomUUID();
  const { A, B, projectId, trackIds } = await openPair(openParticipant, standin, {
    tracks: ["Guitar", "Drums"],
    before: (p, projectId, _t, ids) => seedTakes(p, projectId, ids[1], [drums], 20),
  });
  const [guitar] = trackIds;
  // The armed track is shared: A arms it for both.
  const arm = (m: Member) => m.p.page.locator(`[data-testid=track-row][data-track-id="${guitar}"]`).getByTitle("Arm");
  await arm(A).click();
  await expect(arm(B)).toHaveClass(/\bon\b/);
  const marks = new Map([A, B].map((m) => [m, { calls: m.p.host.pageCalls.length, up: m.tap.up.length }]));

  // Both press R; their engines' starts are let go together, so each start is under way when the
  // other's reaches it.
  const releases = [A, B].map((m) => m.p.host.hold("start_recording"));
  await Promise.all([A.p.page.keyboard.press("r"), B.p.page.keyboard.press("r")]);
  await expect.poll(() => [A, B].map((m) => pageCalls(m.p, "start_recording", marks.get(m)!.calls).length)).toEqual([1, 1]);
  for (const release of releases) release();

  await expect.poll(async () => [await recText(A), await recText(B)].sort()).toEqual(["LISTENING", "REC"]);
  const [W, L] = (await recText(A)) === "REC" ? [A, B] : [B, A];
  const since = marks.get(L)!.calls;
  await expect(L.p.page.getByText(REFUSAL)).toBeVisible();
  await shootBoth(L.p, "record-refused");
  // The loser's engine gave its start up and follows the recorder's take.
  await expect.poll(() => pageCalls(L.p, "start_stream_receiver", since).length).toBe(1);
  await expect.poll(() => pageCalls(L.p, "stream_audio_in", since).length).toBeGreaterThan(10);
  const lCalls = L.p.host.pageCalls.slice(since).map((c) => c.cmd);
  expect(lCalls.filter((c) => c === "discard_recording")).toHaveLength(1);
  expect(lCalls).not.toContain("stop_recording");
  expect(lCalls).not.toContain("save_local_take");
  expect(lCalls.indexOf("set_stream_only", lCalls.indexOf("discard_recording"))).toBeGreaterThan(0);
  expect((await L.p.host.call<{ playing: boolean }>("get_transport_state")).playing).toBe(true);
  const lSent = L.tap.up.slice(marks.get(L)!.up).map((m) => (m.payload as { setting?: { type: string } }).setting?.type);
  expect(lSent).not.toContain("stop_recording");

  // The recorder's take runs on with its meters lit (the drums play under it), and is filed whole;
  // the loser is told why its Record did nothing for as long as that take runs.
  const wEvents = W.p.host.events.length;
  const refusedAt = (await W.p.host.call<{ position_frames: number }>("get_transport_state")).position_frames;
  await W.p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 2 * 48_000, wEvents);
  await expect.poll(() => metersLit(W.p)).toBe(true);
  await W.p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > refusedAt + 8 * 48_000, wEvents);
  await expect(L.p.page.getByText(REFUSAL)).toBeVisible();
  await W.p.page.getByTitle("Stop Recording").click();
  await expect.poll(async () => (await localTakeIds(W.p, projectId)).length).toBe(2);
  const take = (await localTakeIds(W.p, projectId)).find((t) => t !== drums)!;
  // Nothing of the loser's start is left: no take but the recorder's (which it downloads) and the
  // drums, and no file at the top of its recordings but the downloaded one.
  await expect.poll(async () => (await localTakeIds(L.p, projectId)).sort()).toEqual([drums, take].sort());
  const dir = await L.p.host.call<string>("get_recording_dir", { projectId });
  expect(fs.readdirSync(dir).filter((f) => /\.(wav|recording)/.test(f) && !f.startsWith(take))).toEqual([]);
  await expect(L.p.page.getByTitle("Record")).toBeEnabled();
  await expect(L.p.page.getByText(REFUSAL)).toHaveCount(0);

  // Stopped, the meters fall on both computers.
  await expect.poll(() => metersLit(W.p)).toBe(false);
  await expect.poll(() => metersLit(L.p)).toBe(false);
});

const transportAt = async (m: Member) => (await m.p.host.call<{ position_frames: number }>("get_transport_state")).position_frames;

test("one who opens the session during another's take listens to it at the recorder's position", async ({ openParticipant, standin }) => {
  const { A, B, owner, projectId } = await openPair(openParticipant, standin);
  const late = await standin.signUp({ displayName: "Cal" });
  await join(standin, owner, projectId, late);
  await A.p.page.getByTitle("Arm").click();
  const aEvents = A.p.host.events.length;
  await A.p.page.getByTitle("Record").click();
  await expect(B.p.page.getByText("LISTENING")).toBeVisible();
  await A.p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 6 * 48_000, aEvents);

  // Cal opens the session six seconds into Ari's take, on a computer whose engine is slow to
  // start: what the server told at Cal's join is six seconds old once its engine is up.
  const C = await openMember(openParticipant, late, projectId, "cal", {
    before: async (p) => {
      const release = p.host.hold("init_audio_engine");
      const from = A.p.host.events.length;
      const at = (await A.p.host.call<{ position_frames: number }>("get_transport_state")).position_frames;
      void A.p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > at + 6 * 48_000, from).then(release);
    },
  });
  await expect(C.p.page.getByText("LISTENING")).toBeVisible();
  await expect.poll(() => pageCalls(C.p, "stream_audio_in").length).toBeGreaterThan(10);
  expect(pageCalls(C.p, "set_stream_only").map((c) => c.args)).toEqual([{ enabled: true }]);
  for (const title of ["Mute", "Arm", "Metronome", /^(Play|Pause)$/, "Stop"]) await expect(C.p.page.getByTitle(title).first()).toBeDisabled();
  // Its transport runs where Ari's take is now: not from the take's start, nor where the server
  // said it stood when Cal joined.
  const apart = async () => {
    const [a, c] = await Promise.all([transportAt(A), transportAt(C)]);
    return Math.abs(a - c) / 48_000;
  };
  await expect.poll(apart).toBeLessThan(1.5);

  // Ari stops: Cal leaves listening with the others and gets the take.
  await A.p.page.getByTitle("Stop Recording").click();
  await expect(C.p.page.getByTitle("Play")).toBeEnabled();
  await expect(C.p.page.getByText("LISTENING")).toHaveCount(0);
  await expect.poll(async () => (await localTakeIds(C.p, projectId)).length).toBe(1);
  expect(await localTakeIds(C.p, projectId)).toEqual(await localTakeIds(A.p, projectId));
});
