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

test("every click of a take shows in its lane at any zoom, however many bins a column covers", async ({ page }) => {
  await loadDrawHarness(page);
  const seen = await page.evaluate(() => {
    const D = (window as unknown as { __draw: D }).__draw;
    const width = 1200;
    const h = 64;
    // 6 s at 48 kHz in 4000 bins (72 frames each); 12 clicks of 2 ms (two bins) 0.45 s apart
    // over a quiet floor, as a recorded metronome gives them.
    const frames = 288_000;
    const peaks = new Float32Array(4000).fill(0.01);
    for (let c = 0; c < 12; c++) {
      const bin = Math.round(((c * 0.45 + 0.5) * 48_000) / 72);
      peaks[bin] = peaks[bin + 1] = 0.9;
    }
    const out: Record<string, number> = {};
    for (const clipWidth of [150, 301, 733, 1150]) {
      for (const stereo of [false, true]) {
        const wf = stereo
          ? { peaks, peaksL: peaks, peaksR: peaks, channels: 2, durationFrames: frames, startFrame: 0 }
          : { peaks, channels: 1, durationFrames: frames, startFrame: 0 };
        const canvas = document.createElement("canvas");
        document.body.append(canvas);
        const view = { start: 0, end: (frames / clipWidth) * width, width };
        const ctx = D.prepareCanvas(canvas, width, h);
        D.drawTrack(ctx, { height: h, color: "#5856d6", view, grid: { beat: 0, bar: 0 }, loop: null, waveform: wf, waveformZoom: 1, live: null });
        const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
        // A column is loud when its waveform reaches well above the top lane's centre line (from
        // column 12 on: the stereo clip's channel letter stands before it).
        const probeY = stereo ? 6 : 12;
        let runs = 0;
        let inRun = false;
        for (let x = 12; x < canvas.width; x++) {
          const loud = px[(probeY * canvas.width + x) * 4 + 3] > 100;
          if (loud && !inRun) runs += 1;
          inRun = loud;
        }
        out[`${clipWidth}px${stereo ? " stereo" : ""}`] = runs;
        canvas.remove();
      }
    }
    return out;
  });
  for (const [look, runs] of Object.entries(seen)) expect(runs, look).toBe(12);
});

test("a lane scrolled into the track list shows the view as it is now, not as it was", async ({ page }) => {
  await loadDrawHarness(page, "timelineEntry.ts");
  // Twenty lanes in a list two lanes tall; the view changes while the last lane is out of sight.
  await page.evaluate(() => {
    const T = (window as unknown as { __timeline: D }).__timeline;
    const list = document.createElement("div");
    list.className = "tl-rows";
    list.style.cssText = "width:800px;height:130px;overflow-y:auto";
    document.body.append(list);
    T.timeline.setContainerWidth(800);
    T.timeline.setViewRange(0, 800_000);
    const peaks = Array.from({ length: 1000 }, (_, i) => 0.3 + 0.5 * Math.abs(Math.sin(i / 9)));
    const wf = { peaks, durationFrames: 300_000, startFrame: 100_000 };
    (window as unknown as { __wf: unknown }).__wf = wf;
    T.solid.render(
      () =>
        Array.from({ length: 20 }, (_, t) => {
          const row = document.createElement("div");
          row.style.cssText = "height:64px;overflow:hidden";
          row.append(T.solid.createComponent(T.components.TrackCanvas, { trackId: `t${t}`, color: "#30d158", waveform: wf }));
          return row;
        }),
      list,
    );
  });
  // once the lanes know what is on screen, the view moves; then the last lane is scrolled in
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.evaluate(() => {
    const T = (window as unknown as { __timeline: D }).__timeline;
    T.timeline.setViewRange(200_000, 1_000_000);
    document.querySelector(".tl-rows")!.scrollTop = 20 * 64;
  });
  // what the last lane shows, beside the same lane drawn afresh for the view of now
  const differs = () =>
    page.evaluate(() => {
      const T = (window as unknown as { __timeline: D }).__timeline;
      const lane = document.querySelector('[data-track-canvas="t19"]') as HTMLCanvasElement;
      // drawn afresh once (a lane out of sight is not drawn before it comes near) and twice (the
      // second time from the waveform's kept bitmap): the lane must show one of the two
      const draws = (times: number) => {
        const input = {
          height: 64,
          color: "#30d158",
          view: { start: 200_000, end: 1_000_000, width: 800 },
          grid: { beat: T.timeline.framesPerBeat(), bar: T.timeline.framesPerBar() },
          loop: null,
          waveform: (window as unknown as { __wf: unknown }).__wf,
          waveformZoom: T.store.audioState.waveformZoom,
          live: null,
        };
        const fresh = document.createElement("canvas");
        let ctx = null;
        for (let i = 0; i < times; i++) {
          ctx = T.draw.prepareCanvas(fresh, 800, 64);
          T.draw.drawTrack(ctx, input);
        }
        return ctx.getImageData(0, 0, fresh.width, fresh.height).data;
      };
      const a = lane.getContext("2d")!.getImageData(0, 0, lane.width, lane.height).data;
      const differing = (b: Uint8ClampedArray) => {
        if (a.length !== b.length) return -1;
        let n = 0;
        for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) n++;
        return n;
      };
      return Math.min(...[draws(1), draws(2)].map(differing).map((n) => (n < 0 ? Infinity : n)));
    });
  await expect.poll(differs).toBe(0);
});
