// The upload queue on the real native half and the stand-in: a take survives a restart of the
// browser context in the middle of its retries (phase, retry count, no token stored), the
// stand-in fails and recovers, and the take reaches the server as proxy and master, the master
// decoding bit-exact to the take's WAV; a take whose folder is away is kept until it is back, one
// whose file was removed is dropped and told.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import type { Page } from "@playwright/test";

import { expect, type Participant, test } from "./fixtures";
import { loadAudioHarness } from "./harness/audioHarness";
import { createProject, pageCalls } from "./sessionHelpers";
import { installBridge } from "./support/pageBridge";
import { join, openMember } from "./twoParticipants";

const TRACK = "5c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
const KEY = "sv:upload-queue";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type A = any;

interface RemoteTake {
  id?: string;
  take_id?: string;
  upload_status?: string;
  status?: string;
}

test("a take's upload resumes after a browser restart and lands as proxy and bit-exact master", async ({
  browser,
  openParticipant,
  standin,
}) => {
  const p = await openParticipant({ path: "/bench-blank" });
  const token = await standin.mintToken();
  await loadAudioHarness(p.page, { token });
  const projectId = "proj-upload";
  const src = path.join(p.host.root, "master.wav");
  execFileSync("sox", ["-n", "-r", "48000", "-c", "2", "-b", "24", src, "synth", "1.5", "pinknoise", "vol", "0.4"]);

  // The first two registrations fail; the stand-in recovers after that.
  const down = { status: 503, body: '{"error":"down for maintenance"}' };
  await standin.script("register", [down, down]);

  const evalA = <R, T>(page: typeof p.page, fn: (a: A, arg: T) => R | Promise<R>, arg: T): Promise<R> =>
    page.evaluate(
      ([src, x]) => new Function("a", "arg", `return (${src})(a, arg);`)((window as unknown as { __audio: A }).__audio, x),
      [fn.toString(), arg] as const,
    ) as Promise<R>;

  await evalA(p.page, async (a, x: { pid: string; f: string; track: string }) => {
    await a.store.initEngine(48000, x.pid);
    await a.store.importTrackAudio(x.track, x.pid, 48000, { filePath: x.f }, { trackName: "Keys", trackNumber: 1 });
  }, { pid: projectId, f: src, track: TRACK });

  const stored = (page: typeof p.page) =>
    page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "[]"), KEY) as Promise<Array<Record<string, unknown>>>;

  // Wait for the first failed attempt, then end the browser context in the middle of the retries.
  await expect.poll(async () => (await stored(p.page))[0]?.retryCount, { timeout: 30_000 }).toBe(1);
  const storage = await p.context.storageState();
  await p.context.close();

  const local = storage.origins.flatMap((o) => o.localStorage);
  const item = JSON.parse(local.find((e) => e.name === KEY)!.value)[0];
  expect(Object.keys(item).sort()).toEqual(
    ["apiUrl", "durationMs", "lastAttemptMs", "phase", "projectId", "retryCount", "sampleRate", "startFrame", "status", "takeId", "trackId", "wavPath"],
  );
  expect(item).toMatchObject({ phase: "opus", retryCount: 1, status: "pending", trackId: TRACK, projectId, startFrame: 0 });
  for (const e of local) if (e.name !== "auth_token") expect(e.value).not.toContain(token);

  // A new browser context with the same storage and the same native half: the next session start
  // resumes the upload; the second registration still fails, the third gets through.
  const context = await browser.newContext({ storageState: storage, viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  await installBridge(context, page, p.host);
  await page.goto(p.origin + "/bench-blank");
  await loadAudioHarness(page, {});
  await evalA(page, (a, pid: string) => a.store.initEngine(48000, pid), projectId);
  await expect.poll(async () => (await stored(page))[0]?.phase, { timeout: 60_000 }).toBe("flac");
  await expect.poll(async () => (await stored(page)).length, { timeout: 60_000 }).toBe(0);
  const statuses = await evalA(page, (a, id: string) => a.store.audioState.trackUploadStatus[id], item.takeId);
  expect(statuses).toBe("ready");
  await context.close();

  // Two refused registrations, then the proxy's and the master's.
  const log = await standin.log<{ route: string; method: string }>();
  expect(log.filter((e) => e.route === "register").length).toBeGreaterThanOrEqual(4);

  // On the server: listed as ready, with a proxy and a master.
  const listed = await standin.request<RemoteTake[]>("GET", `/projects/${projectId}/tracks/${TRACK}/takes`, { token });
  expect(listed.status).toBe(200);
  const remote = listed.body.find((t) => (t.take_id ?? t.id) === item.takeId)!;
  expect(remote.upload_status ?? remote.status).toBe("ready");
  const fetchObject = async (format: string) => {
    const u = await standin.request<{ download_url: string }>("GET", `/takes/${item.takeId}/download-url?format=${format}`, { token });
    expect(u.status).toBe(200);
    const r = await fetch(u.body.download_url);
    expect(r.status).toBe(200);
    return Buffer.from(await r.arrayBuffer());
  };
  const opus = await fetchObject("opus");
  expect(opus.subarray(0, 4).toString("latin1")).toBe("OggS");
  const flacFile = path.join(p.host.root, "master.flac");
  fs.writeFileSync(flacFile, await fetchObject("flac"));
  const decoded = path.join(p.host.root, "decoded.wav");
  execFileSync("flac", ["-d", "-s", "-f", "-o", decoded, flacFile]);
  // Same samples: compare the raw PCM of both files.
  const raw = (wav: string) => execFileSync("sox", [wav, "-t", "raw", "-e", "signed", "-b", "24", "-"], { maxBuffer: 64 << 20 });
  const want = raw(item.wavPath);
  expect(want.length).toBe(1.5 * 48000 * 2 * 3);
  expect(raw(decoded).equals(want)).toBe(true);
});

