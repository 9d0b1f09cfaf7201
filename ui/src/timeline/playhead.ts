// Places a playhead element (moved by a transform, never redrawn) at x CSS pixels. It sits on whole
// device pixels, and its style is written only when what it shows changes: while the transport
// plays, a position event that moves the playhead by less than a device pixel leaves the page as
// it was, so the web view has no new frame to make for it.
import { paintTurns } from "../lib/paintTurns";

const shown = new WeakMap<HTMLElement, number | null>();

// Where a playhead at x shows: on the nearest whole device pixel, or nowhere.
function shownAt(x: number, visible: boolean): number | null {
  const ratio = (typeof window !== "undefined" && window.devicePixelRatio) || 1;
  return visible ? Math.round(x * ratio) / ratio : null;
}

export function placePlayhead(el: HTMLElement, x: number, visible: boolean): void {
  const at = shownAt(x, visible);
  const before = shown.get(el);
  if (before === at) return;
  shown.set(el, at);
  if (at === null) {
    el.style.display = "none";
    return;
  }
  if (before === null || before === undefined) el.style.display = "block";
  el.style.transform = `translateX(${at}px)`;
}

// Every playhead of the screen (the ruler's and the lanes') moves in the same frame: they stand in
// one column, so together they are still one narrow strip to paint. While the transport runs they
// move in the playhead's turn among the parts that change with every position event; otherwise
// at once. A move that shows nowhere else than now takes no turn.
const waiting = new Map<HTMLElement, { x: number; visible: boolean }>();
const placeWaiting = () => {
  for (const [el, p] of waiting) placePlayhead(el, p.x, p.visible);
  waiting.clear();
};

export function movePlayhead(el: HTMLElement, x: number, visible: boolean, running: boolean): void {
  waiting.set(el, { x, visible });
  let moves = false;
  for (const [e, p] of waiting) if (shown.get(e) !== shownAt(p.x, p.visible)) moves = true;
  if (running && moves) paintTurns.ask("playhead", placeWaiting);
  else paintTurns.now("playhead", placeWaiting);
}
