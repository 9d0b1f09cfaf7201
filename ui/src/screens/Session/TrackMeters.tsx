// The meters of every track row, drawn in one canvas laid over the rows' meter slots (the slots
// stay in each header as the unlit background and the place to measure). Placed again whenever
// the rows change size or number; redrawn, a few rows at a time, on every meter update, in the
// meters' turn among the parts that change with every position event.
import { createEffect, onCleanup, onMount } from "solid-js";
import { trackMeterSignal } from "../../audio/audioStore";
import { paintTurns } from "../../lib/paintTurns";
import { type MeterBar, MeterPainter } from "./meterPainter";

// On the list while the canvas stands over the slots: the slots (a gradient under a cover, in a
// rounded clip) then paint nothing. The canvas hides them anyway, but the web view painted them
// again under every strip of meters the canvas changed: about a fifth of what playing cost the
// web process at 32 tracks.
const DRAWN = "tl-meters-drawn";

export default function TrackMeters(props: { trackIds: readonly string[] }) {
  let canvas!: HTMLCanvasElement;
  let painter: MeterPainter | null = null;

  // The track and side of every placed meter, found once per placement so that a meter update
  // (one per position event) only looks them up.
  const sources = new Map<string, { id: string; left: boolean }>();
  const level = (key: string) => {
    const s = sources.get(key);
    const m = s && trackMeterSignal()[s.id];
    return m ? (s.left ? m.peakL : m.peakR) : 0;
  };

  // Every slot relative to the track list, and the canvas over the column they stand in.
  const place = () => {
    const list = canvas.parentElement;
    if (!list || !painter) return;
    const origin = list.getBoundingClientRect();
    const found: Array<[string, DOMRect]> = [];
    sources.clear();
    for (const row of list.querySelectorAll<HTMLElement>("[data-testid=track-row]")) {
      const slots = row.querySelectorAll<HTMLElement>(".th-meter");
      const id = row.dataset.trackId;
      if (!id || slots.length < 2) continue;
      found.push([`${id}:L`, slots[0].getBoundingClientRect()], [`${id}:R`, slots[1].getBoundingClientRect()]);
      sources.set(`${id}:L`, { id, left: true }).set(`${id}:R`, { id, left: false });
    }
    let left = Infinity, right = -Infinity;
    for (const [, r] of found) {
      left = Math.min(left, r.left - origin.left);
      right = Math.max(right, r.right - origin.left);
    }
    if (!(right > left)) {
      canvas.style.display = "none";
      list.classList.remove(DRAWN);
      return;
    }
    const bars = new Map<string, MeterBar>();
    for (const [key, r] of found) bars.set(key, { x: r.left - origin.left - left, y: r.top - origin.top, w: r.width, h: r.height });
    const width = right - left, height = list.scrollHeight;
    Object.assign(canvas.style, { display: "block", left: `${left}px`, width: `${width}px`, height: `${height}px` });
    list.classList.add(DRAWN);
    painter.layout(bars, width, height, window.devicePixelRatio || 1);
    painter.update(level);
  };

  onMount(() => {
    painter = new MeterPainter(canvas, document.createElement("canvas"));
    const list = canvas.parentElement;
    if (!list) return;
    // A row added, removed, renamed to another height or a take lane opened changes the list's size.
    const ro = new ResizeObserver(() => place());
    ro.observe(list);
    onCleanup(() => {
      ro.disconnect();
      list.classList.remove(DRAWN);
    });
  });

  // Rows whose order changed without a change of size.
  createEffect(() => {
    void props.trackIds.join(",");
    queueMicrotask(place);
  });

  // An update that lights or darkens no device pixel takes no turn.
  const paint = () => painter?.update(level);
  createEffect(() => {
    trackMeterSignal();
    if (painter?.changes(level)) paintTurns.ask("meters", paint);
    else paintTurns.now("meters", paint);
  });

  return (
    <canvas
      ref={canvas}
      class="tl-meters"
      aria-hidden="true"
      style={{ position: "absolute", top: "0", "z-index": "2", "pointer-events": "none", display: "none" }}
    />
  );
}