// Two members on the session screen, each on a native half of its own: A records, B listens. A's
// recordings folder is renamed away while A's page starts again, then put back; a second take's
// file is removed by hand while its folder stays.
test("a take whose folder is away while the page starts goes up once it is back; a removed one is dropped and told", async ({
  browser,
  artifacts,
  openParticipant,
  standin,
}) => {
  const owner = await standin.signUp({ displayName: "Bea" });
  const member = await standin.signUp({ displayName: "Ari" });
  const { projectId } = await createProject(standin, owner.token, { tracks: ["Keys"] });
  await join(standin, owner, projectId, member);
  const B = (await openMember(openParticipant, owner, projectId, "bea")).p;
  const A = (await openMember(openParticipant, member, projectId, "ari")).p;
  const takeIds = async (p: Participant) =>
    (await p.host.call<{ takes: Array<{ take_id: string }> }>("load_local_takes", { projectId })).takes.map((t) => t.take_id);
  const stored = (page: Page) =>
    page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "[]"), KEY) as Promise<Array<Record<string, unknown>>>;
  // Records about a second on A's armed track; its first registration is refused, so its upload
  // waits in the queue.
  const record = async (page: Page) => {
    await standin.script("register", [{ status: 503, body: '{"error":"down for maintenance"}' }]);
    const before = (await takeIds(A)).length;
    if (await page.getByTitle("Record").isDisabled()) await page.getByTitle("Arm").click();
    await page.getByTitle("Record").click();
    const since = A.host.events.length;
    await A.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 48_000, since);
    await page.getByTitle("Stop Recording").click();
    await expect.poll(async () => (await takeIds(A)).length, { timeout: 20_000 }).toBe(before + 1);
    await expect.poll(async () => (await stored(page))[0]?.retryCount, { timeout: 30_000 }).toBe(1);
    return (await stored(page))[0] as { takeId: string; wavPath: string };
  };
  const first = await record(A.page);

  // A's page ends; its recordings folder goes away (a drive not attached) while the page starts
  // again. The page asks the native half about the file after each failure, and keeps the take.
  const storage = await A.context.storageState();
  await A.context.close();
  const recordings = await A.host.call<string>("get_recording_dir", { projectId });
  expect(first.wavPath.startsWith(recordings)).toBe(true);
  fs.renameSync(recordings, `${recordings}-away`);
  const mark = A.host.pageCalls.length;
  const context = await browser.newContext({ storageState: storage, viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  await installBridge(context, page, A.host);
  await page.goto(`${A.origin}/projects/${projectId}/session`);
  await expect(page.getByTestId("session-loading")).toHaveCount(0, { timeout: 20_000 });
  await expect.poll(async () => (await stored(page))[0]?.retryCount, { timeout: 30_000 }).toBeGreaterThanOrEqual(2);
  expect(pageCalls(A, "is_take_file_gone", mark).map((c) => c.args)).toContainEqual({ wavPath: first.wavPath });
  expect((await stored(page))[0]).toMatchObject({ takeId: first.takeId, status: "pending", phase: "opus" });

  // The folder is back: the take goes up, once, and reaches B.
  fs.rmSync(recordings, { recursive: true, force: true }); // what the session start may have made
  fs.renameSync(`${recordings}-away`, recordings);
  await expect.poll(async () => (await stored(page)).length, { timeout: 60_000 }).toBe(0);
  await expect.poll(() => takeIds(B), { timeout: 30_000 }).toContain(first.takeId);
  const marks = async (status: string) =>
    (await standin.log<{ route: string; target: string; body: string }>()).filter(
      (e) => e.route === "status" && e.target.includes(first.takeId) && e.body.includes(`"${status}"`),
    ).length;
  expect([await marks("proxy_ready"), await marks("ready")]).toEqual([1, 1]);

  // A second take's file is removed by hand, its folder stays: the upload is dropped for good and
  // the session says so once.
  const second = await record(page);
  fs.rmSync(second.wavPath);
  await expect.poll(async () => (await stored(page)).length, { timeout: 30_000 }).toBe(0);
  const notice = page.locator(".pb-error");
  await expect(notice).toHaveText("A take's file was removed before its upload; the others won't get it.");
  // Over two lines the words are shared out: the second line is no lone "it." at the end.
  const lines = await notice.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const widths = new Map<number, number>();
    for (const r of range.getClientRects()) widths.set(Math.round(r.top), (widths.get(Math.round(r.top)) ?? 0) + r.width);
    return [...widths.values()];
  });
  if (lines.length > 1) expect(lines[lines.length - 1]).toBeGreaterThan(lines[0] * 0.4);
  await page.screenshot({ path: path.join(artifacts, "upload-given-up.png") });
  await context.close();
});
