// Places a playhead element (moved by a transform, never redrawn) at x CSS pixels. It sits on whole
// device pixels, and its style is written only when what it shows changes: while the transport
// plays, a position event that moves the playhead by less than a device pixel leaves the page as
// it was, so the web view has no new frame to make for it.
const shown = new WeakMap<HTMLElement, number | null>();

export function placePlayhead(el: HTMLElement, x: number, visible: boolean): void {
  const ratio = (typeof window !== "undefined" && window.devicePixelRatio) || 1;
  const at = visible ? Math.round(x * ratio) / ratio : null;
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
