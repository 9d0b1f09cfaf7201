import { describe, expect, it } from "vitest";
import { createPaintTurns, LEFTOVER_MS } from "./paintTurns";

// Frames and pauses run by hand; each change notes its name in the frame it was made in.
function rig() {
  let queued: Array<() => void> = [];
  let pauses: Array<{ run: () => void; ms: number; live: boolean }> = [];
  const turns = createPaintTurns(
    (run) => queued.push(run),
    (run, ms) => {
      const p = { run, ms, live: true };
      pauses.push(p);
      return () => {
        p.live = false;
      };
    },
  );
  const frames: string[][] = [];
  let current: string[] = [];
  const made = (name: string) => () => current.push(name);
  // The display's next frame: the page draws only when a turn was asked for.
  const frame = () => {
    const runs = queued;
    queued = [];
    current = [];
    for (const r of runs) r();
    frames.push(current);
  };
  // The pauses that ran out, then the frame they asked for.
  const pause = () => {
    const due = pauses.filter((p) => p.live);
    pauses = [];
    for (const p of due) {
      expect(p.ms).toBe(LEFTOVER_MS);
      p.run();
    }
    frame();
  };
  const pausesLive = () => pauses.filter((p) => p.live).length;
  return { turns, made, frame, pause, frames, idle: () => queued.length === 0, pausesLive };
}

describe("paint turns", () => {
  it("takes one turn per round of asks, the parts in turn, each part's newest change only", () => {
    const r = rig();
    // a position event: the playhead, the meters and the texts change
    r.turns.ask("playhead", r.made("playhead 1"));
    r.turns.ask("meters", r.made("meters 1"));
    r.turns.ask("texts", r.made("texts 1"));
    r.frame();
    // display frames without a new event draw nothing and ask for no further frame
    r.frame();
    expect(r.idle()).toBe(true);
    // the next event comes before the meters and the texts had their turn
    r.turns.ask("playhead", r.made("playhead 2"));
    r.turns.ask("meters", r.made("meters 2"));
    r.frame();
    r.turns.ask("playhead", r.made("playhead 3"));
    r.frame();
    r.turns.ask("meters", r.made("meters 4"));
    r.frame();
    expect(r.frames).toEqual([["playhead 1"], [], ["meters 2"], ["texts 1"], ["playhead 3"]]);
  });

  it("makes what is left waiting after a pause when the events stop, and a new ask cancels that pause", () => {
    const r = rig();
    r.turns.ask("playhead", r.made("playhead"));
    r.turns.ask("meters", r.made("meters"));
    r.turns.ask("texts", r.made("texts"));
    r.frame();
    expect(r.pausesLive()).toBe(1);
    // an ask before the pause ran out: its frame takes the turn, the pause is dropped
    r.turns.ask("meters", r.made("meters 2"));
    expect(r.pausesLive()).toBe(0);
    r.frame();
    // then no more asks: the texts come after one pause, and nothing is left to wait for
    r.pause();
    expect(r.pausesLive()).toBe(0);
    r.frame();
    expect(r.frames).toEqual([["playhead"], ["meters 2"], ["texts"], []]);
    expect(r.idle()).toBe(true);
  });

  it("keeps the turn going round, so a part asking every time does not hold the others back", () => {
    const r = rig();
    const seen: string[] = [];
    for (let i = 0; i < 6; i++) {
      r.turns.ask("meters", r.made("meters"));
      if (i % 3 === 0) r.turns.ask("texts", r.made("texts"));
      r.frame();
      seen.push(r.frames[i].join());
    }
    expect(seen).toEqual(["meters", "texts", "meters", "texts", "meters", "meters"]);
  });

  it("makes a change at once when asked now, dropping the same part's waiting change", () => {
    const r = rig();
    r.turns.ask("playhead", r.made("playing"));
    r.turns.ask("meters", r.made("meters"));
    const atOnce: string[] = [];
    r.turns.now("playhead", () => atOnce.push("stopped"));
    expect(atOnce).toEqual(["stopped"]);
    r.frame();
    r.pause();
    expect(r.frames).toEqual([["meters"], []]);
    expect(r.idle()).toBe(true);
  });

  it("without frames makes every change at once", () => {
    const turns = createPaintTurns(null);
    const made: string[] = [];
    turns.ask("playhead", () => made.push("playhead"));
    turns.ask("meters", () => made.push("meters"));
    expect(made).toEqual(["playhead", "meters"]);
  });
});
