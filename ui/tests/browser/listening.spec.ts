// Two participants, each on a real native half of its own, one stand-in between them: while one
// records, the other's gestures never reach the shared state, and what reaches the recorder from
// the session (a punch or loop region, a tempo, another take of the recorded track) waits until
// its take is filed. Then the socket is lost both ways and the changes made meanwhile still meet.
import crypto from "node:crypto";

import { expect, test } from "./fixtures";
import { pageCalls, seedTakes, waitForSession } from "./sessionHelpers";
import { type Member, openPair } from "./twoParticipants";
import { shootBoth } from "./uicoreHelpers";

const RATE = 48_000;

// The playhead of `m`'s engine as its last position event since `since` gave it.
const lastPosition = (m: Member, since: number) =>
  (m.p.host.events.slice(since).filter((e) => e.event === "transport-position").at(-1)?.payload as { position_frames?: number } | undefined)
    ?.position_frames ?? 0;

// Sends raw session messages with `m`'s user's token over a socket of its own, as another copy of
// the page would, and waits until `to` has heard every one.
async function sendRaw(m: Member, to: Member, projectId: string, token: string, msgs: Array<Record<string, unknown>>) {
  const wsBase = (await m.p.host.call<string>("get_api_url")).replace(/^http/, "ws");
  await m.p.page.evaluate(
    async ({ address, frames }) => {
      const ws = new WebSocket(address);
      await new Promise((r) => (ws.onopen = r));
      for (const f of frames) ws.send(JSON.stringify(f));
      (window as unknown as { __raw?: WebSocket[] }).__raw = [ws]; // kept open: the server reads on
    },
    { address: `${wsBase}/ws/sessions/${projectId}?token=${encodeURIComponent(token)}`, frames: msgs },
  );
  const nonces = msgs.map((x) => (x.payload as { nonce: string }).nonce);
  await expect
    .poll(() => nonces.every((n) => to.tap.down.some((d) => (d.payload as { nonce?: string } | undefined)?.nonce === n)))
    .toBe(true);
}

