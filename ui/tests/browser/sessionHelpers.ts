// Shared steps of the session screen tests: a signed-in owner with a project of some tracks, the
// session screen opened on the real native half and waited for until its engine is up.
import { execFileSync } from "node:child_process";
import path from "node:path";

import { expect, type Participant, type Standin, type SignedUpUser } from "./fixtures";
import { openSignedIn } from "./uicoreHelpers";

export interface SessionOptions {
  tracks?: string[];
  bpm?: number;
  timeSig?: string;
  sampleRate?: number;
  name?: string;
}

export interface OpenedSession {
  p: Participant;
  user: SignedUpUser;
  projectId: string;
  trackIds: string[];
}

export async function createProject(standin: Standin, token: string, o: SessionOptions) {
  const project = await standin.request("POST", "/projects", {
    token,
    body: { name: o.name ?? "Night Drive", sample_rate: o.sampleRate ?? 48000, bpm: o.bpm ?? 120, time_sig: o.timeSig ?? "4/4" },
  });
  expect(project.status).toBe(201);
  const projectId = (project.body as { id: string }).id;
  const trackIds: string[] = [];
  for (const name of o.tracks ?? []) {
    const t = await standin.request("POST", `/projects/${projectId}/tracks`, { token, body: { name } });
    expect(t.status).toBe(201);
    trackIds.push((t.body as { id: string }).id);
  }
  return { projectId, trackIds };
}

export async function openSession(
  openParticipant: (o?: Record<string, unknown>) => Promise<Participant>,
  standin: Standin,
  o: SessionOptions = {},
): Promise<OpenedSession> {
  const user = await standin.signUp();
  const { projectId, trackIds } = await createProject(standin, user.token, o);
  const { p } = await openSignedIn(openParticipant, standin, `/projects/${projectId}/session`, { user });
  await p.page.setViewportSize({ width: 1200, height: 800 });
  await waitForSession(p);
  return { p, user, projectId, trackIds };
}

export async function waitForSession(p: Participant) {
  await expect(p.page.getByTestId("session-screen")).toBeVisible();
  await expect(p.page.getByTestId("transport-bar")).toBeVisible();
  await expect(p.page.getByTestId("session-loading")).toHaveCount(0, { timeout: 20_000 });
}

// The commands the page sent with this name, from an index of the host's call log on.
export const pageCalls = (p: Participant, cmd: string, since = 0) =>
  p.host.pageCalls.slice(since).filter((c) => c.cmd === cmd);

export function makeWav(file: string, rate: number, seconds: number, channels = 2) {
  execFileSync("sox", ["-n", "-r", String(rate), "-c", String(channels), "-b", "16", file, "synth", String(seconds), "pinknoise", "vol", "0.5"]);
}

// Records one take on the armed track with the R key: waits until the engine has run past
// `frames`, then stops and waits until the take is in the native manifest.
export async function recordTake(s: OpenedSession, frames: number) {
  const { p, projectId } = s;
  const before = (await p.host.call<{ takes: unknown[] }>("load_local_takes", { projectId })).takes.length;
  await p.page.keyboard.press("r");
  // Position events from before the take (a transport still on its way back to the start) must
  // not count: only those that come once the page knows it records.
  await expect(p.page.getByTitle("Stop Recording")).toBeVisible();
  const since = p.host.events.length;
  await p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > frames, since);
  await p.page.keyboard.press("r");
  await expect
    .poll(async () => (await p.host.call<{ takes: unknown[] }>("load_local_takes", { projectId })).takes.length, { timeout: 20_000 })
    .toBe(before + 1);
}

// The computer holds these takes of the track (pink noise of `seconds`), as after an earlier session.
export async function seedTakes(p: Participant, projectId: string, trackId: string, takeIds: string[], seconds = 1) {
  const rate = 48_000;
  for (const takeId of takeIds) {
    const file = path.join(p.host.root, `${takeId}.wav`);
    makeWav(file, rate, seconds, 1);
    await p.host.call("save_local_take", {
      projectId,
      takeId,
      trackId,
      wavPath: file,
      startFrame: 0,
      durationFrames: rate * seconds,
      sampleRate: rate,
      projectName: "Night Drive",
      trackName: "Guitar",
      trackNumber: 1,
      bpm: 120,
      beatsPerBar: 4,
      channels: 1,
    });
  }
}
