// Two participants in one session, each on a real native half of its own (two bridge hosts, two
// data folders), one stand-in between them: shared mix changes with echo suppression, live audio
// from the recorder's input to the listener's output, silence while the take runs on, lost sockets
// and their catch-up, the take reaching the listener's disk, and the owner ending the recorder's
// take.
import { expect, type Participant, type SignedUpUser, test } from "./fixtures";
import { createProject, pageCalls } from "./sessionHelpers";
import { heardJoin, join, type Member, openMember, userId } from "./twoParticipants";
import { shootBoth } from "./uicoreHelpers";

const localTakeIds = async (p: Participant, projectId: string) =>
  (await p.host.call<{ takes: Array<{ take_id: string }> }>("load_local_takes", { projectId })).takes.map((t) => t.take_id);

const seqOf = (b: ArrayLike<number>) => ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;

// The first index of each command in `calls`, in the order given; -1 where absent.
const firstIndexes = (calls: Array<{ cmd: string }>, cmds: string[]) => cmds.map((c) => calls.findIndex((x) => x.cmd === c));

// Where impulses spaced `spacing` frames apart arrived on a host's output from `from` on.
async function arrivals(p: Participant, from: number) {
  return (await p.host.tapeOnsets({ threshold: 0.1, from, hold: 2400 })).frames;
}

// Whether most gaps between arrivals are the impulse spacing (within 1%): A's signal, not noise.
function spacedLike(frames: number[], spacing: number) {
  const gaps = frames.slice(1).map((f, i) => f - frames[i]);
  const good = gaps.filter((g) => Math.abs(g - spacing) <= spacing / 100).length;
  return { gaps: gaps.length, good };
}

const SPACING = 12_000; // a quarter second at 48 kHz

