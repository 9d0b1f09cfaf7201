import { describe, expect, it } from "vitest";
import { createPaintTurns } from "./paintTurns";

// Frames run by hand; each change notes its name in the frame it was made in.
function rig() {
  let queued: Array<() => void> = [];
  const turns = createPaintTurns((run) => queued.push(run));
  const frames: string[][] = [];
  let current: string[] = [];
  const made = (name: string) => () => current.push(name);
  const frame = () => {
    const runs = queued;
    queued = [];
    current = [];
    for (const r of runs) r();
    frames.push(current);
  };
  return { turns, made, frame, frames, idle: () => queued.length === 0, now: () => current };
}

describe("paint turns", () => {
  it("makes one part's change per frame, the parts in turn, each part's newest change only", () => {
    const r = rig();
    // a position event: the playhead and the meters change; the texts too
    r.turns.ask("playhead", r.made("playhead 1"));
    r.turns.ask("meters", r.made("meters 1"));
    r.turns.ask("texts", r.made("texts 1"));
    r.frame();
    // the next event arrives before the meters and the texts had their turn
    r.turns.ask("playhead", r.made("playhead 2"));
    r.turns.ask("meters", r.made("meters 2"));
    r.frame();
    r.frame();
    r.frame();
    r.frame();
    expect(r.frames).toEqual([["playhead 1"], ["meters 2"], ["texts 1"], ["playhead 2"], []]);
    expect(r.idle()).toBe(true);
  });

  it("keeps the turn going round, so a part asking every frame does not hold the others back", () => {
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
    r.frame();
    expect(r.frames).toEqual([["meters"], []]);
  });

  it("without frames makes every change at once", () => {
    const turns = createPaintTurns(null);
    const made: string[] = [];
    turns.ask("playhead", () => made.push("playhead"));
    turns.ask("meters", () => made.push("meters"));
    expect(made).toEqual(["playhead", "meters"]);
  });
});
