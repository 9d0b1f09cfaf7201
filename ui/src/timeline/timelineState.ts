// The timeline's view model: which stretch of frames is visible, how frames map to pixels, zoom,
// scroll, snapping and following the playhead. One record for the whole run of the page, so a
// session screen opened again keeps the view it had.
import { createStore } from "solid-js/store";
import { audioState, saveSessionState } from "../audio/audioStore";
import { setTimelineLinks } from "../audio/links";
import { toFrame } from "../lib/frames";

export interface TimelineState {
  viewStartFrame: number;
  viewEndFrame: number;
  containerWidth: number;
  followPlayhead: boolean;
  snapEnabled: boolean;
}

const [timelineState, setTimeline] = createStore<TimelineState>({
  viewStartFrame: 0,
  viewEndFrame: 0,
  containerWidth: 800,
  followPlayhead: true,
  snapEnabled: true,
});
export { timelineState };

const span = () => timelineState.viewEndFrame - timelineState.viewStartFrame;

export const framesPerPixel = () => span() / Math.max(1, timelineState.containerWidth);
export const pixelsPerFrame = () => timelineState.containerWidth / Math.max(1, span());
export const frameToPixel = (frame: number) => (frame - timelineState.viewStartFrame) * pixelsPerFrame();
export const pixelToFrame = (x: number) => timelineState.viewStartFrame + x * framesPerPixel();

// The musical grid of the store's tempo; a negative tempo makes a beat one second long.
export function gridFramesPerBeat(sampleRate: number, bpm: number): number {
  const s = sampleRate || 44100;
  const b = bpm || 120;
  return b < 0 ? s : (s * 60) / b;
}
export const framesPerBeat = () => gridFramesPerBeat(audioState.sampleRate, audioState.bpm);
export const framesPerBar = () => framesPerBeat() * (audioState.timeSigNumerator || 4);

export function initTimeline(bpm: number, beatsPerBar: number, sampleRate: number): void {
  setTimeline({ viewStartFrame: 0, viewEndFrame: ((sampleRate * 60) / bpm) * beatsPerBar * 16 });
}

export function setContainerWidth(width: number): void {
  setTimeline("containerWidth", width);
}

export function setViewRange(start: number, end: number): void {
  setTimeline({ viewStartFrame: Math.max(0, Math.round(start)), viewEndFrame: Math.round(end) });
}

export function scrollByPixels(dx: number): void {
  const s = span();
  const start = Math.max(0, timelineState.viewStartFrame + dx * framesPerPixel());
  setTimeline({ viewStartFrame: Math.round(start), viewEndFrame: Math.round(start + s) });
}

export function zoom(factor: number, anchorX?: number): void {
  const w = timelineState.containerWidth;
  let anchorFrame: number;
  let fraction: number;
  // A container not laid out yet (0 px wide) has no fraction: the anchor becomes the new start.
  if (anchorX !== undefined) {
    anchorFrame = pixelToFrame(anchorX);
    fraction = w > 0 ? anchorX / w : 0;
  } else {
    anchorFrame = audioState.positionFrames;
    fraction = w > 0 ? Math.min(1, Math.max(0, frameToPixel(audioState.positionFrames) / w)) : 0;
  }
  const newSpan = Math.max(1000, span() * factor);
  const start = Math.max(0, anchorFrame - fraction * newSpan);
  setTimeline({ viewStartFrame: Math.round(start), viewEndFrame: Math.round(start + newSpan) });
  saveSessionState();
}

export function zoomToFit(totalFrames: number): void {
  if (!(totalFrames > 0)) return;
  setTimeline({ viewStartFrame: 0, viewEndFrame: Math.round(totalFrames * 1.1) });
}

export function followPlayhead(frame: number): void {
  if (!timelineState.followPlayhead) return;
  const x = frameToPixel(frame);
  const w = timelineState.containerWidth;
  if (x > 0.8 * w || x < 0) {
    const s = span();
    const r = frame - 0.2 * s;
    setTimeline({ viewStartFrame: Math.max(0, Math.round(r)), viewEndFrame: Math.round(Math.max(0, r) + s) });
  }
}

export function snapToGrid(frame: number, toBar = false): number {
  if (!timelineState.snapEnabled) return frame;
  const unit = toBar ? framesPerBar() : framesPerBeat();
  return Math.round(frame / unit) * unit;
}

// A snapped position as the store takes it: a beat at 130 bpm is no whole number of frames.
export const snappedFrame = (frame: number) => toFrame(snapToGrid(frame));

export const toggleFollowPlayhead = () => setTimeline("followPlayhead", (v) => !v);
export const toggleSnap = () => setTimeline("snapEnabled", (v) => !v);

// The zoom slider of the transport bar: 0 (narrowest) .. 100 (widest), logarithmic in the span.
export const ZOOM_LO = 1_150_000;
export const ZOOM_HI = 12_500_000;
export function spanToSlider(s: number): number {
  const c = Math.min(ZOOM_HI, Math.max(ZOOM_LO, s));
  return Math.round((100 * (Math.log(c) - Math.log(ZOOM_LO))) / (Math.log(ZOOM_HI) - Math.log(ZOOM_LO)));
}
export function sliderToSpan(v: number): number {
  return Math.exp(Math.log(ZOOM_LO) + (v / 100) * (Math.log(ZOOM_HI) - Math.log(ZOOM_LO)));
}
export const sliderValue = () => spanToSlider(span());
export function zoomFromSlider(v: number): void {
  const s = span();
  if (s <= 0) return;
  zoom(sliderToSpan(v) / s);
}

// The store saves the view with the session and moves it back to the start on a rewind.
setTimelineLinks({
  getViewRange: () => ({ start: timelineState.viewStartFrame, end: timelineState.viewEndFrame }),
  setViewRange,
});
