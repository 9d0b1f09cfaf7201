import { beforeEach, describe, expect, it } from "vitest";
import { audioState, updateClickTempo } from "../audio/audioStore";
import { timelineLinks } from "../audio/links";
import {
  followPlayhead,
  frameToPixel,
  initTimeline,
  scrollByPixels,
  setContainerWidth,
  setViewRange,
  sliderToSpan,
  snappedFrame,
  snapToGrid,
  spanToSlider,
  timelineState,
  zoom,
  zoomToFit,
} from "./timelineState";
import { labelStep } from "./draw";

const view = () => [timelineState.viewStartFrame, timelineState.viewEndFrame];

describe("timeline view model", () => {
  beforeEach(async () => {
    setContainerWidth(1000);
    await updateClickTempo(120, 4, 4);
  });

  it("opens on sixteen bars and is what the store saves", () => {
    initTimeline(120, 4, 44100);
    expect(view()).toEqual([0, 1_411_200]);
    expect(timelineLinks.getViewRange()).toEqual({ start: 0, end: 1_411_200 });
    timelineLinks.setViewRange(-20.4, 500.6);
    expect(view()).toEqual([0, 501]);
  });

  it("zoom keeps the anchor, stops at 1000 frames and never starts below 0", () => {
    setViewRange(100_000, 200_000);
    zoom(0.5, 500);
    expect(view()).toEqual([125_000, 175_000]);
    for (let i = 0; i < 40; i++) zoom(0.5, 0);
    expect(view()[1] - view()[0]).toBe(1000);
    setViewRange(1000, 11_000);
    zoom(10, 900);
    expect(view()[0]).toBe(0);
  });

  it("zoom without an anchor pins a playhead outside the view to the nearer edge", () => {
    setViewRange(100_000, 200_000);
    // audioState.positionFrames is 0 here: left of the view, so the new view starts at it.
    expect(audioState.positionFrames).toBe(0);
    zoom(2);
    expect(view()).toEqual([0, 200_000]);
  });

  it("zoom on a container not laid out yet (0 px wide) keeps the view finite", () => {
    // [anchor, expected view]: no anchor pins the playhead (frame 0) to the start; anchor x 0 is
    // the view's first frame.
    const cases: Array<[number | undefined, number[]]> = [
      [undefined, [0, 200_000]],
      [0, [100_000, 300_000]],
    ];
    for (const [anchor, expected] of cases) {
      setContainerWidth(0);
      setViewRange(100_000, 200_000);
      zoom(2, anchor);
      expect(view()).toEqual(expected);
    }
  });

  it("slider: log scale between 1.15M and 12.5M frames, clamped", () => {
    expect([spanToSlider(500_000), spanToSlider(1_150_000), spanToSlider(12_500_000), spanToSlider(40_000_000)]).toEqual([0, 0, 100, 100]);
    expect(Math.round(sliderToSpan(0))).toBe(1_150_000);
    expect(Math.round(sliderToSpan(100))).toBe(12_500_000);
    expect(spanToSlider(sliderToSpan(37))).toBe(37);
  });

  it("following jumps at 80 % to 20 %, from 0 near the start", () => {
    setViewRange(0, 100_000);
    followPlayhead(79_000);
    expect(view()).toEqual([0, 100_000]);
    followPlayhead(81_000);
    expect(view()).toEqual([61_000, 161_000]);
    expect(frameToPixel(81_000)).toBeCloseTo(200);
    setViewRange(50_000, 150_000);
    followPlayhead(10_000);
    expect(view()).toEqual([0, 100_000]);
  });

  it("scrolling keeps the span and stops at 0; zoom to fit adds a tenth", () => {
    setViewRange(10_000, 20_000);
    scrollByPixels(-5000);
    expect(view()).toEqual([0, 10_000]);
    zoomToFit(1000.4);
    expect(view()).toEqual([0, 1100]);
    zoomToFit(0);
    expect(view()).toEqual([0, 1100]);
  });

  it("snaps to the beat; a snapped frame at 130 bpm is whole", async () => {
    await updateClickTempo(130, 4, 4);
    const beat = (44100 * 60) / 130;
    expect(snapToGrid(beat * 3.4)).toBeCloseTo(beat * 3);
    expect(Number.isInteger(snapToGrid(beat * 3.4))).toBe(false);
    expect(snappedFrame(beat * 3.4)).toBe(Math.round(beat * 3));
    expect(snapToGrid(beat * 5.6, true)).toBeCloseTo(beat * 4);
  });

  it("bar labels thin out below 30 px per bar", () => {
    expect([40, 30, 20, 7, 3, 0.05, 0.01].map(labelStep)).toEqual([1, 1, 2, 5, 10, 1000, 3000]);
  });
});
