// The ruler: bar numbers and beat ticks, the loop and punch regions, and the mouse gestures that
// move the playhead and create, resize, move and clear the regions. The playhead is a layer of its
// own so that position events never redraw the canvas.
import { createEffect, onCleanup, onMount } from "solid-js";
import {
  audioState,
  clearLoopRegion,
  clearPunchRegion,
  hasLoopRegion,
  hasPunchRegion,
  setLoopBounds,
  setPosition,
  setPunchBounds,
  sharedLocked,
} from "../audio/audioStore";
import { bridgeAvailable } from "../bridge";
import { toFrame } from "../lib/frames";
import { movePlayhead } from "./playhead";
import { drawRuler, prepareCanvas, type Region, RULER_HEIGHT, rulerHitTest, type RulerHit, type View } from "./draw";
import {
  framesPerBar,
  framesPerBeat,
  frameToPixel,
  pixelToFrame,
  setContainerWidth,
  snapToGrid,
  timelineState,
} from "./timelineState";

type Mode = RulerHit | "loop-create" | "punch-create";

export const currentView = (): View => ({
  start: timelineState.viewStartFrame,
  end: timelineState.viewEndFrame,
  width: timelineState.containerWidth,
});

export const loopRegion = (): Region | null =>
  hasLoopRegion() ? { start: audioState.loopStartFrame, end: audioState.loopEndFrame, enabled: audioState.loopEnabled } : null;
export const punchRegion = (): Region | null =>
  hasPunchRegion() ? { start: audioState.punchInFrame, end: audioState.punchOutFrame, enabled: audioState.punchEnabled } : null;

// Every frame that leaves the ruler is snapped to the beat and whole.
const snap = (f: number) => toFrame(snapToGrid(f));

export default function TimelineRuler() {
  let wrap!: HTMLDivElement;
  let canvas!: HTMLCanvasElement;
  let head!: HTMLDivElement;
  let drag: { mode: Mode; anchor: number; grab: number } | null = null;

  onMount(() => {
    const ro = new ResizeObserver((entries) => {
      for (const e of entries) setContainerWidth(Math.max(0, Math.floor(e.contentRect.width)));
    });
    ro.observe(wrap);
    onCleanup(() => ro.disconnect());
  });

  createEffect(() => {
    const v = currentView();
    const ctx = prepareCanvas(canvas, v.width, RULER_HEIGHT);
    if (!ctx) return;
    drawRuler(ctx, v, { beat: framesPerBeat(), bar: framesPerBar() }, loopRegion(), punchRegion());
  });

  createEffect(() => {
    const x = frameToPixel(audioState.positionFrames);
    movePlayhead(head, x, x >= -5 && x <= timelineState.containerWidth + 5, audioState.playing || audioState.recording);
  });

  const localX = (e: MouseEvent) => e.clientX - canvas.getBoundingClientRect().left;

  const cursorFor = (m: Mode) =>
    m.endsWith("-start") || m.endsWith("-end") ? "col-resize" : m.endsWith("-move") ? "grab" : "crosshair";

  // Outside the shell and while the shared state is locked (listening), the ruler is inert.
  const inert = () => !bridgeAvailable || sharedLocked();

  const onDown = (e: MouseEvent) => {
    if (inert()) return;
    e.preventDefault();
    const x = localX(e);
    const f = pixelToFrame(x);
    const regionButton = e.button === 2 || e.altKey;
    if (regionButton) {
      drag = { mode: e.shiftKey ? "punch-create" : "loop-create", anchor: snap(f), grab: 0 };
      return;
    }
    const mode = rulerHitTest(x, currentView(), loopRegion(), punchRegion());
    drag = { mode, anchor: 0, grab: 0 };
    if (mode === "playhead") void setPosition(snap(f)).catch(() => {});
    else if (mode === "loop-move") drag.grab = f - audioState.loopStartFrame;
    else if (mode === "punch-move") drag.grab = f - audioState.punchInFrame;
  };

  const onMove = (e: MouseEvent) => {
    if (drag && sharedLocked()) drag = null; // listening began mid-drag
    if (!drag) {
      if (e.target === canvas) {
        canvas.style.cursor = inert() ? "" : cursorFor(rulerHitTest(localX(e), currentView(), loopRegion(), punchRegion()));
      }
      return;
    }
    canvas.style.cursor = cursorFor(drag.mode);
    const v = pixelToFrame(localX(e));
    const ignore = (p: Promise<void>) => void p.catch(() => {});
    switch (drag.mode) {
      case "playhead":
        ignore(setPosition(snap(v)));
        break;
      case "loop-create":
      case "punch-create": {
        const y = snap(v);
        const lo = Math.min(drag.anchor, y);
        const hi = Math.max(drag.anchor, y);
        if (hi > lo) ignore(drag.mode === "loop-create" ? setLoopBounds(lo, hi) : setPunchBounds(lo, hi));
        break;
      }
      case "loop-start": {
        const y = snap(v);
        if (y < audioState.loopEndFrame) ignore(setLoopBounds(y, toFrame(audioState.loopEndFrame)));
        break;
      }
      case "loop-end": {
        const y = snap(v);
        if (y > audioState.loopStartFrame) ignore(setLoopBounds(toFrame(audioState.loopStartFrame), y));
        break;
      }
      case "loop-move": {
        const y = snapToGrid(v - drag.grab);
        if (y >= 0) {
          const len = audioState.loopEndFrame - audioState.loopStartFrame;
          ignore(setLoopBounds(toFrame(y), toFrame(y + len)));
        }
        break;
      }
      case "punch-start": {
        const y = snap(v);
        if (y < audioState.punchOutFrame) ignore(setPunchBounds(y, toFrame(audioState.punchOutFrame)));
        break;
      }
      case "punch-end": {
        const y = snap(v);
        if (y > audioState.punchInFrame) ignore(setPunchBounds(toFrame(audioState.punchInFrame), y));
        break;
      }
      case "punch-move": {
        const y = snapToGrid(v - drag.grab);
        if (y >= 0) {
          const len = audioState.punchOutFrame - audioState.punchInFrame;
          ignore(setPunchBounds(toFrame(y), toFrame(y + len)));
        }
        break;
      }
    }
  };

  const onUp = () => {
    if (drag) canvas.style.cursor = "";
    drag = null;
  };

  const onDouble = (e: MouseEvent) => {
    if (inert()) return;
    const x = localX(e);
    const p = punchRegion();
    if (p) {
      const s = frameToPixel(p.start);
      const en = frameToPixel(p.end);
      if (x >= s - 8 && x <= en + 8) {
        void clearPunchRegion().catch(() => {});
        return;
      }
    }
    void clearLoopRegion().catch(() => {});
  };

  onMount(() => {
    document.addEventListener("mousemove", onMove);
    document.addEventListener("mouseup", onUp);
    onCleanup(() => {
      document.removeEventListener("mousemove", onMove);
      document.removeEventListener("mouseup", onUp);
    });
  });

  return (
    <div class="tl-ruler" ref={wrap} data-testid="timeline-ruler">
      <canvas
        ref={canvas}
        class="tl-ruler-canvas"
        classList={{ locked: sharedLocked() }}
        data-testid="ruler-canvas"
        onMouseDown={onDown}
        onDblClick={onDouble}
        onContextMenu={(e) => e.preventDefault()}
      />
      <div class="tl-ruler-head" ref={head} aria-hidden="true" />
    </div>
  );
}
