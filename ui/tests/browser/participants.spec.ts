// The participant bar and talkback on the session screen: two members of one project see each
// other, the invite button opens the invitation dialog, and talkback is only an extra — without a
// room server the session goes on without it, and with one configured the real room client dials
// the server's room with the token the stand-in minted for this user.
import fs from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";

import { expect, type Participant, type SignedUpUser, type Standin, test } from "./fixtures";
import { createProject, waitForSession } from "./sessionHelpers";
import { openSignedIn } from "./uicoreHelpers";

async function userId(standin: Standin, user: SignedUpUser): Promise<string> {
  const me = await standin.request<{ id: string }>("GET", "/auth/user", { token: user.token });
  return me.body.id;
}

async function addMember(standin: Standin, owner: SignedUpUser, projectId: string, member: SignedUpUser) {
  const inv = await standin.request<{ token: string }>("POST", `/projects/${projectId}/invites`, { token: owner.token, body: {} });
  expect(inv.status).toBe(201);
  const ok = await standin.request("POST", `/invites/${inv.body.token}/accept`, { token: member.token });
  expect(ok.status).toBe(200);
}

const cards = (p: Participant) => p.page.getByTestId("participant-card");

test("two members see each other in the bar; without a room server the session goes on without talkback", async ({
  openParticipant,
  standin,
}) => {
  const ana = await standin.signUp({ displayName: "Ana Ribeiro" });
  const bo = await standin.signUp({ displayName: "bo" });
  const { projectId } = await createProject(standin, ana.token, { name: "Harbour Lights", tracks: ["Vocals", "Guitar"] });
  await addMember(standin, ana, projectId, bo);

  const a = (await openSignedIn(openParticipant, standin, `/projects/${projectId}/session`, { user: ana, name: "ana" })).p;
  await waitForSession(a);
  const b = (await openSignedIn(openParticipant, standin, `/projects/${projectId}/session`, { user: bo, name: "bo" })).p;
  await waitForSession(b);

  for (const p of [a, b]) {
    await expect(cards(p)).toHaveCount(2);
    await expect(cards(p).filter({ hasText: "Ana Ribeiro" }).getByTestId("participant-status")).toHaveText("Idle");
    // the avatar carries the first letter in upper case
    await expect(cards(p).filter({ hasText: "bo" }).locator(".pb-avatar")).toHaveText("B");
  }

  // The stand-in has no room server: the token request answers 503, which only logs.
  for (const p of [a, b]) {
    await expect
      .poll(() => p.consoleLines.find((l) => l.includes("[project] LiveKit not available:")))
      .toContain("LiveKit is not configured on this server");
    await expect(p.page.getByTestId("talkback-button")).toHaveCount(0);
  }
  // ... and the session works on: the transport runs, the mixer opens without a talkback knob.
  await a.page.getByTitle("Play").click();
  await expect(a.page.getByTitle("Pause")).toBeVisible();
  await a.page.getByTitle("Pause").click();
  await a.page.getByTestId("mixer-tab").click();
  await expect(a.page.getByTestId("click-knob")).toBeVisible();
  await expect(a.page.getByTestId("talkback-knob")).toHaveCount(0);
  await a.page.getByTestId("mixer-tab").click();
  await expect.poll(async () => (await a.page.getByTestId("mixer-drawer").boundingBox())?.height ?? 0).toBeLessThanOrEqual(1);
  await a.screenshot("session-participants");

  // bo records; the owner listens, sees who records, and ends bo's recording from the bar: bo's
  // own half stops and files the take.
  const takes = async () => (await b.host.call<{ takes: unknown[] }>("load_local_takes", { projectId })).takes.length;
  await b.page.getByTestId("track-row").first().getByTitle("Arm").click();
  const since = b.host.events.length;
  await b.page.keyboard.press("r");
  await b.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 48_000, since);
  await expect(cards(a).filter({ hasText: "bo" }).getByTestId("participant-status")).toHaveText("Recording");
  await expect(a.page.getByTestId("controller-recording")).toHaveText("bo recording");
  await expect(b.page.getByTestId("end-recording")).toHaveCount(0); // not the owner
  await a.screenshot("session-listening");
  await a.page.getByRole("button", { name: "End Recording" }).click();
  await expect.poll(takes, { timeout: 20_000 }).toBe(1);
  await expect(a.page.getByTestId("end-recording")).toHaveCount(0);
  await expect(cards(a).filter({ hasText: "bo" }).getByTestId("participant-status")).toHaveText("Idle");

  // One leaving drops off the other's bar.
  await b.page.getByTitle("Back to project").click();
  await expect(cards(a)).toHaveCount(1);

  await a.page.getByRole("button", { name: "+ Invite" }).click();
  await expect(a.page.getByText("Invite to Harbour Lights")).toBeVisible();
  await expect(a.page.getByText("Share this code with your collaborator:")).toBeVisible();
  await a.screenshot("session-invite");
  await a.page.getByRole("button", { name: "Done" }).click();
  await expect(a.page.getByText("Invite to Harbour Lights")).toHaveCount(0);
});

