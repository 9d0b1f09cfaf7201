// The parts of the session screen that change on every position event (the playhead, the track
// meters, the position texts) take turns at the display's frames: in any one frame at most one of
// them changes. The shell's web view paints without accelerated compositing, and each of its
// frames is painted into one bitmap spanning everything that changed in it: the playhead and the
// meters changing together made that bitmap span most of the track list (the meters sit at the
// left of every row, the playhead anywhere to their right), where each alone is a narrow strip.
//
// A part asks for its change with the function that makes it; a newer ask of the same part
// replaces one still waiting, so a part shows its newest state and never falls behind. The parts
// take their turns in order, so none waits more than one turn per other part.
//
// A turn is taken at the first frame after an ask, and only then: the asks come with the position
// events, so the page makes at most one painted frame per event, not one per display frame. Each
// painted frame costs the web view and the app a fixed price (a fresh shared bitmap made, mapped,
// copied and unmapped), which with 30 events a second and a 60 Hz display was most of what playing
// cost. A change left waiting when no ask follows (the events stopped) is made after a short pause.

export type FrameRequest = (run: () => void) => void;
// Runs `run` once after `ms`; answers a function that cancels it.
export type Later = (run: () => void, ms: number) => () => void;

export interface PaintTurns {
  /** Makes `change` at the next turn that is `part`'s. */
  ask(part: string, change: () => void): void;
  /** Makes `change` at once, dropping a change of `part` still waiting. */
  now(part: string, change: () => void): void;
}

// How long a change left waiting waits for the next ask before it is made anyway: about two
// position events.
export const LEFTOVER_MS = 70;

export function createPaintTurns(nextFrame: FrameRequest | null, later?: Later): PaintTurns {
  const order: string[] = [];
  const waiting = new Map<string, () => void>();
  let turn = 0;
  let requested = false;
  let cancelLeftover: (() => void) | null = null;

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
    if (waiting.size > 0 && later && !cancelLeftover) {
      cancelLeftover = later(() => {
        cancelLeftover = null;
        if (waiting.size > 0) request();
      }, LEFTOVER_MS);
    }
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
      if (cancelLeftover) {
        cancelLeftover();
        cancelLeftover = null;
      }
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
  (run, ms) => {
    const t = setTimeout(run, ms);
    return () => clearTimeout(t);
  },
);
