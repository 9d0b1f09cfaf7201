// One session on two server processes of one deployment (PostgreSQL), each member on a real
// native half of its own and on a process of its own, and real faults between the processes: the
// listening connections to the database cut while a member mutes and plays, and the recorder's
// process stopped (SIGSTOP) past its recorder's grace, then let go on (SIGCONT). After each, both
// members' engines and screens end on the state the processes agree on.
import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { expect, type Participant, test } from "./fixtures";
import { pageCalls } from "./sessionHelpers";
import { type Member, openPair } from "./twoParticipants";

const run = promisify(execFile);
const psql = (url: string, sql: string) => run("psql", [url, "-Atqc", sql]);
const transport = (m: Member) => m.p.host.call<{ playing: boolean; position_frames: number }>("get_transport_state");
const recText = (m: Member) => m.p.page.locator(".tb-rec-text").textContent({ timeout: 1000 }).catch(() => null);
const localTakes = async (p: Participant, projectId: string) =>
  (await p.host.call<{ takes: Array<{ take_id: string }> }>("load_local_takes", { projectId })).takes.length;

test.skip(!process.env.SORVANE_TEST_DATABASE_URL, "two processes of one deployment need PostgreSQL");

test("a mute and a play pressed while the listening connections come back reach the member on the other process", async ({
  openParticipant,
  standin,
}) => {
  const second = await standin.another();
  const { A, B, projectId, trackId } = await openPair(openParticipant, standin, { memberApiUrl: second.url });
  // The cluster itself (the stand-in's URL names its schema, which psql does not take).
  const url = process.env.SORVANE_TEST_DATABASE_URL!;
  const bMark = B.p.host.pageCalls.length;

  // This session's listening connections (both processes') are cut, again and again, while Ari
  // mutes the track and plays.
  const channel = projectId.replace(/[^0-9a-f]/gi, "").toLowerCase();
  const cut = `SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query LIKE 'LISTEN %${channel}'`;
  let cutting = true;
  let cuts = 0;
  const cutter = (async () => {
    while (cutting) cuts += Number((await psql(url, cut)).stdout.trim() || 0);
  })();
  await expect.poll(() => cuts).toBeGreaterThan(1);
  await A.p.page.locator(`[data-track-id="${trackId}"]`).getByTitle("Mute").click();
  await A.p.page.getByTitle("Play").click();
  await expect.poll(() => A.tap.messages("session_setting").some((m) => (m.payload as { setting: { type: string } }).setting.type === "play")).toBe(true);
  await expect.poll(() => A.tap.messages("mix_state").length).toBeGreaterThan(0);
  cutting = false;
  await cutter;
  const ended = Date.now();

  // Bea's engine is muted and plays, as the processes hold it.
  await expect.poll(() => pageCalls(B.p, "set_track_mute", bMark).at(-1)?.args.muted).toBe(true);
  await expect.poll(async () => (await transport(B)).playing).toBe(true);
  const ms = Date.now() - ended;
  await expect(B.p.page.locator(`[data-track-id="${trackId}"]`).getByTitle("Mute")).toHaveClass(/\bon\b/);
  console.log(`[processes] ${cuts} listening connections cut; Bea's engine muted and playing ${ms} ms after the cuts ended`);
});

// Passed once and failed once on a machine at load 96 (Bea's take not filed): fixme until it is known
// which; the server's own test of the stall (processes-truth.test.js) passes.
test.fixme("the recorder's process stalled past the grace ends the take as the other did, and the other member may record", async ({
  openParticipant,
  standin,
}) => {
  const second = await standin.another();
  const { A, B, projectId, trackId } = await openPair(openParticipant, standin, { memberApiUrl: second.url });
  // Bea records on the second process; Ari listens on the first.
  await B.p.page.locator(`[data-track-id="${trackId}"]`).getByTitle("Arm").click();
  await B.p.page.getByTitle("Record").click();
  await expect(A.p.page.getByText("LISTENING")).toBeVisible();
  const pid = second.serverPid();
  process.kill(pid, "SIGSTOP");
  let stopped = true;
  try {
    // The first process ends the take for Ari once the grace is over.
    await expect
      .poll(() => A.tap.messages("session_setting").some((m) => (m.payload as { setting: { type: string } }).setting.type === "stop_recording"), {
        timeout: 120_000,
      })
      .toBe(true);
    await expect.poll(() => A.tap.messages("control_released").length).toBeGreaterThan(0);
  } finally {
    process.kill(pid, "SIGCONT");
    stopped = false;
  }
  const resumed = Date.now();
  expect(stopped).toBe(false);

  // The stalled process ends Bea's take as the other decided: her page files it.
  await expect.poll(() => localTakes(B.p, projectId)).toBe(1);
  await expect.poll(() => recText(B)).not.toBe("REC");
  const filedMs = Date.now() - resumed;
  // Ari may record now: both processes agree he is the recorder.
  // (The track Bea armed is armed for both.)
  await expect(A.p.page.getByTitle("Record")).toBeEnabled();
  await A.p.page.getByTitle("Record").click();
  await expect.poll(() => recText(A)).toBe("REC");
  await expect(B.p.page.getByText("LISTENING")).toBeVisible();
  console.log(`[processes] after SIGCONT: Bea's take filed in ${filedMs} ms; Ari recording, Bea listening, ${Date.now() - resumed} ms`);
  await A.p.page.getByTitle("Stop Recording").click();
  await expect.poll(() => localTakes(A.p, projectId)).toBeGreaterThan(0);
});