test("one records, the other listens live, keeps the take and ends the next one as owner", async ({
  openParticipant,
  standin,
}) => {
  // B owns the project; A is invited and records.
  const owner = await standin.signUp({ displayName: "Bea" });
  const member = await standin.signUp({ displayName: "Ari" });
  const { projectId, trackIds } = await createProject(standin, owner.token, { tracks: ["Guitar"] });
  const [trackId] = trackIds;
  await join(standin, owner, projectId, member);
  const [ownerId, memberId] = [await userId(standin, owner), await userId(standin, member)];
  const B = await openMember(openParticipant, owner, projectId, "bea", { fakeClock: true });
  const A = await openMember(openParticipant, member, projectId, "ari");
  await expect.poll(() => heardJoin(B, memberId) && heardJoin(A, ownerId)).toBe(true);

  // A mute by A reaches B's engine; A's own echo comes back to A and is dropped there.
  const [aMute, bMute] = [A.p.host.pageCalls.length, B.p.host.pageCalls.length];
  await A.p.page.getByTitle("Mute").click();
  await expect.poll(() => pageCalls(B.p, "set_track_mute", bMute).map((c) => c.args)).toEqual([{ trackId, muted: true }]);
  const echoed = (m: Member) =>
    m.tap.messages("mix_state").filter((x) => (x.payload as { user_id?: string }).user_id === memberId).length;
  await expect.poll(() => echoed(A)).toBe(1);
  await A.p.page.getByTitle("Mute").click();
  await expect.poll(() => pageCalls(B.p, "set_track_mute", bMute).length).toBe(2);
  await expect.poll(() => echoed(A)).toBe(2);

  // B turns the count-in on for everyone.
  await B.p.page.getByTitle("Enable 1-bar count-in").click();
  await expect.poll(() => pageCalls(A.p, "set_count_in", aMute).map((c) => c.args)).toEqual([{ bars: 1 }]);

  // A's input hears an impulse every quarter second from now on.
  const aNow = await A.p.host.audioFrame();
  const impulses = Array.from({ length: 480 }, (_, k) => aNow + 48_000 + k * SPACING);
  for (const ch of [0, 1]) await A.p.host.setInputSource(ch, { kind: "impulses", frames: impulses, value: 0.8 });

  // --- A records; B switches to listening in order, with the count-in first ---
  const bMark = B.p.host.pageCalls.length;
  const bFrom = await B.p.host.audioFrame();
  await A.p.page.getByTitle("Arm").click();
  await A.p.page.getByTitle("Record").click();
  await expect.poll(() => pageCalls(B.p, "start_stream_receiver", bMark).length).toBe(1);
  const listening = B.p.host.pageCalls.slice(bMark);
  const order = firstIndexes(listening, ["arm_count_in", "transport_set_position", "set_stream_only", "transport_play", "start_stream_receiver"]);
  expect(order.every((i) => i >= 0), JSON.stringify(order)).toBe(true);
  expect([...order].sort((x, y) => x - y)).toEqual(order);
  expect(listening[order[1]].args).toEqual({ frame: 0 }); // A records from the song's start
  expect(listening[order[2]].args).toEqual({ enabled: true });
  const bPlayPause = B.p.page.getByTitle(/^(Play|Pause)$/);
  await expect(bPlayPause).toBeDisabled(); // a listener's transport is inert
  // The listener's record button is inert and looks it (unlit, no pulse); its display says so.
  const bRec = B.p.page.locator(".tb-rec");
  await expect(bRec).toBeDisabled();
  await expect(bRec).not.toHaveClass(/\bon\b/);
  await expect(bRec).toHaveCSS("animation-name", "none");
  await expect(B.p.page.getByTestId("position")).toContainText("LISTENING");
  await shootBoth(B.p, "session-listening");

  // A's packets reach B's receiver with the same numbers and bytes, in order.
  await expect.poll(() => pageCalls(B.p, "stream_audio_in", bMark).length).toBeGreaterThan(50);
  const sent = new Map<number, number[]>();
  for (const e of A.p.host.events) {
    if (e.event !== "stream-audio-out") continue;
    const bytes = e.payload as number[];
    sent.set(seqOf(bytes), bytes.slice(4));
  }
  const received = pageCalls(B.p, "stream_audio_in", bMark).map((c) => c.args as { sequence: number; data: number[] });
  for (const r of received) expect(sent.get(r.sequence), `packet ${r.sequence}`).toEqual(r.data);
  const seqs = received.map((r) => r.sequence);
  expect(seqs.every((s, i) => i === 0 || s > seqs[i - 1])).toBe(true);

  // B's output really carries A's input: A's impulses, a quarter second apart (B's own count-in
  // clicks are half a second apart). How many pairs come through whole depends on how evenly the
  // relay delivers, so the wait is for enough of them, not for all.
  await expect.poll(async () => spacedLike(await arrivals(B.p, bFrom), SPACING).good).toBeGreaterThanOrEqual(6);

  // --- ten seconds of silence on B's page clock while the server still holds A's take: B
  // listens on (A's packets keep coming in real time, so the waiting line comes and goes with
  // the jumps: rejoin.spec.ts shows it over a real silence) ---
  const bSilence = B.p.host.pageCalls.length;
  const bQuiet = B.p.consoleLines.length;
  const heldOn = () => B.p.consoleLines.slice(bQuiet).some((l) => l.includes("the take is still running: listening on"));
  // The fake clock lets the page's own events run between the timers it fires on a jump: A's
  // packets keep coming, and one that lands before the watchdog's turn is heard at the new time.
  // Such a jump shows no silence; the next one does.
  for (let jump = 0; jump < 5 && !heldOn(); jump++) await B.p.page.clock.fastForward(12_000);
  await expect.poll(heldOn).toBe(true);
  expect(pageCalls(B.p, "set_stream_only", bSilence)).toEqual([]);
  await expect(bPlayPause).toBeDisabled();
  expect(pageCalls(B.p, "stop_streaming", bSilence)).toHaveLength(0);

  // --- B's socket is lost while A stops, files and uploads: B catches up after reconnecting ---
  B.tap.refuse = true;
  await B.tap.kill();
  await A.p.page.getByTitle("Stop Recording").click();
  await expect.poll(async () => (await localTakeIds(A.p, projectId)).length).toBe(1);
  const [take1] = await localTakeIds(A.p, projectId);
  const status = async (takeId: string) => {
    const r = await standin.request("GET", `/projects/${projectId}/vault`, { token: owner.token });
    return (r.body as Array<{ id: string; upload_status: string }>).find((t) => t.id === takeId)?.upload_status;
  };
  await expect.poll(() => status(take1)).toMatch(/proxy_ready|ready/);
  expect(await localTakeIds(B.p, projectId)).toEqual([]);
  const opened = B.tap.opened;
  B.tap.refuse = false;
  await expect.poll(() => B.tap.opened).toBeGreaterThan(opened);
  await expect.poll(() => localTakeIds(B.p, projectId)).toEqual([take1]);
  expect(B.p.consoleLines.some((l) => l.includes("[session] reconnected — syncing takes to catch up"))).toBe(true);
  // The stop never reached B, but the server's word that no take runs ends B's listening.
  await expect(B.p.page.getByTestId("position")).not.toContainText("LISTENING");
  await expect(bPlayPause).toBeEnabled();

  // --- A records again from the start; on "proxy_ready" B downloads it, A skips its own ---
  await A.p.page.getByTitle("Rewind").click();
  const aMark = A.p.host.events.length;
  const bMark2 = B.p.host.pageCalls.length;
  await A.p.page.getByTitle("Record").click();
  await A.p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 48_000, aMark);
  await A.p.page.getByTitle("Stop Recording").click();
  await expect.poll(async () => (await localTakeIds(A.p, projectId)).length).toBe(2);
  const take2 = (await localTakeIds(A.p, projectId)).find((t) => t !== take1)!;
  // B heard the stop: it leaves listening and stops its receiver and transport.
  await expect.poll(() => pageCalls(B.p, "stop_streaming", bMark2).length).toBe(1);
  await expect.poll(() => pageCalls(B.p, "download_single_take", bMark2).map((c) => c.args.takeId)).toEqual([take2]);
  await expect.poll(async () => (await localTakeIds(B.p, projectId)).sort()).toEqual([take1, take2].sort());
  await expect.poll(() => A.p.consoleLines.some((l) => l.includes("skipping download of our own take:") && l.includes(take2))).toBe(true);
  expect(pageCalls(A.p, "download_single_take")).toHaveLength(0);
  // ... and plays it: A's impulses come out of B's own engine now, from B's disk.
  await B.p.page.getByTitle("Rewind").click();
  const bPlay = await B.p.host.audioFrame();
  await B.p.page.getByTitle("Play").click();
  await expect.poll(async () => spacedLike(await arrivals(B.p, bPlay), SPACING).good).toBeGreaterThanOrEqual(3);
  await B.p.page.getByTitle("Stop").click();

  // --- A records a third take; B, the owner, ends it: A files it as its own stop would ---
  await expect.poll(async () => (await B.p.host.call<{ playing: boolean }>("get_transport_state")).playing).toBe(false);
  const aMark3 = A.p.host.events.length;
  await A.p.page.getByTitle("Record").click();
  await A.p.host.waitForEvent<{ position_frames: number }>("transport-position", (e) => e.position_frames > 120_000, aMark3);
  const endRecording = B.p.page.getByRole("button", { name: "End Recording" });
  await expect(endRecording).toBeVisible(); // B listens to A's take
  await endRecording.click();
  await expect.poll(async () => (await localTakeIds(A.p, projectId)).length).toBe(3);
  await expect(A.p.page.getByTitle("Record")).toBeVisible();
  const take3 = (await localTakeIds(A.p, projectId)).find((t) => t !== take1 && t !== take2)!;
  await expect.poll(() => status(take3)).toMatch(/proxy_ready|ready/);

  // A's own echoes never reached its engine: two mutes of its own, then the track's mix once its
  // first take was loaded, none from the server.
  expect(pageCalls(A.p, "set_track_mute", aMute).map((c) => c.args.muted)).toEqual([true, false, false]);
});

test("a socket without a member's token is refused", async ({ openParticipant, standin }) => {
  const owner = await standin.signUp();
  const outsider = await standin.signUp();
  const { projectId } = await createProject(standin, owner.token, { tracks: ["Bass"] });
  const p = await openParticipant({ path: "/login" });
  const base = standin.url.replace(/^http/, "ws");
  const closeOf = (token: string) =>
    p.page.evaluate(
      (url) =>
        new Promise<{ code: number; frames: number }>((resolve) => {
          let frames = 0;
          const ws = new WebSocket(url);
          ws.onmessage = () => (frames += 1);
          ws.onclose = (e) => resolve({ code: e.code, frames });
        }),
      `${base}/ws/sessions/${projectId}?token=${encodeURIComponent(token)}`,
    );
  for (const [token, code] of [
    [outsider.token, 4403],
    ["not-a-token", 4401],
  ] as const) {
    expect(await closeOf(token), String(code)).toEqual({ code, frames: 0 });
  }
});
