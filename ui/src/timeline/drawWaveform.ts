// A take on a lane: its clip box and its waveform drawn from the take's peaks, as one envelope
// (mono) or two (stereo, left above right).
import { canKeepBitmaps, roundedRect, toPixel, type View } from "./canvas";
import { hexToRgba, lightened, palette } from "./palette";

export interface WaveformLike {
  peaks: ArrayLike<number>;
  peaksL?: ArrayLike<number>;
  peaksR?: ArrayLike<number>;
  channels?: number;
  durationFrames: number;
  startFrame?: number;
}

export interface TakeLook {
  height: number;
  color: string;
  waveformZoom: number;
  ratio: number; // device pixels per CSS pixel
}

// One list of peaks as column heights (scale k) for the pixel columns from P to R - 1 of a clip
// from a to b: fills cols and answers the first column and how many there are. Column x covers
// the clip from x to x + 1 and shows the largest peak of every bin that span touches, so a short
// sound in any of them shows at any zoom (one bin per column would show only some of them).
function peakColumns(peaks: ArrayLike<number>, a: number, b: number, P: number, R: number, k: number, cols: Float32Array) {
  const n = peaks.length;
  const first = Math.ceil(P);
  const count = n === 0 ? 0 : Math.max(0, Math.ceil(R) - first);
  const scale = n / (b - a);
  // the first bin of column i is the end (exclusive) of column i - 1's, so each bin is read once
  // or, where a bin is wider than a column, by each column it covers
  let lo = Math.min(Math.max(Math.floor((first - a) * scale), 0), n - 1);
  for (let i = 0; i < count; i++) {
    const end = (first + i + 1 - a) * scale;
    const hi = Math.min(Math.max(Math.ceil(end), lo + 1), n);
    let m = 0;
    for (let j = lo; j < hi; j++) {
      const v = peaks[j];
      if (v > m) m = v; // NaN and negatives never win
    }
    cols[i] = m * k;
    // the next column starts in the bin this one ended in
    lo = Math.min(Math.max(Math.floor(end), 0), n - 1);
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

let columns = new Float32Array(4096);

type Channel = { peaks: ArrayLike<number>; y0: number; stroke: string };

// One waveform, or a stereo pair: both envelopes are filled with one fill (fills are the costly
// part of a redraw), then each gets its edge lines in its own colour.
function drawEnvelopes(ctx: CanvasRenderingContext2D, channels: Channel[], a: number, b: number, P: number, R: number, k: number, fill: string) {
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

const isStereo = (wf: WaveformLike) =>
  (wf.channels ?? 1) >= 2 && !!wf.peaksL && wf.peaksL.length > 0 && !!wf.peaksR && wf.peaksR.length > 0;

// The shape of the waveform for a clip from a to b, its columns P .. R - 1 only.
function drawShape(g: CanvasRenderingContext2D, wf: WaveformLike, look: TakeLook, a: number, b: number, P: number, R: number) {
  const { height: h, color: c } = look;
  const fill = lightened(c, 0.5);
  if (isStereo(wf)) {
    const A = (h - 4) / 2;
    const pair = [
      { peaks: wf.peaksL!, y0: 2 + A / 2, stroke: hexToRgba(c, 0.7) },
      { peaks: wf.peaksR!, y0: 2 + 1.5 * A, stroke: hexToRgba(c, 0.5) },
    ];
    drawEnvelopes(g, pair, a, b, P, R, (A / 2) * 0.9 * look.waveformZoom, fill);
  } else {
    const one = [{ peaks: wf.peaks, y0: h / 2, stroke: hexToRgba(c, 0.7) }];
    drawEnvelopes(g, one, a, b, P, R, (h / 2) * 0.9 * look.waveformZoom, fill);
  }
}

// The clip box from P to R and, for a stereo take, its channel divider and letters.
function drawClipBox(ctx: CanvasRenderingContext2D, P: number, R: number, look: TakeLook, stereo: boolean) {
  const { height: h, color: c } = look;
  roundedRect(ctx, P, 2, R - P, h - 4, 3);
  ctx.fillStyle = hexToRgba(c, 0.12);
  ctx.fill();
  ctx.strokeStyle = hexToRgba(c, 0.3);
  ctx.lineWidth = 1;
  ctx.stroke();
  if (!stereo) return;
  const A = (h - 4) / 2;
  ctx.strokeStyle = palette.channelDivider;
  ctx.beginPath();
  ctx.moveTo(P, 2 + A);
  ctx.lineTo(R, 2 + A);
  ctx.stroke();
  ctx.font = "8px sans-serif";
  ctx.fillStyle = palette.channelLetter;
  ctx.fillText("L", P + 3, 12);
  ctx.fillText("R", P + 3, A + 12);
}

// Per track canvas: the last waveform shape drawn (`key`: its size and look) and, once the same
// shape was drawn twice in a row, that shape as a bitmap.
interface ShapeCache {
  waveform: WaveformLike;
  key: string;
  bitmap: HTMLCanvasElement | null;
  spare: HTMLCanvasElement | null; // a bitmap of an earlier shape, reused for the next one
}
const shapeCache = new WeakMap<HTMLCanvasElement, ShapeCache>();

// The waveform's shape depends on its width in pixels, not on where the view starts: once the
// same shape is drawn a second time (the view scrolls, the playhead follows) it is kept as a
// bitmap per canvas, so further scrolling only copies it (the bitmap ends where the clip does, so
// it needs no clipping). A shape drawn once only, as on every step of a zoom, goes straight onto
// the canvas: making a bitmap of it would cost a second canvas per lane to size, draw and copy.
function drawKeptShape(ctx: CanvasRenderingContext2D, target: HTMLCanvasElement, wf: WaveformLike, look: TakeLook, a: number, b: number, width: number) {
  const { height: h, ratio } = look;
  const clipWidth = b - a;
  const cw = Math.ceil(clipWidth);
  const dx = Math.round(a * ratio) / ratio;
  const key = `${clipWidth}|${h}|${look.waveformZoom}|${look.color}|${ratio}|${isStereo(wf)}`;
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
        drawShape(g, wf, look, 0, clipWidth, 0, clipWidth);
      }
      cache.bitmap = bitmap;
      cache.spare = null;
    }
    ctx.drawImage(cache.bitmap, dx, 0, cache.bitmap.width / ratio, h);
    return;
  }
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
  drawShape(ctx, wf, look, 0, clipWidth, x0 - dx, x1 - dx);
  ctx.restore();
}

// The take: nothing unless it has peaks and its clip is more than a pixel wide and on screen.
export function drawTake(ctx: CanvasRenderingContext2D, v: View, wf: WaveformLike | null, look: TakeLook) {
  if (!wf || !wf.peaks || wf.peaks.length === 0) return;
  const width = v.width;
  const start = wf.startFrame ?? 0;
  const a = toPixel(v, start);
  const b = toPixel(v, start + wf.durationFrames);
  if (!(b - a > 1 && a < width && b > 0)) return;
  const P = Math.max(0, a);
  const R = Math.min(width, b);
  drawClipBox(ctx, P, R, look, isStereo(wf));
  const target = ctx.canvas;
  // Clips much wider than the view are always drawn directly, their visible part only.
  if (b - a <= 2 * width + 2 && canKeepBitmaps(target)) {
    drawKeptShape(ctx, target, wf, look, a, b, width);
    return;
  }
  if (canKeepBitmaps(target)) shapeCache.delete(target);
  ctx.save();
  ctx.beginPath();
  ctx.rect(P, 0, R - P, look.height);
  ctx.clip();
  drawShape(ctx, wf, look, a, b, P, R);
  ctx.restore();
}
