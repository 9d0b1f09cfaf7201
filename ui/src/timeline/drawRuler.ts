// The ruler canvas: loop and punch regions, bar lines with their numbers and beat ticks, and the
// hit test its mouse gestures start from. The playhead is a layer of its own.
import { type Grid, type Region, toPixel, type View } from "./canvas";
import { palette, type RegionColors } from "./palette";

export const RULER_HEIGHT = 32;

// How many bars one ruler label covers so labels stay at least 30 px apart.
export function labelStep(pixelsPerBar: number): number {
  if (!(pixelsPerBar > 0) || pixelsPerBar >= 30) return 1;
  for (const d of [2, 4, 5, 8, 10, 16, 20, 25, 50, 100, 200, 500, 1000]) if (pixelsPerBar * d >= 30) return d;
  return Math.ceil(30 / pixelsPerBar);
}

function regionShade(ctx: CanvasRenderingContext2D, v: View, h: number, r: Region, colors: RegionColors) {
  const x1 = toPixel(v, r.start);
  const x2 = toPixel(v, r.end);
  const a = Math.max(0, x1);
  const b = Math.min(v.width, x2);
  if (b > a) {
    ctx.fillStyle = `rgba(${colors.rgb}, ${r.enabled ? colors.alphaOn : colors.alphaOff})`;
    ctx.fillRect(a, 0, b - a, h);
  }
  ctx.fillStyle = r.enabled ? colors.edgeOn : colors.edgeOff;
  if (x1 >= 0 && x1 <= v.width) ctx.fillRect(x1, 0, 3, h);
  if (x2 >= 0 && x2 <= v.width) ctx.fillRect(x2 - 3, 0, 3, h);
}

// The ruler without its playhead.
export function drawRuler(ctx: CanvasRenderingContext2D, v: View, g: Grid, loop: Region | null, punch: Region | null) {
  const h = RULER_HEIGHT;
  if (loop) regionShade(ctx, v, h, loop, palette.loop);
  if (punch) regionShade(ctx, v, h, punch, palette.punch);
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
      ctx.fillStyle = palette.rulerMajor;
      ctx.fillRect(x, 16, 1, 16);
      ctx.fillStyle = palette.rulerLabel;
      ctx.fillText(String(n + 1), x + 3, 12);
    } else {
      ctx.fillStyle = palette.rulerMinor;
      ctx.fillRect(x, 26, 1, 6);
    }
    if (w > 20) {
      ctx.fillStyle = palette.rulerMinor;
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
