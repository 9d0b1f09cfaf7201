// Drawing of the ruler and the track canvases. Pure functions of their inputs, so the components
// redraw only when an input changes and the benchmark can time them on their own. Everything is in
// CSS pixels; `prepareCanvas` sizes the backing store to the device pixel ratio.

export interface View {
  start: number;
  end: number;
  width: number;
}

export interface Grid {
  beat: number; // frames per beat
  bar: number; // frames per bar
}

export interface Region {
  start: number;
  end: number;
  enabled: boolean;
}

export interface WaveformLike {
  peaks: ArrayLike<number>;
  peaksL?: ArrayLike<number>;
  peaksR?: ArrayLike<number>;
  channels?: number;
  durationFrames: number;
  startFrame?: number;
}

export interface LiveRecording {
  startFrame: number;
  positionFrames: number;
  punchEnabled: boolean;
  punchOutFrame: number;
  local: boolean;
  peaks: ArrayLike<number>;
}

export const DEFAULT_TRACK_COLOR = "#e94560";

export const toPixel = (v: View, frame: number) => (frame - v.start) * (v.width / Math.max(1, v.end - v.start));

function components(hex: string): [number, number, number] {
  const m = /^#?([0-9a-f]{2})?([0-9a-f]{2})?([0-9a-f]{2})?/i.exec(hex);
  const c = (s: string | undefined) => (s === undefined ? 200 : parseInt(s, 16));
  return m ? [c(m[1]), c(m[2]), c(m[3])] : [200, 200, 200];
}

