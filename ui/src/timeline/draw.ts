// Drawing of the ruler and the track canvases. Pure functions of their inputs, so the components
// redraw only when an input changes and the benchmark can time them on their own. The pieces live
// by what they draw: the ruler, a lane's backdrop, a take's waveform and the take being recorded;
// their colours come from the palette. Everything is in CSS pixels.
import { type Grid, type Region, type View } from "./canvas";
import { drawBackdrop } from "./drawBackdrop";
import { drawLiveTake, type LiveRecording } from "./drawLive";
import { drawTake, type WaveformLike } from "./drawWaveform";

export { prepareCanvas, toPixel, type Grid, type Region, type View } from "./canvas";
export { drawRuler, labelStep, RULER_HEIGHT, rulerHitTest, type RulerHit } from "./drawRuler";
export { type LiveRecording } from "./drawLive";
export { type WaveformLike } from "./drawWaveform";
export { DEFAULT_TRACK_COLOR, hexToRgba } from "./palette";

export interface TrackDrawInput {
  height: number;
  color: string;
  view: View;
  grid: Grid;
  loop: Region | null; // shaded only while enabled
  waveform: WaveformLike | null;
  waveformZoom: number;
  live: LiveRecording | null;
}

// One lane: backdrop, the take, then the region being recorded over it.
export function drawTrack(ctx: CanvasRenderingContext2D, t: TrackDrawInput) {
  const ratio = ctx.getTransform().a || 1;
  drawBackdrop(ctx, t.view, t.height, t.grid, t.loop, ratio);
  drawTake(ctx, t.view, t.waveform, { height: t.height, color: t.color, waveformZoom: t.waveformZoom, ratio });
  if (t.live) drawLiveTake(ctx, t.view, t.height, t.color, t.live, t.waveformZoom);
}
