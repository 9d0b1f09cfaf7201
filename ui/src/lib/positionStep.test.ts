import { describe, expect, it } from "vitest";
import { createPositionMoves, SETTLE_MS } from "./positionStep";

const BEAT = 22050;

// A fake clock and the store's use of the moves: a press reads the base, then asks for base + step.
function rig() {
  let t = 1000;
  const moves = createPositionMoves(() => t);
  return {
    moves,
    advance: (ms: number) => (t += ms),
    press(current: number, step: number, framesPerMs = 0) {
      const target = Math.max(0, moves.base(current, framesPerMs) + step);
      moves.asked(target);
      return target;
    },
  };
}

describe("position steps", () => {
  it("presses before the engine answered add up, forward and back", () => {
    const r = rig();
    // the page still says 0 for every press: none of the moves was answered yet
    expect([r.press(0, BEAT), r.press(0, BEAT), r.press(0, BEAT), r.press(0, -BEAT)]).toEqual([BEAT, 2 * BEAT, 3 * BEAT, 2 * BEAT]);
    for (let i = 0; i < 4; i++) r.moves.answered(true);
    expect(r.press(0, BEAT)).toBe(3 * BEAT);
  });

  it("while playing, a stale position event right after the answer does not undo the step", () => {
    const r = rig();
    const rate = 48; // frames per ms
    expect(r.press(10_000, BEAT, rate)).toBe(10_000 + BEAT);
    r.moves.answered(true);
    r.advance(20);
    // the event still says the old place (10_000 + a little); the step starts from the move plus what played since
    expect(r.press(10_500, BEAT, rate)).toBe(10_000 + 2 * BEAT + 20 * rate);
  });

  it("once the events had time to catch up, the page's position is the base again", () => {
    const r = rig();
    r.press(0, BEAT);
    r.moves.answered(true);
    r.advance(SETTLE_MS);
    // e.g. the loop wrapped or the playhead played on: the page's own position holds
    expect(r.press(5000, BEAT, 48)).toBe(5000 + BEAT);
  });

  it("moves count in the order they were sent, whatever order their answers take to change the page", () => {
    const r = rig();
    // a rewind is on its way when a step is pressed; the rewind's answer comes in between
    r.moves.asked(0);
    expect(r.press(6 * BEAT, BEAT)).toBe(BEAT);
    r.moves.answered(true);
    r.moves.answered(true);
    expect(r.press(BEAT, BEAT)).toBe(2 * BEAT);
  });

  it("a refused move leaves the page's position as the base; never before the start", () => {
    const r = rig();
    r.press(0, BEAT);
    r.moves.answered(false);
    expect(r.press(0, BEAT)).toBe(BEAT);
    r.moves.answered(true);
    expect(r.press(BEAT, -3 * BEAT)).toBe(0);
  });
});
