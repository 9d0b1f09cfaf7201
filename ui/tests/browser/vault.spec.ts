// The vault on the real native half and the stand-in: two members of a project shared by
// invitation, takes recorded and uploaded through each one's native half in two sessions, grouped
// newest session first; previews play the Opus proxy, exports ask for the FLAC master only where
// allowed and land as WAV files in the project folder, "Download All" skips what is already here,
// and notes saved on blur reach the other member.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { expect, test, type Participant, type SignedUpUser, type Standin } from "./fixtures";
import { openSignedIn, shootBoth } from "./uicoreHelpers";

const RATE = 48000;

// Opens the project's session socket from the page (takes registered meanwhile carry its session).
async function openSessionSocket(p: Participant, standin: Standin, projectId: string, token: string) {
  const url = `${standin.url.replace(/^http/, "ws")}/ws/sessions/${projectId}?token=${encodeURIComponent(token)}`;
  await p.page.evaluate(
    (u) =>
      new Promise<void>((resolve, reject) => {
        const ws = new WebSocket(u);
        (window as unknown as { __benchSocket: WebSocket }).__benchSocket = ws;
        ws.onmessage = (m) => {
          if (JSON.parse(String(m.data)).type === "session_started") resolve();
        };
        ws.onclose = () => reject(new Error("session socket closed"));
      }),
    url,
  );
}

async function closeSessionSocket(p: Participant) {
  await p.page.evaluate(
    () =>
      new Promise<void>((resolve) => {
        const ws = (window as unknown as { __benchSocket: WebSocket }).__benchSocket;
        ws.onclose = () => resolve();
        ws.close();
      }),
  );
}

interface TakeSpec {
  trackId: string;
  trackName: string;
  startFrame: number;
  seconds: number;
  flac: boolean;
}

// Where each take was filed on its recorder's disk, by take id.
const filedAt = new Map<string, string>();

// A take filed and uploaded by a participant's native half, as the upload queue does it.
async function recordTake(p: Participant, user: SignedUpUser, standin: Standin, projectId: string, t: TakeSpec) {
  const takeId = crypto.randomUUID();
  const src = path.join(p.host.root, `${takeId}.wav`);
  execFileSync("sox", ["-n", "-r", String(RATE), "-c", "2", "-b", "24", src, "synth", String(t.seconds), "sine", "330", "vol", "0.3"]);
  const frames = t.seconds * RATE;
  const local = await p.host.call<{ wav_path: string }>("save_local_take", {
    projectId,
    takeId,
    trackId: t.trackId,
    wavPath: src,
    startFrame: t.startFrame,
    durationFrames: frames,
    sampleRate: RATE,
    projectName: "Tidewater",
    trackName: t.trackName,
    trackNumber: 1,
    bpm: 120,
    beatsPerBar: 4,
    channels: 2,
  });
  filedAt.set(takeId, local.wav_path);
  const common = { takeId, trackId: t.trackId, projectId, wavPath: local.wav_path, apiUrl: standin.url, authToken: user.token, sampleRate: RATE };
  await p.host.call("upload_take_opus", { ...common, durationMs: t.seconds * 1000, startFrame: t.startFrame });
  if (t.flac) await p.host.call("upload_take_flac", common);
  return takeId;
}

const exportCalls = (p: Participant) =>
  p.host.pageCalls.filter((c) => c.cmd === "export_take").map((c) => c.args as { takeId: string; useFlac: boolean; trackNumber: number });