test("a listener's ruler drag, tempo entry and lane click do nothing, and what reaches the recorder waits for its take", async ({
  openParticipant,
  standin,
}) => {
  const takes = [crypto.randomUUID(), crypto.randomUUID()];
  const { A, B, member, projectId, trackId } = await openPair(openParticipant, standin, {
    before: (p, projectId, trackId) => seedTakes(p, projectId, trackId, takes),
  });
  await expect(B.p.page.getByTitle("Show takes")).toBeVisible();
  await B.p.page.getByTitle("Show takes").click();

  // --- A records; B listens ---
  await A.p.page.getByTitle("Arm").click();
  const aMark = A.p.host.pageCalls.length;
  const aEvents = A.p.host.events.length;
  await A.p.page.getByTitle("Record").click();
  await expect(B.p.page.getByText("LISTENING")).toBeVisible();
  await expect.poll(() => lastPosition(A, aEvents)).toBeGreaterThan(RATE);
  const bSent = B.tap.up.length;
  const bMark = B.p.host.pageCalls.length;

  // Every shared control of B shows itself disabled or inert.
  const bp = B.p.page;
  // The listener's transport follows the stream, so its play button may read "Pause".
  for (const title of ["Mute", "Solo", "Arm", "Metronome", /^(Play|Pause)$/, "Stop"]) await expect(bp.getByTitle(title).first()).toBeDisabled();
  await expect(bp.locator(`.tk-lane[data-take-id="${takes[0]}"]`)).toHaveAttribute("aria-disabled", "true");
  await shootBoth(B.p, "listener-while-recording");

  // B's punch drag over the first bar, its tempo entry and its click on the other take.
  const r = (await bp.getByTestId("ruler-canvas").boundingBox())!;
  await bp.keyboard.down("Shift");
  await bp.mouse.move(r.x + 2, r.y + 16);
  await bp.mouse.down({ button: "right" });
  await bp.mouse.move(r.x + r.width / 16, r.y + 16, { steps: 4 });
  await bp.mouse.up({ button: "right" });
  await bp.keyboard.up("Shift");
  await bp.getByTestId("tempo").dblclick();
  await expect(bp.getByTestId("tempo-input")).toHaveCount(0);
  await bp.locator(`.tk-lane[data-take-id="${takes[0]}"]`).click();
  await bp.keyboard.press("k");
  await expect(bp.getByTestId("tempo")).toHaveText("120 BPM");
  await expect(bp.locator(".tk-lane.active")).toHaveAttribute("data-take-id", takes[1]);
  expect(pageCalls(B.p, "load_audio_file", bMark)).toEqual([]);

  // The same changes sent to the session by another copy of B's page: A holds them.
  const setting = (s: Record<string, unknown>, n: number) => ({ type: "session_setting", payload: { setting: s, nonce: `raw-${n}` } });
  await sendRaw(B, A, projectId, member.token, [
    setting({ type: "punch", enabled: true, in_frame: 0, out_frame: RATE }, 1),
    setting({ type: "loop", enabled: true, start_frame: 0, end_frame: RATE / 2 }, 2),
    setting({ type: "set_tempo", bpm: 150, numerator: 4, denominator: 4 }, 3),
    { type: "mix_state", payload: { track_id: trackId, action: { type: "active_take", take_id: takes[0] }, nonce: "raw-4" } },
  ]);
  // B's page itself sent nothing and changed nothing of its own accord.
  const own = (m: Record<string, unknown>) => !String((m.payload as { nonce?: string } | undefined)?.nonce).startsWith("raw-");
  expect(B.tap.up.slice(bSent).filter((m) => (m.type === "session_setting" || m.type === "mix_state") && own(m))).toEqual([]);

  // A's take runs on to five seconds, untouched.
  await expect.poll(() => lastPosition(A, aEvents), { timeout: 120_000 }).toBeGreaterThan(5 * RATE);
  const during = A.p.host.pageCalls.slice(aMark).map((c) => c.cmd);
  for (const cmd of ["set_punch_region", "set_loop_region", "set_click_tempo", "load_audio_file", "transport_stop"]) {
    expect(during, cmd).not.toContain(cmd);
  }
  await A.p.page.getByTitle("Stop Recording").click();
  await expect.poll(() => pageCalls(A.p, "save_local_take", aMark).length).toBe(1);
  const saved = pageCalls(A.p, "save_local_take", aMark)[0].args as { durationFrames: number; bpm: number; takeId: string };
  expect(saved.bpm).toBe(120);
  expect(saved.durationFrames).toBeGreaterThan(4.5 * RATE);

  // Once the take is filed, the held changes apply; the new take stays the track's active one.
  await expect(A.p.page.getByTestId("tempo")).toHaveText("150 BPM");
  await expect.poll(() => pageCalls(A.p, "set_punch_region", aMark).at(-1)?.args).toEqual({ enabled: true, inFrame: 0, outFrame: RATE });
  await expect(A.p.page.getByTitle("Show takes")).toHaveText("3 takes");
  await A.p.page.getByTitle("Show takes").click();
  await expect(A.p.page.locator(`.tk-lane.active`)).toHaveAttribute("data-take-id", saved.takeId);
});

