// Benchmark: the timeline's drawing as it is now beside the drawing of an earlier commit, in one
// page and one run (rounds interleaved as A B B A ..., medians per round), so a change to
// ui/src/timeline/draw.ts is measured as a ratio on a machine whose load moves. Scenes: 32 track
// lanes + ruler at 1200 px, each track with 5 stereo takes of 2000 bins per channel, scrolling and
// zooming, with and without every track's 5 take lanes open (+160 canvases). Also prints how far
// one lane's pixels drawn by the two versions differ (count of differing bytes, largest step).
// Prints figures; asserts nothing.
//
//   node bench/ui/draw_ab.mjs [commit, default HEAD~1] [iterations per round, default 30] [rounds, default 4]
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { openHarness, uiDir } from "./harness.mjs";

const rev = process.argv[2] ?? "HEAD~1";
const ITER = Number(process.argv[3] ?? 30);
const ROUNDS = Number(process.argv[4] ?? 4);

const tag = `ab${process.pid}`;
// The earlier version's timeline modules in a folder of their own beside today's, so that the
// drawing modules' imports of each other resolve to the same version.
const oldDir = path.join(uiDir, "src/timeline", tag);
const entryName = `drawAb.${tag}.ts`;
const entryFile = path.join(uiDir, "tests/browser/harness", entryName);
fs.mkdirSync(oldDir);
const listed = execFileSync("git", ["ls-tree", "--name-only", `${rev}:ui/src/timeline`], { cwd: path.dirname(uiDir), encoding: "utf8" });
for (const name of listed.split("\n").filter((n) => n.endsWith(".ts") && !n.endsWith(".test.ts"))) {
  fs.writeFileSync(path.join(oldDir, name), execFileSync("git", ["show", `${rev}:ui/src/timeline/${name}`], { cwd: uiDir }));
}
fs.writeFileSync(
  entryFile,
  `import * as now from "../../../src/timeline/draw";\nimport * as before from "../../../src/timeline/${tag}/draw";\n` +
    `(window as unknown as { __ab: unknown }).__ab = { now, before };\n`,
);
const f = (ms) => `${ms.toFixed(2)} ms`;
let opened;
try {
  opened = await openHarness({ entry: entryName, name: "drawAb" });
  const page = await opened.browser.newPage({ viewport: { width: 1240, height: 900 } });
  await page.goto(opened.url);
  const r = await page.evaluate(
    ({ iter, rounds }) => {
      console.log = () => {};
      const width = 1200;
      const tracks = 32;
      const takes = 5;
      const bins = 2000;
      const median = (s) => Float64Array.from(s).sort()[Math.floor(s.length / 2)];
      const mk = (seed) => Float32Array.from({ length: bins }, (_, i) => 0.2 + 0.7 * Math.abs(Math.sin(i / (11 + seed)) * Math.cos(i / 97)));
      const wfs = [];
      for (let t = 0; t < tracks; t++) {
        const list = [];
        for (let k = 0; k < takes; k++) {
          const p = mk(t + k);
          list.push({ peaks: p, peaksL: p, peaksR: mk(t + k + 3), channels: 2, durationFrames: 192000, startFrame: k * 48000 });
        }
        wfs.push(list);
      }
      const grid = { beat: 24000, bar: 96000 };
      const loop = { start: 96000, end: 384000, enabled: true };
      const punch = { start: 480000, end: 672000, enabled: true };
      const lane = (D, c, h, view, wf) => {
        const ctx = D.prepareCanvas(c, width, h);
        D.drawTrack(ctx, { height: h, color: "#5856d6", view, grid, loop, waveform: wf, waveformZoom: 0.75, live: null });
        return ctx;
      };

      // how far the two versions' pixels of one lane differ, drawn once and drawn twice
      const pixels = (D, times, view) => {
        const c = document.createElement("canvas");
        let ctx;
        for (let i = 0; i < times; i++) ctx = lane(D, c, 64, view, wfs[3][2]);
        return ctx.getImageData(0, 0, c.width, c.height).data;
      };
      const diff = (x, y) => {
        let n = 0;
        let m = 0;
        for (let i = 0; i < x.length; i++) {
          const e = Math.abs(x[i] - y[i]);
          if (e) n++;
          if (e > m) m = e;
        }
        return { bytes: n, of: x.length, largest: m };
      };
      const view0 = { start: 33_333.3, end: 1_800_777.7, width };
      const A = window.__ab;
      const pixelDiff = { once: diff(pixels(A.now, 1, view0), pixels(A.before, 1, view0)), twice: diff(pixels(A.now, 2, view0), pixels(A.before, 2, view0)) };

      const out = {};
      const order = [];
      for (let i = 0; i < rounds; i++) order.push(...(i % 2 ? ["now", "before"] : ["before", "now"]));
      for (const name of order) {
        const D = A[name];
        const mkCanvas = () => {
          const c = document.createElement("canvas");
          document.body.append(c);
          return c;
        };
        const ruler = mkCanvas();
        const rows = wfs.map(mkCanvas);
        const lanes = wfs.flatMap((list) => list.map(mkCanvas));
        let view;
        let step = 0;
        const scroll = () => {
          step = (step + 1) % 20;
          view = { start: step * 12800, end: 1_536_000 + step * 12800, width };
        };
        const zoom = () => {
          step = (step + 1) % 50;
          view = { start: 0, end: 1_536_000 * (1 + step / 100), width };
        };
        const redraw = (withLanes) => {
          D.drawRuler(D.prepareCanvas(ruler, width, 32), view, grid, loop, punch);
          for (let t = 0; t < tracks; t++) {
            lane(D, rows[t], 64, view, wfs[t][takes - 1]);
            if (withLanes) for (let k = 0; k < takes; k++) lane(D, lanes[t * takes + k], 32, view, wfs[t][k]);
          }
          // reading one pixel makes each canvas finish its drawing now
          ruler.getContext("2d").getImageData(0, 0, 1, 1);
          for (const c of rows) c.getContext("2d").getImageData(0, 0, 1, 1);
          if (withLanes) for (const c of lanes) c.getContext("2d").getImageData(0, 0, 1, 1);
        };
        const time = (move, withLanes) => {
          for (let i = 0; i < 5; i++) {
            move();
            redraw(withLanes);
          }
          const s = [];
          for (let i = 0; i < iter; i++) {
            move();
            const t0 = performance.now();
            redraw(withLanes);
            s.push(performance.now() - t0);
          }
          return median(s);
        };
        const res = { scroll: time(scroll, false), zoom: time(zoom, false), scrollLanes: time(scroll, true), zoomLanes: time(zoom, true) };
        for (const k in res) ((out[k] ??= { now: [], before: [] })[name]).push(res[k]);
        for (const c of [ruler, ...rows, ...lanes]) c.remove();
      }
      return { out, pixelDiff };
    },
    { iter: ITER, rounds: ROUNDS },
  );
  const names = { scroll: "scroll, ruler + 32 lanes", zoom: "zoom, ruler + 32 lanes", scrollLanes: "scroll, take lanes open (+160)", zoomLanes: "zoom, take lanes open (+160)" };
  console.log(`timeline drawing, now vs ${rev}: ${ROUNDS} rounds each, median of ${ITER} redraws per round (rasterised)`);
  const sum = (a) => a.reduce((x, y) => x + y, 0);
  for (const [k, v] of Object.entries(r.out)) {
    console.log(`  ${names[k].padEnd(32)} before ${v.before.map(f).join(" ")} | now ${v.now.map(f).join(" ")} | now/before ${(sum(v.now) / sum(v.before)).toFixed(2)}`);
  }
  const p = r.pixelDiff;
  console.log(`  one lane's pixels, now vs before: drawn once ${p.once.bytes}/${p.once.of} bytes differ (largest ${p.once.largest}), drawn twice ${p.twice.bytes} (largest ${p.twice.largest})`);
} finally {
  await opened?.close();
  fs.rmSync(oldDir, { recursive: true, force: true });
  fs.rmSync(entryFile, { force: true });
}