export function hexToRgba(hex: string, alpha: number): string {
  const [r, g, b] = components(hex);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

function lightened(hex: string, alpha: number): string {
  const [r, g, b] = components(hex).map((v) => Math.round(v + (255 - v) * 0.6));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

// Sizes the canvas to width x height CSS pixels at the device pixel ratio, clears it and leaves
// the context drawing in CSS pixels. Null when the canvas has no 2D context.
export function prepareCanvas(canvas: HTMLCanvasElement, width: number, height: number): CanvasRenderingContext2D | null {
  const ratio = (typeof window !== "undefined" && window.devicePixelRatio) || 1;
  const bw = Math.max(1, Math.round(width * ratio));
  const bh = Math.max(1, Math.round(height * ratio));
  if (canvas.width !== bw) canvas.width = bw;
  if (canvas.height !== bh) canvas.height = bh;
  const cssW = `${width}px`;
  const cssH = `${height}px`;
  if (canvas.style.width !== cssW) canvas.style.width = cssW;
  if (canvas.style.height !== cssH) canvas.style.height = cssH;
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  return ctx;
}

// How many bars one ruler label covers so labels stay at least 30 px apart.
export function labelStep(pixelsPerBar: number): number {
  if (!(pixelsPerBar > 0) || pixelsPerBar >= 30) return 1;
  for (const d of [2, 4, 5, 8, 10, 16, 20, 25, 50, 100, 200, 500, 1000]) if (pixelsPerBar * d >= 30) return d;
  return Math.ceil(30 / pixelsPerBar);
}

function regionShade(
  ctx: CanvasRenderingContext2D,
  v: View,
  h: number,
  r: Region,
  rgb: string,
  alphaOn: number,
  alphaOff: number,
  edgeOn: string,
  edgeOff: string,
) {
  const x1 = toPixel(v, r.start);
  const x2 = toPixel(v, r.end);
  const a = Math.max(0, x1);
  const b = Math.min(v.width, x2);
  if (b > a) {
    ctx.fillStyle = `rgba(${rgb}, ${r.enabled ? alphaOn : alphaOff})`;
    ctx.fillRect(a, 0, b - a, h);
  }
  ctx.fillStyle = r.enabled ? edgeOn : edgeOff;
  if (x1 >= 0 && x1 <= v.width) ctx.fillRect(x1, 0, 3, h);
  if (x2 >= 0 && x2 <= v.width) ctx.fillRect(x2 - 3, 0, 3, h);
}

export const RULER_HEIGHT = 32;

// The ruler without its playhead (the playhead is a layer of its own).
export function drawRuler(ctx: CanvasRenderingContext2D, v: View, g: Grid, loop: Region | null, punch: Region | null) {
  const h = RULER_HEIGHT;
  if (loop) regionShade(ctx, v, h, loop, "230, 184, 0", 0.3, 0.12, "#e6b800", "rgba(230, 184, 0, 0.5)");
  if (punch) regionShade(ctx, v, h, punch, "255, 107, 107", 0.25, 0.1, "#ff6b6b", "rgba(255, 107, 107, 0.5)");
  const bar = g.bar;
  if (!(bar > 0)) return;
  const w = toPixel(v, bar) - toPixel(v, 0);
  const d = labelStep(w);
  const beats = Math.round(bar / g.beat) - 1;
  ctx.font = "10px monospace";
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
  const first = Math.floor(v.start / bar);
  const last = Math.ceil(v.end / bar);
  for (let n = first; n <= last; n++) {
    const x = toPixel(v, n * bar);
    if (x < -50 || x > v.width + 50) continue;
    if (n % d === 0) {
      ctx.fillStyle = "rgba(255,255,255,0.35)";
      ctx.fillRect(x, 16, 1, 16);
      ctx.fillStyle = "rgba(255,255,255,0.6)";
      ctx.fillText(String(n + 1), x + 3, 12);
    } else {
      ctx.fillStyle = "rgba(255,255,255,0.12)";
      ctx.fillRect(x, 26, 1, 6);
    }
    if (w > 20) {
      ctx.fillStyle = "rgba(255,255,255,0.12)";
      for (let k = 1; k <= beats; k++) {
        const bx = toPixel(v, n * bar + k * g.beat);
        if (bx >= 0 && bx <= v.width) ctx.fillRect(bx, 24, 1, 8);
      }
    }
  }
}

export type RulerHit = "punch-start" | "punch-end" | "punch-move" | "loop-start" | "loop-end" | "loop-move" | "playhead";

export function rulerHitTest(x: number, v: View, loop: Region | null, punch: Region | null): RulerHit {
  const test = (r: Region | null, kind: "punch" | "loop"): RulerHit | null => {
    if (!r) return null;
    const s = toPixel(v, r.start);
    const e = toPixel(v, r.end);
    if (Math.abs(x - s) < 8) return `${kind}-start`;
    if (Math.abs(x - e) < 8) return `${kind}-end`;
    if (x > s + 8 && x < e - 8) return `${kind}-move`;
    return null;
  };
  return test(punch, "punch") ?? test(loop, "loop") ?? "playhead";
}

function roundedRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  if (typeof ctx.roundRect === "function") ctx.roundRect(x, y, w, h, r);
  else ctx.rect(x, y, w, h);
}

// One list of peaks as column heights (scale k) for the pixel columns from P to R - 1 of a clip
// from a to b: fills cols and answers the first column and how many there are.
function peakColumns(
  peaks: ArrayLike<number>,
  a: number,
  b: number,
  P: number,
  R: number,
  k: number,
  cols: Float32Array,
): { first: number; count: number } {
  const n = peaks.length;
  const first = Math.ceil(P);
  const count = n === 0 ? 0 : Math.max(0, Math.ceil(R) - first);
  const scale = n / (b - a);
  for (let i = 0; i < count; i++) {
    const idx = Math.min(Math.floor((first + i - a) * scale), n - 1);
    const val = idx >= 0 ? peaks[idx] : 0;
    cols[i] = typeof val === "number" && val === val ? val * k : 0;
  }
  return { first, count };
}

// The closed outline of columns about the centre y0, added to the current path.
function addEnvelope(ctx: CanvasRenderingContext2D, first: number, count: number, y0: number, cols: Float32Array) {
  if (count === 0) return;
  ctx.moveTo(first, y0 - cols[0]);
  for (let i = 1; i < count; i++) ctx.lineTo(first + i, y0 - cols[i]);
  for (let i = count - 1; i >= 0; i--) ctx.lineTo(first + i, y0 + cols[i]);
  ctx.closePath();
}

// The upper and lower edges of the columns as lines.
function strokeEnvelope(ctx: CanvasRenderingContext2D, first: number, count: number, y0: number, cols: Float32Array, stroke: string) {
  if (count === 0) return;
  ctx.strokeStyle = stroke;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(first, y0 - cols[0]);
  for (let i = 1; i < count; i++) ctx.lineTo(first + i, y0 - cols[i]);
  ctx.moveTo(first, y0 + cols[0]);
  for (let i = 1; i < count; i++) ctx.lineTo(first + i, y0 + cols[i]);
  ctx.stroke();
}

// One waveform, or a stereo pair: both envelopes are filled with one fill (fills are the costly
// part of a redraw), then each gets its edge lines in its own colour.
function drawEnvelopes(
  ctx: CanvasRenderingContext2D,
  channels: Array<{ peaks: ArrayLike<number>; y0: number; stroke: string }>,
  a: number,
  b: number,
  P: number,
  R: number,
  k: number,
  fill: string,
) {
  // Each channel needs one column per pixel it covers; a kept bitmap covers the whole clip, which
  // can be twice as wide as the view.
  const need = Math.ceil(R - P) + 2;
  if (columns.length < channels.length * need) columns = new Float32Array(channels.length * need + 64);
  const runs = channels.map((ch, i) => {
    const cols = columns.subarray(i * need, (i + 1) * need);
    return { ...peakColumns(ch.peaks, a, b, P, R, k, cols), cols, ch };
  });
  if (runs.every((r) => r.count === 0)) return;
  ctx.beginPath();
  for (const r of runs) addEnvelope(ctx, r.first, r.count, r.ch.y0, r.cols);
  ctx.fillStyle = fill;
  ctx.fill();
  for (const r of runs) strokeEnvelope(ctx, r.first, r.count, r.ch.y0, r.cols, r.ch.stroke);
}

let columns = new Float32Array(4096);

// Per track canvas: the last waveform shape drawn (`key`: its size and look) and, once the same
// shape was drawn twice in a row, that shape as a bitmap.
interface ShapeCache {
  waveform: WaveformLike;
  key: string;
  bitmap: HTMLCanvasElement | null;
  spare: HTMLCanvasElement | null; // a bitmap of an earlier shape, reused for the next one
}
const shapeCache = new WeakMap<HTMLCanvasElement, ShapeCache>();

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

// The grid and the loop shading of a track canvas, drawn for any view (CSS pixels).
function drawBackground(ctx: CanvasRenderingContext2D, v: View, h: number, grid: Grid, loop: Region | null) {
  const width = v.width;
  const bar = grid.bar;
  if (bar > 0) {
    const beats = Math.round(bar / grid.beat) - 1;
    const first = Math.floor(v.start / bar);
    const last = Math.ceil(v.end / bar);
    const pxPerBeat = toPixel(v, grid.beat) - toPixel(v, 0);
    ctx.fillStyle = "rgba(255,255,255,0.1)";
    for (let n = first; n <= last; n++) {
      const x = toPixel(v, n * bar);
      if (x >= -1 && x <= width + 1) ctx.fillRect(x, 0, 1, h);
    }
    if (beats > 0) {
      ctx.fillStyle = "rgba(255,255,255,0.04)";
      for (let n = first; n <= last; n++) {
        const x = toPixel(v, n * bar);
        if (x >= width || x + (beats + 1) * pxPerBeat <= 0) continue;
        for (let k = 1; k <= beats; k++) {
          const bx = x + k * pxPerBeat;
          if (bx >= 0 && bx <= width) ctx.fillRect(bx, 0, 1, h);
        }
      }
    }
  }
  if (loop && loop.enabled && loop.end > loop.start) {
    const x1 = toPixel(v, loop.start);
    const x2 = toPixel(v, loop.end);
    ctx.fillStyle = "rgba(230, 184, 0, 0.08)";
    ctx.fillRect(x1, 0, x2 - x1, h);
  }
}

// The grid and loop shading are the same for every track canvas of one height, and while the
// view only scrolls they only move sideways. So they are drawn once into a bitmap three views
// wide, shared by all canvases, and each redraw copies the visible part of it. The bitmap is
// drawn again when the zoom, grid, loop, height or pixel ratio changes, or when the view leaves
// it. Its position is kept on whole device pixels so copies stay sharp.
interface Backdrop {
  key: string;
  startFrame: number; // frame at the bitmap's left edge
  endFrame: number;
  fpp: number; // frames per CSS pixel
  bitmap: HTMLCanvasElement;
}
const backdrops = new Map<number, Backdrop>();

function backdropFor(v: View, h: number, grid: Grid, loop: Region | null, ratio: number): Backdrop | null {
  if (typeof document === "undefined") return null;
  const span = v.end - v.start;
  const width = v.width;
  if (!(span > 0) || !(width > 0)) return null;
  const fpp = span / width;
  const loopKey = loop && loop.enabled && loop.end > loop.start ? `${loop.start}-${loop.end}` : "";
  const key = `${fpp}|${grid.beat}|${grid.bar}|${ratio}|${loopKey}|${width}`;
  let b = backdrops.get(h);
  if (b && b.key === key && v.start >= b.startFrame && v.end <= b.endFrame) return b;
  const bitmap = b?.bitmap ?? document.createElement("canvas");
  const bw = Math.round(3 * width * ratio);
  // whole device pixels from frame 0, so every copy lands on a device pixel boundary
  const leftPx = Math.max(0, Math.round(((v.start - span) / fpp) * ratio)) / ratio;
  const startFrame = leftPx * fpp;
  const stripWidth = bw / ratio;
  const strip: View = { start: startFrame, end: startFrame + stripWidth * fpp, width: stripWidth };
  bitmap.width = bw;
  bitmap.height = Math.max(1, Math.round(h * ratio));
  const g = bitmap.getContext("2d");
  if (!g) return null;
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, stripWidth, h);
  drawBackground(g, strip, h, grid, loop);
  b = { key, startFrame, endFrame: strip.end, fpp, bitmap };
  backdrops.set(h, b);
  return b;
}

