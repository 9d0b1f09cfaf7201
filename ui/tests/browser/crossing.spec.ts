// Two members press the transport at the same moment, each on a real native half of its own, one
// stand-in between them: whatever order the presses reach the server in, both engines end alike
// (playing or stopped, at one position) and on the server's state.
import { expect, test } from "./fixtures";
import { type Member, openPair } from "./twoParticipants";

const RATE = 48_000;
const BEAT = RATE / 2; // 120 bpm
const transport = (m: Member) => m.p.host.call<{ playing: boolean; position_frames: number }>("get_transport_state");

// The two engines agree: both playing or both stopped, at one position (a playing pair is read a
// moment apart, and the one told the other's press starts a message's trip late, which a loaded
// machine makes a few hundred ms: within the half second a member's transport is kept to).
async function agree(A: Member, B: Member): Promise<{ playing: boolean; at: number } | null> {
  const [a, b] = await Promise.all([transport(A), transport(B)]);
  const slack = a.playing ? RATE / 2 : 0;
  return a.playing === b.playing && Math.abs(a.position_frames - b.position_frames) <= slack ? { playing: a.playing, at: a.position_frames } : null;
}

// The newest state_sync a member was told after `since` messages.
const syncAfter = (m: Member, since: number) =>
  m.tap.down.slice(since).filter((x) => x.type === "state_sync").at(-1)?.payload as
    | { is_playing: boolean; position_frame: number }
    | undefined;

test("transport presses that cross end with both members on the server's transport", async ({ openParticipant, standin }) => {
  const { A, B } = await openPair(openParticipant, standin);
  // Each row: whether the transport plays before, and the key each member presses at once
  // (space plays or stops, "." and "," seek a beat on and back, Home rewinds).
  const rows: Array<[string, boolean, string, string]> = [
    ["two seeks while stopped", false, ".", ","],
    ["a stop against a seek", true, " ", "."],
    ["two seeks while playing", true, ".", ","],
    ["play against rewind", false, " ", "Home"],
    ["stop against rewind", true, " ", "Home"],
  ];
  const figures: string[] = [];
  for (const [name, playing, keyA, keyB] of rows) {
    // From four beats in, playing or not, as both see it.
    await A.p.page.getByTitle("Rewind").click();
    if ((await transport(A)).playing) await A.p.page.keyboard.press(" ");
    for (let i = 0; i < 4; i++) await A.p.page.keyboard.press(".");
    if (playing) await A.p.page.keyboard.press(" ");
    await expect.poll(async () => (await agree(A, B))?.playing, { message: `${name}: the start` }).toBe(playing);

    await Promise.all([A.p.page.keyboard.press(keyA), B.p.page.keyboard.press(keyB)]);
    const pressed = Date.now();
    await expect.poll(async () => (await agree(A, B)) !== null, { message: `${name}: both alike` }).toBe(true);
    const ms = Date.now() - pressed;
    // The server's next state_sync says what both engines show, and they stay so.
    const mark = A.tap.down.length;
    await expect.poll(() => syncAfter(A, mark) !== undefined).toBe(true);
    const sync = syncAfter(A, mark)!;
    const now = await agree(A, B);
    expect(now, `${name}: still alike`).not.toBeNull();
    expect(now!.playing, name).toBe(sync.is_playing);
    if (!now!.playing) expect(now!.at, name).toBe(sync.position_frame);
    figures.push(`${name}: ${ms} ms`);
  }
  console.log(`[crossing] both alike after the presses: ${figures.join(", ")} (a beat is ${BEAT} frames)`);
});