test("changes made while a socket is down meet once it is back: the server's state comes in, the own changes go out", async ({
  openParticipant,
  standin,
}) => {
  const { A, B, owner, projectId, trackId } = await openPair(openParticipant, standin);
  const shared = async () =>
    (await standin.request("GET", `/projects/${projectId}/shared-state`, { token: owner.token })).body as {
      clickOn?: boolean;
      mutedTracks?: Record<string, boolean>;
    };

  // B's socket is lost and stays away; B turns the click on meanwhile.
  B.tap.refuse = true;
  await B.tap.kill();
  await expect.poll(() => B.tap.closed).toBeGreaterThan(0);
  const aMark = A.p.host.pageCalls.length;
  const bMark = B.p.host.pageCalls.length;
  await B.p.page.getByTitle("Metronome").click();
  await expect(B.p.page.getByTitle("Metronome")).toHaveClass(/\bon\b/);
  // A mutes the track; the server's shared state takes it (B's push, had it made one, would have
  // put the track back unmuted).
  await A.p.page.getByTitle("Mute").click();
  await expect.poll(async () => (await shared()).mutedTracks?.[trackId]).toBe(true);
  expect(pageCalls(A.p, "set_click", aMark)).toEqual([]);
  // A sets the tempo and the metre, which the project's record keeps.
  for (const [field, value] of [["tempo", "150"], ["time-sig", "3/4"]]) {
    await A.p.page.getByTestId(field).dblclick();
    await A.p.page.getByTestId(`${field}-input`).fill(value);
    await A.p.page.getByTestId(`${field}-input`).press("Enter");
  }
  await expect
    .poll(async () => {
      const p = (await standin.request("GET", `/projects/${projectId}`, { token: owner.token })).body as { bpm: number; time_sig: string };
      return [p.bpm, p.time_sig];
    })
    .toEqual([150, "3/4"]);

  // B is back: A's mute, tempo and metre reach B's engine, and B's click reaches A's.
  B.tap.refuse = false;
  await expect.poll(() => pageCalls(B.p, "set_track_mute", bMark).at(-1)?.args).toEqual({ trackId, muted: true });
  await expect.poll(() => pageCalls(B.p, "set_click_tempo", bMark).at(-1)?.args).toEqual({ bpm: 150, numerator: 3, denominator: 4 });
  await expect(B.p.page.getByTestId("tempo")).toHaveText("150 BPM");
  await expect(B.p.page.getByTitle("Mute")).toHaveClass(/\bon\b/);
  await expect(B.p.page.getByTitle("Metronome")).toHaveClass(/\bon\b/);
  await expect.poll(() => pageCalls(A.p, "set_click", aMark).map((c) => c.args)).toEqual([{ enabled: true }]);
  await expect(A.p.page.getByTitle("Metronome")).toHaveClass(/\bon\b/);
  // ... and the server's copy holds both.
  await expect.poll(async () => {
    const s = await shared();
    return [s.clickOn, s.mutedTracks?.[trackId]];
  }).toEqual([true, true]);
});

test("the recorder's socket drops mid-take and comes back: the listener hears the rest of the take, and the session ends stopped", async ({
  openParticipant,
  standin,
}) => {
  const { A, B } = await openPair(openParticipant, standin);
  await A.p.page.getByTitle("Arm").click();
  const bMark = B.p.host.pageCalls.length;
  await A.p.page.getByTitle("Record").click();
  await expect(B.p.page.getByText("LISTENING")).toBeVisible();
  await expect.poll(() => pageCalls(B.p, "stream_audio_in", bMark).length).toBeGreaterThan(25);

  // A's socket is lost, and kept away until the server has seen A leave.
  const left = B.tap.messages("participant_left").length;
  A.tap.refuse = true;
  await A.tap.kill();
  await expect.poll(() => B.tap.messages("participant_left").length).toBeGreaterThan(left);
  const opened = A.tap.opened;
  const aSent = A.tap.up.length;
  const bBack = B.p.host.pageCalls.length;
  A.tap.refuse = false;
  await expect.poll(() => A.tap.opened).toBeGreaterThan(opened);
  // A's page tells the server of its running take; B hears A again, where the take has got to.
  const said = (m: Record<string, unknown>) => (m.payload as { setting?: { type?: string } }).setting?.type;
  await expect.poll(() => A.tap.up.slice(aSent).filter((m) => said(m) === "start_recording").length).toBe(1);
  await expect.poll(() => pageCalls(B.p, "stream_audio_in", bBack).length).toBeGreaterThan(25);
  await expect(B.p.page.getByText("LISTENING")).toBeVisible();
  // No restart on return. B may be steered to where the take has got to, never back to where it
  // joined it (a listener put back to the take's start stood seconds behind the recorder).
  for (const cmd of ["transport_play", "start_stream_receiver"]) expect(pageCalls(B.p, cmd, bBack), cmd).toEqual([]);
  const seekFrames = (from: number) =>
    pageCalls(B.p, "transport_set_position", from).map((c) => (c.args as { frame: number }).frame);
  const returnSeeks = seekFrames(bBack);
  const joinSeeks = seekFrames(bMark).slice(0, -returnSeeks.length || undefined);
  for (const frame of returnSeeks) expect(frame).toBeGreaterThan(Math.max(0, ...joinSeeks));

  // A stops: B leaves listening; the session stands stopped with nobody in control, and A's
  // transport stays stopped.
  const aStop = A.p.host.pageCalls.length;
  await A.p.page.getByTitle("Stop Recording").click();
  await expect.poll(() => pageCalls(A.p, "save_local_take", aStop).length).toBe(1);
  await expect(B.p.page.getByText("LISTENING")).toHaveCount(0);
  const syncs = A.tap.messages("state_sync").length;
  await expect.poll(() => A.tap.messages("state_sync").length).toBeGreaterThan(syncs);
  expect(A.tap.messages("state_sync").at(-1)!.payload).toMatchObject({ controller_id: "", is_playing: false });
  expect(pageCalls(A.p, "transport_play", aStop)).toEqual([]);
  expect((await A.p.host.call<{ playing: boolean }>("get_transport_state")).playing).toBe(false);
});

