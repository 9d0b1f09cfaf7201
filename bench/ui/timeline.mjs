// Benchmark: the session timeline.
//   1. a full redraw of the timeline (ruler + 32 track canvases, each track holding 5 stereo
//      takes, active take drawn; and again with every track's take lanes open) at 1200 px;
//   1b. the same redraw as the session screen makes it on a scroll or zoom step: the real ruler
//      and track canvases in a track list as tall as the screen's at 1200x800, where only the
//      lanes on screen are drawn, beside the same list tall enough for every lane to be on
//      screen, and the floor of copying one bitmap into each canvas on screen;
//   2. one "transport-position" event with the real ruler and track canvases mounted and the
//      waveforms unchanged (the playhead layers move, no canvas is redrawn);
//   3. opening the session route to the first drawn timeline with 32 tracks on the real native
//      half (a Playwright run of ui/tests/bench/sessionOpen.bench.ts; needs the bridge host
//      built and ui/dist).
// Prints figures; asserts nothing. Figures depend on the machine's load: compare within one run.
//
//   node bench/ui/timeline.mjs [iterations]      (SKIP_OPEN=1 leaves out part 3)
import { spawnSync } from "node:child_process";
import { pathToFileURL } from "node:url";
import { openHarness, uiDir, uiRequire } from "./harness.mjs";

const solid = (await import(pathToFileURL(uiRequire.resolve("vite-plugin-solid")).href)).default;

const ITER = Number(process.argv[2] ?? 200);
const TRACKS = 32;
const TAKES = 5;
const WIDTH = 1200;

