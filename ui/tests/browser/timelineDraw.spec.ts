// The track canvas's pixels in a real browser: a take's waveform covers every column of its clip
// on screen, however wide the canvas and the clip, drawn straight or copied from its kept bitmap.
import { expect, test } from "@playwright/test";

import { loadDrawHarness } from "./harness/drawHarness";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type D = any;

test("a long take keeps its waveform across a wide canvas once the view has moved", async ({ page }) => {
  await loadDrawHarness(page);
  const gaps = await page.evaluate(() => {
    const D = (window as unknown as { __draw: D }).__draw;
    const width = 1700;
    const h = 64;
    const fpp = 100; // frames per CSS pixel: the clip of 323,000 frames is 3230 px wide
    const peaks = Float32Array.from({ length: 4000 }, (_, i) => 0.4 + 0.3 * Math.sin(i / 7));
    const takes = {
      mono: { peaks, channels: 1, durationFrames: 323_000, startFrame: 0 },
      stereo: { peaks, peaksL: peaks, peaksR: peaks, channels: 2, durationFrames: 323_000, startFrame: 0 },
    };
    const out: Record<string, number[]> = {};
    for (const [name, wf] of Object.entries(takes)) {
      const canvas = document.createElement("canvas");
      document.body.append(canvas);
      const missing: number[] = [];
      // The playhead followed: the same clip is drawn at three view starts, the later ones from
      // the kept bitmap, the last showing the clip's back half.
      for (const start of [0, 60_000, 150_000]) {
        const view = { start, end: start + width * fpp, width };
        const ctx = D.prepareCanvas(canvas, width, h);
        D.drawTrack(ctx, { height: h, color: "#5856d6", view, grid: { beat: 0, bar: 0 }, loop: null, waveform: wf, waveformZoom: 0.75, live: null });
        const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
        const clipEnd = Math.min(width, (wf.durationFrames - start) / fpp);
        // Every column of the clip holds waveform (its fill is far more opaque than the clip box).
        for (let x = 2; x < clipEnd - 2; x++) {
          let top = 0;
          for (let y = 4; y < h - 4; y++) top = Math.max(top, px[(y * canvas.width + x) * 4 + 3]);
          if (top < 100) {
            missing.push(start, x);
            break;
          }
        }
      }
      out[name] = missing;
      canvas.remove();
    }
    return out;
  });
  // [view start, first column without waveform] per drawing, none expected
  expect(gaps).toEqual({ mono: [], stereo: [] });
});