test("with a room server configured the real room client dials it with this user's minted grant", async ({
  openParticipant,
  standin,
}) => {
  // A stand-in for the room server that only notes what reaches it and refuses everything.
  const seen: Array<{ url: string; auth: string }> = [];
  const roomServer = http.createServer((req, res) => {
    seen.push({ url: req.url ?? "", auth: req.headers.authorization ?? "" });
    res.writeHead(401, { "content-type": "text/plain" }).end("refused by the test");
  });
  roomServer.on("upgrade", (req, socket) => {
    seen.push({ url: req.url ?? "", auth: req.headers.authorization ?? "" });
    socket.destroy();
  });
  await new Promise<void>((r) => roomServer.listen(0, "127.0.0.1", r));
  const roomUrl = `ws://127.0.0.1:${(roomServer.address() as AddressInfo).port}`;
  const config = path.join(standin.dataDir, "livekit.json");
  fs.writeFileSync(config, JSON.stringify({ url: roomUrl, api_key: "bench-key", api_secret: "bench-secret-of-32-characters-xx" }));
  try {
    const ana = await standin.signUp({ displayName: "Ana" });
    const { projectId } = await createProject(standin, ana.token, { name: "Room Check" });
    const a = (await openSignedIn(openParticipant, standin, `/projects/${projectId}/session`, { user: ana })).p;
    await waitForSession(a);

    await expect.poll(() => a.consoleLines.some((l) => l.includes("[livekit] connect failed:"))).toBe(true);
    await expect.poll(() => a.consoleLines.some((l) => l.includes("[project] LiveKit not available:"))).toBe(true);

    // What the room server saw: the signal path with an access token that grants this user
    // (identity = user id, name = display name) the project's room.
    const grants = seen
      .map((s) => new URL(s.url, roomUrl).searchParams.get("access_token") ?? s.auth.replace(/^Bearer /, ""))
      .filter((t) => t.split(".").length === 3);
    expect(grants.length).toBeGreaterThan(0);
    const claims = JSON.parse(Buffer.from(grants[0].split(".")[1], "base64url").toString()) as {
      sub: string;
      name: string;
      video: { room: string; roomJoin: boolean };
    };
    expect(claims).toMatchObject({ sub: await userId(standin, ana), name: "Ana", video: { room: `project-${projectId}`, roomJoin: true } });
    expect(seen.some((s) => s.url.startsWith("/rtc"))).toBe(true);

    // The grant is a secret: nothing the page's code logged holds it. (The browser's own reports of
    // the refused socket and fetch name the URL, token included; no page code can change those.)
    const browserNetworkReport = /^\[error\] (WebSocket connection to|Access to fetch at) '/;
    const leaking = a.consoleLines.filter((l) => l.includes(grants[0]) && !browserNetworkReport.test(l));
    expect(leaking).toEqual([]);
    await expect(a.page.getByTestId("talkback-button")).toHaveCount(0);
    await expect(a.page.getByTitle("Play")).toBeEnabled();
  } finally {
    fs.rmSync(config, { force: true });
    await new Promise<void>((r) => roomServer.close(() => r()));
  }
});