export function drawTrack(ctx: CanvasRenderingContext2D, t: TrackDrawInput) {
  const { view: v, height: h, color: c } = t;
  const width = v.width;
  const ratio = ctx.getTransform().a || 1;

  // grid and loop shading
  const back = ctx.canvas instanceof HTMLCanvasElement ? backdropFor(v, h, t.grid, t.loop, ratio) : null;
  if (back) {
    const sx = Math.round(((v.start - back.startFrame) / back.fpp) * ratio);
    const sw = Math.min(back.bitmap.width - sx, Math.round(width * ratio));
    if (sw > 0) ctx.drawImage(back.bitmap, sx, 0, sw, back.bitmap.height, 0, 0, sw / ratio, h);
  } else {
    drawBackground(ctx, v, h, t.grid, t.loop);
  }

  // the take
  const wf = t.waveform;
  if (wf && wf.peaks && wf.peaks.length > 0) {
    const start = wf.startFrame ?? 0;
    const a = toPixel(v, start);
    const b = toPixel(v, start + wf.durationFrames);
    if (b - a > 1 && a < width && b > 0) {
      const P = Math.max(0, a);
      const R = Math.min(width, b);
      roundedRect(ctx, P, 2, R - P, h - 4, 3);
      ctx.fillStyle = hexToRgba(c, 0.12);
      ctx.fill();
      ctx.strokeStyle = hexToRgba(c, 0.3);
      ctx.lineWidth = 1;
      ctx.stroke();
      const stereo = (wf.channels ?? 1) >= 2 && !!wf.peaksL && wf.peaksL.length > 0 && !!wf.peaksR && wf.peaksR.length > 0;
      const A = (h - 4) / 2;
      if (stereo) {
        ctx.strokeStyle = "rgba(255, 255, 255, 0.12)";
        ctx.beginPath();
        ctx.moveTo(P, 2 + A);
        ctx.lineTo(R, 2 + A);
        ctx.stroke();
        ctx.font = "8px sans-serif";
        ctx.fillStyle = "rgba(255, 255, 255, 0.2)";
        ctx.fillText("L", P + 3, 12);
        ctx.fillText("R", P + 3, A + 12);
      }
      const shape = (g: CanvasRenderingContext2D, a0: number, b0: number, p0: number, r0: number) => {
        const fill = lightened(c, 0.5);
        if (stereo) {
          const k = (A / 2) * 0.9 * t.waveformZoom;
          const pair = [
            { peaks: wf.peaksL!, y0: 2 + A / 2, stroke: hexToRgba(c, 0.7) },
            { peaks: wf.peaksR!, y0: 2 + 1.5 * A, stroke: hexToRgba(c, 0.5) },
          ];
          drawEnvelopes(g, pair, a0, b0, p0, r0, k, fill);
        } else {
          const one = [{ peaks: wf.peaks, y0: h / 2, stroke: hexToRgba(c, 0.7) }];
          drawEnvelopes(g, one, a0, b0, p0, r0, (h / 2) * 0.9 * t.waveformZoom, fill);
        }
      };
      // The waveform's shape depends on its width in pixels, not on where the view starts: once
      // the same shape is drawn a second time (the view scrolls, the playhead follows) it is kept
      // as a bitmap per canvas, so further scrolling only copies it (the bitmap ends where the
      // clip does, so it needs no clipping). A shape drawn once only, as on every step of a zoom,
      // goes straight onto the canvas: making a bitmap of it would cost a second canvas per lane
      // to size, draw and copy. Clips much wider than the view are always drawn directly, their
      // visible part only.
      const clipWidth = b - a;
      const target = ctx.canvas as HTMLCanvasElement;
      const keepable = clipWidth <= 2 * width + 2 && typeof document !== "undefined" && target instanceof HTMLCanvasElement;
      if (keepable) {
        const cw = Math.ceil(clipWidth);
        const dx = Math.round(a * ratio) / ratio;
        const key = `${clipWidth}|${h}|${t.waveformZoom}|${c}|${ratio}|${stereo}`;
        let cache = shapeCache.get(target);
        if (cache && cache.waveform === wf && cache.key === key) {
          if (!cache.bitmap) {
            const bitmap = cache.spare ?? document.createElement("canvas");
            bitmap.width = Math.max(1, Math.round(cw * ratio));
            bitmap.height = Math.max(1, Math.round(h * ratio));
            const g = bitmap.getContext("2d");
            if (g) {
              g.setTransform(ratio, 0, 0, ratio, 0, 0);
              g.clearRect(0, 0, cw, h);
              shape(g, 0, clipWidth, 0, clipWidth);
            }
            cache.bitmap = bitmap;
            cache.spare = null;
          }
          ctx.drawImage(cache.bitmap, dx, 0, cache.bitmap.width / ratio, h);
        } else {
          cache = { waveform: wf, key, bitmap: null, spare: cache?.bitmap ?? cache?.spare ?? null };
          shapeCache.set(target, cache);
          // at the bitmap's origin and columns, cut where it would end, so later copies line up
          const x0 = Math.max(0, dx);
          const x1 = Math.min(width, dx + cw);
          ctx.save();
          ctx.beginPath();
          ctx.rect(x0, 0, x1 - x0, h);
          ctx.clip();
          ctx.translate(dx, 0);
          shape(ctx, 0, clipWidth, x0 - dx, x1 - dx);
          ctx.restore();
        }
      } else {
        shapeCache.delete(target);
        ctx.save();
        ctx.beginPath();
        ctx.rect(P, 0, R - P, h);
        ctx.clip();
        shape(ctx, a, b, P, R);
        ctx.restore();
      }
    }
  }

  // the take being recorded
  const live = t.live;
  if (live) {
    const punchOut = live.punchEnabled && live.punchOutFrame > 0;
    const e = punchOut ? Math.min(live.positionFrames, live.punchOutFrame) : live.positionFrames;
    const xs = toPixel(v, live.startFrame);
    const xe = toPixel(v, e);
    if (xe - xs > 0) {
      const S = Math.max(0, xs);
      const T = Math.min(width, xe);
      const q = live.local ? 0 : 0.5 + 0.5 * Math.sin(Date.now() / 250);
      roundedRect(ctx, S, 2, T - S, h - 4, 3);
      ctx.fillStyle = `rgba(233, 69, 96, ${0.08 + 0.1 * q})`;
      ctx.fill();
      ctx.strokeStyle = `rgba(233, 69, 96, ${0.3 + 0.4 * q})`;
      ctx.lineWidth = 1;
      ctx.stroke();
      if (live.local && live.peaks.length > 0 && T > S) {
        ctx.save();
        ctx.beginPath();
        ctx.rect(S, 0, T - S, h);
        ctx.clip();
        const k = (h / 2) * 0.95 * t.waveformZoom;
        const ppf = v.width / Math.max(1, v.end - v.start);
        const n = live.peaks.length;
        // entries whose x falls inside S - 1 .. T + 1 only
        const firstK = Math.max(0, Math.ceil(((S - 1) / ppf + v.start - live.startFrame) / 256));
        const lastK = Math.min(n - 1, Math.floor(((T + 1) / ppf + v.start - live.startFrame) / 256));
        for (const [sign, alpha] of [[1, 0.8], [-1, 0.4]] as const) {
          ctx.beginPath();
          let started = false;
          for (let i = firstK; i <= lastK; i++) {
            const x = (live.startFrame + 256 * i - v.start) * ppf;
            const y = h / 2 + sign * live.peaks[i] * k;
            if (started) ctx.lineTo(x, y);
            else {
              ctx.moveTo(x, y);
              started = true;
            }
          }
          ctx.strokeStyle = hexToRgba(c, alpha);
          ctx.stroke();
        }
        ctx.restore();
      }
      const passed = punchOut && live.positionFrames > live.punchOutFrame;
      if (!passed) {
        ctx.fillStyle = `rgba(233, 69, 96, ${live.local ? 1 : 0.7 + 0.3 * q})`;
        ctx.fillRect(xe - 1, 2, 2, h - 4);
        if (!live.local) {
          const g = ctx.createLinearGradient(xe - 20, 0, xe, 0);
          g.addColorStop(0, "rgba(233, 69, 96, 0)");
          g.addColorStop(1, `rgba(233, 69, 96, ${0.12 + 0.12 * q})`);
          ctx.fillStyle = g;
          const gx = Math.max(S, xe - 20);
          ctx.fillRect(gx, 2, xe - gx, h - 4);
        }
      }
    }
  }
}