test("the recorder's page stands still while the link is fine: the listener keeps its socket, and so does the recorder", async ({
  openParticipant,
  standin,
}) => {
  const { A, B } = await openPair(openParticipant, standin);
  await A.p.page.getByTitle("Arm").click();
  const bMark = B.p.host.pageCalls.length;
  await A.p.page.getByTitle("Record").click();
  await expect(B.p.page.getByText("LISTENING")).toBeVisible();
  await expect.poll(() => pageCalls(B.p, "stream_audio_in", bMark).length).toBeGreaterThan(25);
  const sockets = () => [A.tap.opened, A.tap.closed, B.tap.opened, B.tap.closed];
  const before = sockets();
  // Three times, A's page stands still for 1.5 s (its thread busy, as on a loaded machine or a
  // laptop that dozes): it sends nothing meanwhile, and then what waited.
  for (let round = 0; round < 3; round++) {
    await A.p.page.evaluate(() => {
      const end = performance.now() + 1500;
      while (performance.now() < end);
    });
    const back = B.p.host.pageCalls.length;
    await expect.poll(() => pageCalls(B.p, "stream_audio_in", back).length).toBeGreaterThan(25);
  }
  // B gave up no socket for A's silence (the server told it that A was quiet); A kept its own.
  expect(sockets()).toEqual(before);
  expect(B.tap.messages("live_quiet").length).toBeGreaterThan(0);
  await expect(B.p.page.getByText("LISTENING")).toBeVisible();
});

test("the take a recording made active stays the track's take for both, across a close and reopen", async ({ openParticipant, standin }) => {
  const first = crypto.randomUUID();
  const { A, B, owner, projectId, trackId } = await openPair(openParticipant, standin, {
    before: (p, projectId, trackId) => seedTakes(p, projectId, trackId, [first]),
  });
  const activeOnServer = async () =>
    ((await standin.request("GET", `/projects/${projectId}/shared-state`, { token: owner.token })).body as {
      activeTakeIds?: Record<string, string>;
    }).activeTakeIds?.[trackId];
  // The server's shared state names the first take (a mute and back pushes it).
  for (let i = 0; i < 2; i++) await A.p.page.getByTitle("Mute").click();
  await expect.poll(activeOnServer).toBe(first);

  // A records a take while B listens; B gets the take.
  await A.p.page.getByTitle("Arm").click();
  const aEvents = A.p.host.events.length;
  await A.p.page.getByTitle("Record").click();
  await expect(B.p.page.getByText("LISTENING")).toBeVisible();
  await expect.poll(() => lastPosition(A, aEvents)).toBeGreaterThan(RATE);
  const aMark = A.p.host.pageCalls.length;
  await A.p.page.getByTitle("Stop Recording").click();
  await expect.poll(() => pageCalls(A.p, "save_local_take", aMark).length).toBe(1);
  const { takeId } = pageCalls(A.p, "save_local_take", aMark)[0].args as { takeId: string };
  await expect
    .poll(async () => (await B.p.host.call<{ takes: Array<{ take_id: string }> }>("load_local_takes", { projectId })).takes.map((t) => t.take_id))
    .toContain(takeId);
  await expect.poll(activeOnServer).toBe(takeId);

  // Both close the session and open it again: the new take is the one that plays, in both.
  for (const m of [A, B]) {
    await m.p.page.goto("about:blank");
    await m.p.goto(`/projects/${projectId}/session`);
    await waitForSession(m.p);
    await m.p.page.getByTitle("Show takes").click();
    await expect(m.p.page.locator(".tk-lane.active")).toHaveAttribute("data-take-id", takeId);
  }
});