const { browser, url, close } = await openHarness({
  entry: "timelineEntry.ts",
  name: "timelineHarness",
  plugins: [solid()],
  body: `<body style="margin:0"><div id="app" style="width:${WIDTH}px"></div>`,
});
const f = (ms) => (ms < 1 ? `${(ms * 1000).toFixed(0)} us` : `${ms.toFixed(2)} ms`);
try {
  const page = await browser.newPage({ viewport: { width: WIDTH + 40, height: 900 } });
  page.on("console", () => {});
  await page.goto(url);
  const r = await page.evaluate(
    async ({ iter, tracks, takes, width }) => {
      console.log = () => {};
      const T = window.__timeline;
      const { draw, timeline } = T;
      const stats = (samples) => {
        const s = Float64Array.from(samples).sort();
        const q = (x) => s[Math.min(s.length - 1, Math.floor(x * s.length))];
        return { median: q(0.5), p95: q(0.95), max: s[s.length - 1] };
      };
      // Stereo takes of 4 s at 48 kHz with 2000 peak bins per channel, staggered by a second.
      const bins = 2000;
      const mk = (seed) => Array.from({ length: bins }, (_, i) => 0.2 + 0.7 * Math.abs(Math.sin(i / (11 + seed)) * Math.cos(i / 97)));
      const wfs = [];
      for (let t = 0; t < tracks; t++) {
        const list = [];
        for (let k = 0; k < takes; k++) {
          const p = mk(t + k);
          list.push({ peaks: p, peaksL: p, peaksR: mk(t + k + 3), channels: 2, durationFrames: 192000, startFrame: k * 48000 });
        }
        wfs.push(list);
      }
      let view = { start: 0, end: 1_536_000, width };
      // scrolling: the view moves by 10 px per redraw, its span kept
      const scroll = () => {
        const d = (view.end - view.start) / width * 10;
        view = view.start > 200_000 ? { start: 0, end: 1_536_000, width } : { start: view.start + d, end: view.end + d, width };
      };
      // zooming: the span changes on every redraw, so every waveform is drawn from its peaks
      let zoomStep = 0;
      const zoomed = () => {
        zoomStep = (zoomStep + 1) % 50;
        view = { start: 0, end: 1_536_000 * (1 + zoomStep / 100), width };
      };
      const grid = { beat: 24000, bar: 96000 };
      const loop = { start: 96000, end: 384000, enabled: true };
      const punch = { start: 480000, end: 672000, enabled: true };
      const mkCanvas = (h) => {
        const c = document.createElement("canvas");
        document.body.append(c);
        return { c, h };
      };
      const ruler = mkCanvas(32);
      const rows = wfs.map(() => mkCanvas(64));
      const lanes = wfs.flatMap((list) => list.map(() => mkCanvas(32)));
      const redraw = (withLanes, flush) => {
        let ctx = draw.prepareCanvas(ruler.c, width, 32);
        draw.drawRuler(ctx, view, grid, loop, punch);
        for (let t = 0; t < tracks; t++) {
          ctx = draw.prepareCanvas(rows[t].c, width, 64);
          draw.drawTrack(ctx, { height: 64, color: "#5856d6", view, grid, loop, waveform: wfs[t][takes - 1], waveformZoom: 0.75, live: null });
          if (withLanes) {
            for (let k = 0; k < takes; k++) {
              const lc = lanes[t * takes + k].c;
              const lctx = draw.prepareCanvas(lc, width, 32);
              draw.drawTrack(lctx, { height: 32, color: "#5856d6", view, grid, loop, waveform: wfs[t][k], waveformZoom: 0.75, live: null });
            }
          }
        }
        if (flush) {
          // reading one pixel makes each canvas finish its drawing (rasterise) now
          ruler.c.getContext("2d").getImageData(0, 0, 1, 1);
          for (const row of rows) row.c.getContext("2d").getImageData(0, 0, 1, 1);
          if (withLanes) for (const l of lanes) l.c.getContext("2d").getImageData(0, 0, 1, 1);
        }
      };
      const time = (fn, n) => {
        for (let i = 0; i < 10; i++) fn();
        const s = [];
        for (let i = 0; i < n; i++) {
          const t0 = performance.now();
          fn();
          s.push(performance.now() - t0);
        }
        return stats(s);
      };
      const full = time(() => { scroll(); redraw(false, true); }, iter);
      const fullCalls = time(() => { scroll(); redraw(false, false); }, iter);
      const fullZoom = time(() => { zoomed(); redraw(false, true); }, iter);
      // The floor any redraw pays on this machine: clear every canvas and copy one ready bitmap
      // of its size into it, then rasterise.
      const ready = document.createElement("canvas");
      ready.width = width * devicePixelRatio;
      ready.height = 64 * devicePixelRatio;
      const rc = ready.getContext("2d");
      rc.fillStyle = "#335";
      rc.fillRect(0, 0, ready.width, ready.height);
      const floor = time(() => {
        for (const row of [ruler, ...rows]) {
          const ctx = draw.prepareCanvas(row.c, width, row.h);
          ctx.drawImage(ready, 0, 0, width, row.h);
          ctx.getImageData(0, 0, 1, 1);
        }
      }, iter);
      const lanesOpen = time(() => { scroll(); redraw(true, true); }, Math.max(20, iter / 4));
      for (const x of [ruler, ...rows, ...lanes]) x.c.remove();

      // 1b: the real components in a track list, as the session screen redraws on a view change:
      // the ruler and the lanes on screen (or near it). The list is as tall as the session
      // screen's at 1200x800 (LIST_HEIGHT), and again as tall as all 32 lanes, where every lane is
      // on screen and drawn (what the screen drew before it skipped lanes out of sight).
      const { render, createComponent } = T.solid;
      const app = document.getElementById("app");
      timeline.setContainerWidth(width);
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const mounted = async (listHeight) => {
        timeline.setViewRange(0, 1_536_000);
        const top = document.createElement("div");
        const list = document.createElement("div");
        list.className = "tl-rows";
        list.style.cssText = `height:${listHeight}px;overflow-y:auto;overflow-x:hidden`;
        app.append(top, list);
        const d1 = render(() => createComponent(T.components.TimelineRuler, {}), top);
        const d2 = render(
          () =>
            wfs.map((list, t) => {
              const row = document.createElement("div");
              row.style.cssText = "height:64px;border-bottom:1px solid #222;overflow:hidden";
              const kid = createComponent(T.components.TrackCanvas, { trackId: `t${t}`, color: "#5856d6", waveform: list[takes - 1] });
              row.append(kid);
              return row;
            }),
          list,
        );
        // the lanes learn whether they are on screen from an IntersectionObserver: wait for one
        // of the bench's own on the last lane (observers report together), then a frame more
        const canvases = [...app.querySelectorAll("canvas")];
        await new Promise((r) => {
          const io = new IntersectionObserver(() => {
            io.disconnect();
            r();
          }, { root: list });
          io.observe(canvases[canvases.length - 1]);
        });
        await frame();
        const move = (fn) => () => {
          fn();
          timeline.setViewRange(view.start, view.end);
          for (const c of canvases) c.getContext("2d").getImageData(0, 0, 1, 1);
        };
        view = { start: 0, end: 1_536_000, width };
        const scrolled = time(move(scroll), iter);
        const zoomedOn = time(move(zoomed), iter);
        const box = list.getBoundingClientRect();
        const shown = canvases.filter((c) => {
          const r = c.getBoundingClientRect();
          return r.bottom > box.top && r.top < box.bottom;
        });
        const onScreen = shown.length - 1; // the ruler is not a lane
        // the floor of this redraw: clear each canvas on screen and copy one ready bitmap into it
        const floorOn = time(() => {
          for (const c of shown) {
            const h = c.height / devicePixelRatio;
            const ctx = draw.prepareCanvas(c, width, h);
            ctx.drawImage(ready, 0, 0, width, h);
            ctx.getImageData(0, 0, 1, 1);
          }
        }, iter);
        d1();
        d2();
        top.remove();
        list.remove();
        return { scrolled, zoomedOn, onScreen, floorOn };
      };
      const LIST_HEIGHT = 560;
      const screen = await mounted(LIST_HEIGHT);
      const allOn = await mounted(tracks * 65);

      // 2: the real components, mounted; position events with the waveforms unchanged.
      timeline.setViewRange(0, 1_536_000);
      let redraws = 0;
      const orig = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (...a) {
        redraws++;
        return orig.apply(this, a);
      };
      const dispose = render(() => {
        const kids = [createComponent(T.components.TimelineRuler, {})];
        for (let t = 0; t < tracks; t++) {
          kids.push(createComponent(T.components.TrackCanvas, { trackId: `t${t}`, color: "#ff9f0a", waveform: wfs[t][takes - 1] }));
        }
        return kids;
      }, app);
      // let the ruler's resize observer report its width before measuring
      await frame();
      const before = redraws;
      let pos = 0;
      const ev = () => {
        pos += 1600;
        T.store.handleTransportPosition({ position_frames: pos % 1_400_000, playing: true, track_meters: [], rec_peaks: [] });
      };
      const head = time(ev, iter * 10);
      const canvasRedraws = redraws - before;
      dispose();
      return { full, fullCalls, fullZoom, floor, lanesOpen, head, canvasRedraws, screen, allOn, isolated: self.crossOriginIsolated };
    },
    { iter: ITER, tracks: TRACKS, takes: TAKES, width: WIDTH },
  );
  console.log(`timeline, ${TRACKS} tracks x ${TAKES} stereo takes (2000 bins/channel), ${WIDTH} px, ${ITER} iterations (timer isolated: ${r.isolated})`);
  console.log(`  full redraw while scrolling (ruler + 32 lanes, rasterised): median ${f(r.full.median)}, p95 ${f(r.full.p95)}, max ${f(r.full.max)}  goal median < 4 ms: ${r.full.median < 4 ? "met" : "NOT met"}`);
  console.log(`  full redraw while scrolling, drawing calls only:             median ${f(r.fullCalls.median)}, p95 ${f(r.fullCalls.p95)}`);
  console.log(`  floor (clear + copy one bitmap per canvas, rasterised):     median ${f(r.floor.median)}; ratio redraw/floor ${(r.full.median / r.floor.median).toFixed(2)}`);
  console.log(`  full redraw while zooming (every waveform from its peaks):   median ${f(r.fullZoom.median)}, p95 ${f(r.fullZoom.p95)}`);
  console.log(`  full redraw while scrolling, all take lanes open (+160):     median ${f(r.lanesOpen.median)}, p95 ${f(r.lanesOpen.p95)}`);
  const sc = r.screen;
  const all = r.allOn;
  console.log(`  the screen's redraw, real components, list of 560 px (${sc.onScreen} of ${TRACKS} lanes on screen) beside all lanes on screen:`);
  console.log(`    scroll step: median ${f(sc.scrolled.median)} vs ${f(all.scrolled.median)} (ratio ${(sc.scrolled.median / all.scrolled.median).toFixed(2)}); floor ${f(sc.floorOn.median)}, ratio ${(sc.scrolled.median / sc.floorOn.median).toFixed(2)}  goal median < 4 ms: ${sc.scrolled.median < 4 ? "met" : "NOT met"}`);
  console.log(`    zoom step:   median ${f(sc.zoomedOn.median)} vs ${f(all.zoomedOn.median)} (ratio ${(sc.zoomedOn.median / all.zoomedOn.median).toFixed(2)}); floor ${f(sc.floorOn.median)}, ratio ${(sc.zoomedOn.median / sc.floorOn.median).toFixed(2)}  goal median < 8 ms: ${sc.zoomedOn.median < 8 ? "met" : "NOT met"}`);
  console.log(`  playhead per position event (components mounted): median ${f(r.head.median)}, p95 ${f(r.head.p95)}, max ${f(r.head.max)}; canvas redraws during events: ${r.canvasRedraws}  goal median < 0.3 ms: ${r.head.median < 0.3 ? "met" : "NOT met"}`);
} finally {
  await close();
}

if (!process.env.SKIP_OPEN) {
  const run = spawnSync("npx", ["playwright", "test", "-c", "tests/bench/playwright.config.ts", "sessionOpen.bench.ts"], {
    cwd: uiDir,
    encoding: "utf8",
    env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: "1" },
  });
  const lines = `${run.stdout}\n${run.stderr}`.split("\n");
  const line = lines.find((l) => l.includes("BENCH session-open"));
  for (const t of lines.filter((l) => l.startsWith("TRACE "))) console.log(`    where the time went: ${t.slice(6)}`);
  if (line) {
    const m = /runs\(ms\)=(\S+) median=(\d+)/.exec(line);
    console.log(`  open session route -> first drawn timeline, 32 tracks x 5 takes, real native half: runs ${m[1]} ms, median ${m[2]} ms  goal < 1000 ms: ${Number(m[2]) < 1000 ? "met" : "NOT met"}`);
  } else {
    console.log("  open session route: the browser run failed:");
    console.log(`${run.stdout}\n${run.stderr}`.slice(-3000));
  }
}
