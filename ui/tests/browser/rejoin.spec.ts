// Members who are away and come back while a take runs, each on a real native half of its own,
// one stand-in between them: a recorder whose network is down longer than the page's quick
// tries comes back, its stop and its take reach the server and the next take of another member
// is heard; a listener whose recorder is away keeps listening and says it waits, and after the
// gap, after a reopen, it listens where the take is, not from its start.
import { expect, test } from "./fixtures";
import { createProject, pageCalls, waitForSession } from "./sessionHelpers";
import { Gate } from "./support/gate";
import { heardJoin, join, type Member, openMember, openPair, userId } from "./twoParticipants";
import { shootBoth } from "./uicoreHelpers";

const RATE = 48_000;

const transport = (m: Member) => m.p.host.call<{ position_frames: number; playing: boolean }>("get_transport_state");
// How far apart two members' transports stand, in seconds (read one right after the other).
const apart = async (a: Member, b: Member) => {
  const [x, y] = await Promise.all([transport(a), transport(b)]);
  return Math.abs(x.position_frames - y.position_frames) / RATE;
};
const listening = (m: Member) => m.p.page.getByTestId("position").getByText("LISTENING");
// Figures for the note: how long after a fault's end a condition came true.
const since = (label: string, t0: number) => console.log(`[figure] ${label}: ${((Date.now() - t0) / 1000).toFixed(1)} s`);

test("a recorder whose network is down past its quick tries comes back: its take reaches the server and it hears the next one", async ({
  openParticipant,
  standin,
}) => {
  const owner = await standin.signUp({ displayName: "Ari" });
  const member = await standin.signUp({ displayName: "Bea" });
  const { projectId, trackIds } = await createProject(standin, owner.token, { tracks: ["Guitar"] });
  const [trackId] = trackIds;
  await join(standin, owner, projectId, member);
  // Ari reaches the server only through a gate: closed, its port is dead for page and native half.
  const gate = await Gate.free(standin.url);
  await gate.open();
  try {
    const A = await openMember(openParticipant, owner, projectId, "ari", { apiUrl: gate.url });
    const B = await openMember(openParticipant, member, projectId, "bea");
    const [aId, bId] = [await userId(standin, owner), await userId(standin, member)];
    await expect.poll(() => heardJoin(A, bId) && heardJoin(B, aId)).toBe(true);
    const shared = async () =>
      (await standin.request("GET", `/projects/${projectId}/shared-state`, { token: owner.token })).body as {
        activeTakeIds?: Record<string, string>;
      };

    await A.p.page.getByTitle("Arm").click();
    await A.p.page.getByTitle("Record").click();
    await expect(listening(B)).toBeVisible();
    await expect.poll(() => pageCalls(B.p, "stream_audio_in").length).toBeGreaterThan(25);

    // Ari's network goes down: past the five quick tries, and until the server has ended the
    // take for the others (the recorder's grace is over).
    const tries = A.tap.tries;
    await gate.close();
    await expect(A.p.page.getByTestId("session-reconnecting")).toBeVisible();
    await expect(listening(B)).toHaveCount(0, { timeout: 120_000 });
    await expect.poll(() => A.tap.tries - tries, { timeout: 120_000 }).toBeGreaterThan(6);
    await expect(A.p.page.getByTestId("session-reconnecting")).toContainText("Reconnecting to the session");
    await shootBoth(A.p, "recorder-reconnecting");
    expect((await transport(A)).playing).toBe(true); // the take runs on here

    // Back: Ari's page rejoins, says its take runs, and Bea listens to it where it is.
    const opened = A.tap.opened;
    await gate.open();
    const back = Date.now();
    await expect.poll(() => A.tap.opened).toBeGreaterThan(opened);
    await expect(A.p.page.getByTestId("session-reconnecting")).toHaveCount(0);
    await expect(listening(B)).toBeVisible();
    await expect.poll(() => apart(A, B), { intervals: [100] }).toBeLessThan(1.5);
    since("recorder back after a dead port: listener listening at its position", back);

    // Ari stops: the stop reaches the server and Bea, the take is filed, uploaded and is the
    // track's active take on the server.
    const aStop = A.p.host.pageCalls.length;
    await A.p.page.getByTitle("Stop Recording").click();
    await expect(listening(B)).toHaveCount(0);
    await expect.poll(() => pageCalls(A.p, "save_local_take", aStop).length).toBe(1);
    const { takeId } = pageCalls(A.p, "save_local_take", aStop)[0].args as { takeId: string };
    await expect.poll(async () => (await shared()).activeTakeIds?.[trackId]).toBe(takeId);
    const vault = async () =>
      ((await standin.request("GET", `/projects/${projectId}/vault`, { token: owner.token })).body as Array<{ id: string; upload_status: string }>)
        .find((t) => t.id === takeId)?.upload_status;
    await expect.poll(vault).toMatch(/proxy_ready|ready/);

    // Bea records the next take: Ari hears it.
    const aHear = A.p.host.pageCalls.length;
    await B.p.page.getByTitle("Record").click();
    await expect(listening(A)).toBeVisible();
    await expect.poll(() => pageCalls(A.p, "stream_audio_in", aHear).length).toBeGreaterThan(25);
    await B.p.page.getByTitle("Stop Recording").click();
    await expect(listening(A)).toHaveCount(0);
  } finally {
    await gate.close();
  }
});

