// One track's lane: grid, loop shading, the take's waveform from its peaks and the region being
// recorded. Redrawn only when one of those inputs changes, and only while the lane is on screen
// (or close to it) in the track list: a lane scrolled out of sight keeps its last picture and is
// drawn again when it comes back. The playhead is drawn by the timeline as a layer over all lanes.
import { createEffect, createSignal, onCleanup, onMount } from "solid-js";
import { $RAW } from "solid-js/store";
import { audioState, type TrackWaveform } from "../audio/audioStore";
import { DEFAULT_TRACK_COLOR, drawTrack, type LiveRecording, prepareCanvas } from "./draw";
import { framesPerBar, framesPerBeat } from "./timelineState";
import { currentView, loopRegion } from "./TimelineRuler";

export interface TrackCanvasProps {
  trackId: string;
  height?: number;
  waveform?: TrackWaveform;
  color?: string;
  // a take lane: the take only, never the region being recorded
  lane?: boolean;
}

// The store's own object behind its proxy (its peak lists are plain arrays); a waveform handed in
// from outside the store is used as it is. Cheaper than unwrap, which walks every bin of a plain
// object.
const unwrapped = (w: TrackWaveform | undefined): TrackWaveform | null =>
  w ? ((w as unknown as Record<symbol, TrackWaveform | undefined>)[$RAW] ?? w) : null;

// Lanes this far above or below the visible part of the track list are drawn too, so a scroll of
// a wheel step or two shows lanes already drawn.
const NEAR_SCREEN = "96px 0px";

export default function TrackCanvas(props: TrackCanvasProps) {
  let canvas!: HTMLCanvasElement;
  // Off screen until the observer's first report (which comes for every lane at the next frame),
  // so a session's lanes far below the fold are never drawn while it opens. Without an observer
  // every lane is drawn.
  const [onScreen, setOnScreen] = createSignal(typeof IntersectionObserver === "undefined");

  onMount(() => {
    if (typeof IntersectionObserver === "undefined") return;
    const root = canvas.closest(".tl-rows");
    const io = new IntersectionObserver((entries) => setOnScreen(entries[entries.length - 1].isIntersecting), {
      root,
      rootMargin: NEAR_SCREEN,
    });
    io.observe(canvas);
    onCleanup(() => io.disconnect());
  });

  const live = (): LiveRecording | null => {
    if (props.lane || audioState.currentRecTrackId !== props.trackId) return null;
    return {
      startFrame: audioState.recordingStartFrame,
      positionFrames: audioState.positionFrames,
      punchEnabled: audioState.punchEnabled,
      punchOutFrame: audioState.punchOutFrame,
      local: audioState.isRecordingLocally,
      peaks: audioState.liveRecPeaks,
    };
  };

  createEffect(() => {
    const h = props.height ?? 64;
    const v = currentView();
    if (!onScreen()) {
      // sized as if drawn, so the list's layout does not depend on what is on screen
      canvas.style.width = `${v.width}px`;
      canvas.style.height = `${h}px`;
      return;
    }
    const ctx = prepareCanvas(canvas, v.width, h);
    if (!ctx) return;
    drawTrack(ctx, {
      height: h,
      color: props.color ?? DEFAULT_TRACK_COLOR,
      view: v,
      grid: { beat: framesPerBeat(), bar: framesPerBar() },
      loop: loopRegion(),
      // The peaks are read raw: through the store every bin read would be tracked.
      waveform: unwrapped(props.waveform ?? audioState.trackWaveforms[props.trackId]),
      waveformZoom: audioState.waveformZoom,
      live: live(),
    });
  });

  return <canvas ref={canvas} class="tl-track-canvas" data-track-canvas={props.trackId} />;
}
