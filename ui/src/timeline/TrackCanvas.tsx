// One track's lane: grid, loop shading, the take's waveform from its peaks and the region being
// recorded. Redrawn only when one of those inputs changes; the playhead is drawn by the timeline
// as a layer over all lanes.
import { createEffect } from "solid-js";
import { unwrap } from "solid-js/store";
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

const unwrapped = (w: TrackWaveform | undefined) => (w ? unwrap(w) : null);

export default function TrackCanvas(props: TrackCanvasProps) {
  let canvas!: HTMLCanvasElement;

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