test("a listener keeps listening while its recorder is away, says it waits, and listens where the take is after the gap and after a reopen", async ({
  openParticipant,
  standin,
}) => {
  const { A, B, projectId } = await openPair(openParticipant, standin);
  await A.p.page.getByTitle("Arm").click();
  await A.p.page.getByTitle("Record").click();
  await expect(listening(B)).toBeVisible();
  await expect.poll(() => pageCalls(B.p, "stream_audio_in").length).toBeGreaterThan(25);

  // Ari's socket is cut and kept away until Bea's page has heard nothing for longer than its
  // watch allows: the server still holds the take, so Bea listens on and says so.
  A.tap.refuse = true;
  await A.tap.kill();
  const quiet = B.p.consoleLines.length;
  await expect
    .poll(() => B.p.consoleLines.slice(quiet).some((l) => l.includes("the take is still running: listening on")), { timeout: 60_000 })
    .toBe(true);
  await expect(B.p.page.getByTestId("session-waiting")).toHaveText("Waiting for Ari: the take is still running");
  await expect(listening(B)).toBeVisible();
  for (const title of ["Arm", /^(Play|Pause)$/, "Stop"]) await expect(B.p.page.getByTitle(title).first()).toBeDisabled();
  expect(B.p.consoleLines.slice(quiet).some((l) => l.includes("auto-exiting stream-only mode"))).toBe(false);
  await shootBoth(B.p, "listener-waits-for-recorder");

  // Ari is back: Bea hears the take again where Ari's transport is.
  const bBack = B.p.host.pageCalls.length;
  A.tap.refuse = false;
  const back = Date.now();
  await expect.poll(() => pageCalls(B.p, "stream_audio_in", bBack).length).toBeGreaterThan(25);
  await expect(B.p.page.getByTestId("session-waiting")).toHaveCount(0);
  await expect.poll(() => apart(A, B), { intervals: [100] }).toBeLessThan(1.5);
  since("recorder's socket back: listener at the live position", back);

  // Bea closes the session and opens it again mid-take: it listens where the take is.
  await B.p.page.goto("about:blank");
  await B.p.goto(`/projects/${projectId}/session`);
  const reopened = Date.now();
  await waitForSession(B.p);
  await expect(listening(B)).toBeVisible();
  await expect.poll(() => apart(A, B), { intervals: [100] }).toBeLessThan(1.5);
  since("listener reopened mid-take: at the live position", reopened);

  await A.p.page.getByTitle("Stop Recording").click();
  await expect(listening(B)).toHaveCount(0);
});