test("two members share a project; one previews and exports the other's takes from the vault", async ({ openParticipant, standin }) => {
  const alice = await standin.signUp({ displayName: "Alice Marr" });
  const bob = await standin.signUp({ displayName: "Bob Quill" });
  const project = (await standin.request<{ id: string }>("POST", "/projects", {
    token: alice.token,
    body: { name: "Tidewater", sample_rate: RATE, bpm: 120, time_sig: "4/4" },
  })).body;
  const track = async (name: string) =>
    (await standin.request<{ id: string }>("POST", `/projects/${project.id}/tracks`, { token: alice.token, body: { name } })).body.id;
  const keys = await track("Keys");
  const bass = await track("Bass");
  const drums = await track("Drums");
  const inv = (await standin.request<{ short_code: string }>("POST", `/projects/${project.id}/invites`, { token: alice.token, body: {} })).body;
  expect((await standin.request("POST", `/invites/${inv.short_code}/accept`, { token: bob.token })).status).toBe(200);

  const { p: a } = await openSignedIn(openParticipant, standin, `/projects/${project.id}/vault`, { user: alice, name: "alice" });
  const { p: b } = await openSignedIn(openParticipant, standin, `/projects/${project.id}/vault`, { user: bob, name: "bob" });
  await expect(b.page.getByTestId("vault-empty")).toContainText("No takes found");
  // As the session screen does before anything is recorded: the project's folder on each computer.
  for (const p of [a, b]) {
    await p.host.call("set_manifest_project_info", { projectId: project.id, projectName: "Tidewater", bpm: 120, timeSig: "4/4", sampleRate: RATE });
  }

  // Session 1: Alice's keys (with master), Bob's bass (proxy only).
  await openSessionSocket(a, standin, project.id, alice.token);
  const a1 = await recordTake(a, alice, standin, project.id, { trackId: keys, trackName: "Keys", startFrame: 0, seconds: 3, flac: true });
  const b1 = await recordTake(b, bob, standin, project.id, { trackId: bass, trackName: "Bass", startFrame: 48000, seconds: 2, flac: false });
  await closeSessionSocket(a);
  // Session 2: Alice's second keys take, Bob's bass and drums, all with masters.
  await openSessionSocket(b, standin, project.id, bob.token);
  const a2 = await recordTake(a, alice, standin, project.id, { trackId: keys, trackName: "Keys", startFrame: 96000, seconds: 2, flac: true });
  const b2 = await recordTake(b, bob, standin, project.id, { trackId: bass, trackName: "Bass", startFrame: 0, seconds: 2, flac: true });
  const b3 = await recordTake(b, bob, standin, project.id, { trackId: drums, trackName: "Drums", startFrame: 8 * 24000, seconds: 2, flac: true });
  await closeSessionSocket(b);

  // Bob's vault: newest session first (numbered from the oldest), tracks in first-occurrence
  // order, his own takes already here and named as their files on his disk are (his second bass
  // take is his track's T2), the others as an export would name them.
  await b.page.reload();
  const sessions = b.page.getByTestId("vault-session");
  await expect(sessions).toHaveCount(2);
  await expect(sessions.locator(".vault-group-title")).toHaveText(["Session 02", "Session 01"]);
  await expect(sessions.nth(0).locator(".vault-group-meta")).toContainText("• 3 takes");
  await expect(sessions.nth(1).locator(".vault-group-meta")).toContainText("• 2 takes");
  const row = (p: Participant, id: string) => p.page.locator(`[data-take-id="${id}"]`);
  const s2 = sessions.nth(0);
  await expect(s2.getByTestId("vault-take")).toHaveCount(3);
  const fileOf = (id: string) => path.basename(filedAt.get(id)!, ".wav");
  expect(fileOf(b2)).not.toBe(fileOf(b1));
  for (const [id, name] of [
    [b3, fileOf(b3)],
    [b2, fileOf(b2)],
    [b1, fileOf(b1)],
    [a2, "Tidewater_Keys_03_B2.1_T1"],
  ]) {
    await expect(row(b, id).locator(".vault-take-name")).toHaveText(name);
  }
  await expect(s2.getByTestId("vault-track").locator(".vault-track-name")).toHaveText(["Drums", "Bass", "Keys"]);
  await expect(row(b, b1).locator(".vault-downloaded")).toHaveText("Downloaded");
  await expect(row(b, a1).getByRole("button", { name: "Download" })).toBeVisible();
  await expect(row(b, a1)).toContainText("Alice Marr");
  await expect(row(b, a1)).toContainText("48kHz • 0:03");

  // A preview really plays the Opus proxy from its presigned address. It loops here, so it is
  // still playing (the button still "Pause") when the screenshots are done, however long they take.
  await b.page.evaluate(() => {
    const w = window as unknown as { __played: HTMLMediaElement[] };
    w.__played = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      w.__played.push(this);
      this.loop = true;
      return play.call(this);
    };
  });
  await row(b, a1).getByRole("button", { name: "Play" }).click();
  // The pause sign is drawn like the play sign (a shape, never a colour-emoji character).
  const pause = row(b, a1).getByRole("button", { name: "Pause" });
  await expect(pause.locator("svg[data-glyph=pause]")).toHaveCount(1);
  await expect(pause).toHaveText("");
  await expect
    .poll(() =>
      b.page.evaluate((base) => {
        const el = (window as unknown as { __played: HTMLMediaElement[] }).__played[0];
        return el ? { src: el.currentSrc.startsWith(base), playing: !el.paused && el.currentTime > 0.2, error: el.error?.code ?? 0 } : null;
      }, standin.objectsBase),
    )
    .toEqual({ src: true, playing: true, error: 0 });
  await shootBoth(b, "vault");
  await row(b, a1).getByRole("button", { name: "Pause" }).click();
  await expect(row(b, a1).getByRole("button", { name: "Play" })).toBeVisible();
  expect(await b.page.evaluate(() => (window as unknown as { __played: HTMLMediaElement[] }).__played[0].paused)).toBe(true);

  // Bob, a collaborator, exports Alice's take: the proxy only (masters are the owner's here).
  await row(b, a1).getByRole("button", { name: "Download" }).click();
  await expect(row(b, a1).locator(".vault-downloaded")).toHaveText("Downloaded");
  expect(exportCalls(b).map((c) => [c.takeId, c.useFlac])).toEqual([[a1, false]]);
  const bobDir = await b.host.call<string>("get_recording_dir", { projectId: project.id });
  const exported = path.join(bobDir, "Keys", "Tidewater_Keys_02_B1.1_T1.wav");
  expect(fs.existsSync(exported)).toBe(true);
  expect(Number(execFileSync("soxi", ["-D", exported]).toString())).toBeCloseTo(3, 1);

  // Once the owner allows masters to collaborators, Bob's export asks for the FLAC master.
  await standin.request("PATCH", `/projects/${project.id}`, { token: alice.token, body: { allow_collaborator_flac: true } });
  await b.page.reload();
  await row(b, a2).getByRole("button", { name: "Download" }).click();
  await expect(row(b, a2).locator(".vault-downloaded")).toBeVisible();
  expect(exportCalls(b).map((c) => [c.takeId, c.useFlac])).toEqual([[a1, false], [a2, true]]);
  expect(fs.existsSync(path.join(bobDir, "Keys", "Tidewater_Keys_03_B2.1_T1.wav"))).toBe(true);
  await expect(b.page.getByTestId("vault-session").nth(0).getByRole("button", { name: "Download All", exact: true })).toHaveCount(0);

  // Bob's note is saved when the field loses focus; Alice sees it. Saving touches that row only:
  // the notes field he moved to keeps its focus and what he types, and the list is not reloaded.
  const vaultReads: string[] = [];
  b.page.on("request", (r) => {
    if (r.method() === "GET" && new URL(r.url()).pathname.endsWith("/vault")) vaultReads.push(r.url());
  });
  const notesSaved = (id: string) =>
    b.page.waitForResponse((r) => r.request().method() === "PATCH" && r.url().endsWith(`/takes/${id}/notes`));
  const notes = row(b, a1).getByLabel("Notes");
  await notes.fill("Lovely voicing — keep the second half");
  const savedA1 = notesSaved(a1);
  const next = row(b, a2).getByLabel("Notes");
  await next.click();
  await savedA1;
  await b.page.keyboard.type("Bridge");
  await expect(next).toBeFocused();
  const savedA2 = notesSaved(a2);
  await next.press("Tab");
  await savedA2;
  expect(vaultReads).toEqual([]);
  const serverNotes = async () =>
    Object.fromEntries((await standin.request<Array<{ id: string; notes: string }>>("GET", `/projects/${project.id}/vault`, { token: alice.token })).body.map((t) => [t.id, t.notes]));
  expect(await serverNotes()).toMatchObject({ [a1]: "Lovely voicing — keep the second half", [a2]: "Bridge" });

  // Alice, the owner: the master where it exists, the proxy where it doesn't.
  await a.page.reload();
  await expect(row(a, a1).getByLabel("Notes")).toHaveValue("Lovely voicing — keep the second half");
  await expect(row(a, a1).locator(".vault-downloaded")).toBeVisible();
  await row(a, b1).getByRole("button", { name: "Download" }).click();
  await expect(row(a, b1).locator(".vault-downloaded")).toBeVisible();
  await row(a, b2).getByRole("button", { name: "Download" }).click();
  await expect(row(a, b2).locator(".vault-downloaded")).toBeVisible();
  // "Download All" in the newest session exports only the take not yet here.
  const aliceS2 = a.page.getByTestId("vault-session").nth(0);
  await aliceS2.getByRole("button", { name: "Download All", exact: true }).click();
  await expect(row(a, b3).locator(".vault-downloaded")).toBeVisible();
  await expect(aliceS2.getByRole("button", { name: /^Download/ })).toHaveCount(0);
  expect(exportCalls(a).map((c) => [c.takeId, c.useFlac])).toEqual([[b1, false], [b2, true], [b3, true]]);
  const aliceDir = await a.host.call<string>("get_recording_dir", { projectId: project.id });
  for (const f of ["Bass/Tidewater_Bass_01_B1.3_T1.wav", "Bass/Tidewater_Bass_02_B1.1_T1.wav", "Drums/Tidewater_Drums_01_B3.1_T1.wav"]) {
    expect(fs.existsSync(path.join(aliceDir, f)), f).toBe(true);
  }
  // Collapsing a session hides its tracks; the button row does not toggle it.
  await aliceS2.locator(".vault-group-head").click();
  await expect(aliceS2.getByTestId("vault-track")).toHaveCount(0);
  await aliceS2.locator(".vault-group-head").click();
  await expect(aliceS2.getByTestId("vault-track")).toHaveCount(3);
  await shootBoth(a, "vault-owner");
  await a.page.getByRole("button", { name: "Open Folder" }).click();
  await expect.poll(() => a.host.revealed()).toEqual([aliceDir]);

  // The project screen lists the newest takes with the same preview.
  await a.goto(`/projects/${project.id}`);
  await expect(a.page.getByTestId("recent-takes").locator(".pp-take")).toHaveCount(5);
  await expect(a.page.getByTestId("recent-takes").locator(".pp-take").first()).toContainText("Drums");
  await shootBoth(a, "project-takes");
});
