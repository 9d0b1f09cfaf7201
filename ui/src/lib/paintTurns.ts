// The parts of the session screen that change on every position event (the playhead, the track
// meters, the position texts) take turns at the display's frames: in any one frame at most one of
// them changes. The shell's web view paints without accelerated compositing, and each of its
// frames is painted into one bitmap spanning everything that changed in it: the playhead and the
// meters changing together made that bitmap span most of the track list (the meters sit at the
// left of every row, the playhead anywhere to their right), where each alone is a narrow strip.
//
// A part asks for its change with the function that makes it; a newer ask of the same part
// replaces one still waiting, so a part shows its newest state and never falls behind. Each frame
// runs one waiting part, the parts in turn, so none waits more than one frame per other part.

export type FrameRequest = (run: () => void) => void;

export interface PaintTurns {
  /** Makes `change` at the next frame that is `part`'s turn. */
  ask(part: string, change: () => void): void;
  /** Makes `change` at once, dropping a change of `part` still waiting. */
  now(part: string, change: () => void): void;
}

export function createPaintTurns(nextFrame: FrameRequest | null): PaintTurns {
  const order: string[] = [];
  const waiting = new Map<string, () => void>();
  let turn = 0;
  let requested = false;

  const frame = () => {
    requested = false;
    for (let i = 0; i < order.length; i++) {
      const at = (turn + i) % order.length;
      const change = waiting.get(order[at]);
      if (!change) continue;
      waiting.delete(order[at]);
      turn = (at + 1) % order.length;
      change();
      break;
    }
    if (waiting.size > 0) request();
  };
  const request = () => {
    if (requested || !nextFrame) return;
    requested = true;
    nextFrame(frame);
  };

  return {
    ask(part, change) {
      // Without frames (no display) a change is made at once.
      if (!nextFrame) {
        change();
        return;
      }
      if (!order.includes(part)) order.push(part);
      waiting.set(part, change);
      request();
    },
    now(part, change) {
      waiting.delete(part);
      change();
    },
  };
}

// The session screen's one set of turns, on the page's animation frames.
export const paintTurns = createPaintTurns(
  typeof requestAnimationFrame === "undefined" ? null : (run) => requestAnimationFrame(() => run()),
);
