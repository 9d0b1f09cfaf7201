// A lane's backdrop: the bar and beat lines and the loop shading behind its take.
import { canKeepBitmaps, type Grid, type Region, toPixel, type View } from "./canvas";
import { palette } from "./palette";

// The grid and the loop shading, drawn for any view.
function drawBackground(ctx: CanvasRenderingContext2D, v: View, h: number, grid: Grid, loop: Region | null) {
  const width = v.width;
  const bar = grid.bar;
  if (bar > 0) {
    const beats = Math.round(bar / grid.beat) - 1;
    const first = Math.floor(v.start / bar);
    const last = Math.ceil(v.end / bar);
    const pxPerBeat = toPixel(v, grid.beat) - toPixel(v, 0);
    ctx.fillStyle = palette.laneBar;
    for (let n = first; n <= last; n++) {
      const x = toPixel(v, n * bar);
      if (x >= -1 && x <= width + 1) ctx.fillRect(x, 0, 1, h);
    }
    if (beats > 0) {
      ctx.fillStyle = palette.laneBeat;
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
    ctx.fillStyle = palette.laneLoop;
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

// The backdrop of a lane h px high, copied from the shared bitmap where the page can keep one.
export function drawBackdrop(ctx: CanvasRenderingContext2D, v: View, h: number, grid: Grid, loop: Region | null, ratio: number) {
  const back = canKeepBitmaps(ctx.canvas) ? backdropFor(v, h, grid, loop, ratio) : null;
  if (!back) {
    drawBackground(ctx, v, h, grid, loop);
    return;
  }
  const sx = Math.round(((v.start - back.startFrame) / back.fpp) * ratio);
  const sw = Math.min(back.bitmap.width - sx, Math.round(v.width * ratio));
  if (sw > 0) ctx.drawImage(back.bitmap, sx, 0, sw, back.bitmap.height, 0, 0, sw / ratio, h);
}
