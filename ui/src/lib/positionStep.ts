// Where a step of the playhead (the "," and "." keys) starts from. The page's own position lags a
// move: the engine answers it a moment later, and while playing, position events the engine sent
// before it took the move still carry the old place for a few frames of the display. A step taken
// from that position loses the previous step. So every move of the playhead the page sends (a
// step, a seek, a rewind, a move another participant made) is noted here in the order it is sent,
// and a step starts from the last one's frame while any is unanswered and for a short settling
// time after the answers (plus the frames played since then); after that the page's position holds.

export interface PositionMoves {
  /** A move to `frame` is being sent to the engine (the engine takes moves in this order). */
  asked(frame: number): void;
  /** The engine answered one asked move (`ok` false: it refused it). */
  answered(ok: boolean): void;
  /** The frame a step starts from, given the page's position and the frames played per ms (0 when stopped). */
  base(current: number, framesPerMs: number): number;
}

// Position events come several times per display frame's worth of time; a quarter second is far
// longer than any of them takes to reflect a move the engine has answered.
export const SETTLE_MS = 250;

export function createPositionMoves(now: () => number, settleMs = SETTLE_MS): PositionMoves {
  let target: number | null = null;
  let unanswered = 0;
  let since = 0;
  return {
    asked(frame) {
      target = frame;
      unanswered++;
    },
    answered(ok) {
      unanswered = Math.max(0, unanswered - 1);
      since = now();
      // a refused move left the engine where the page's position says
      if (!ok && unanswered === 0) target = null;
    },
    base(current, framesPerMs) {
      if (target === null) return current;
      if (unanswered > 0) return target;
      const elapsed = now() - since;
      if (elapsed < settleMs) return target + Math.max(0, elapsed) * framesPerMs;
      target = null;
      return current;
    },
  };
}
