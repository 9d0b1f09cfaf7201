// What every timeline drawing shares: the view and grid it draws for, frame-to-pixel mapping and
// the canvas set-up. Everything is in CSS pixels.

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

export const toPixel = (v: View, frame: number) => (frame - v.start) * (v.width / Math.max(1, v.end - v.start));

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

export function roundedRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  ctx.beginPath();
  if (typeof ctx.roundRect === "function") ctx.roundRect(x, y, w, h, r);
  else ctx.rect(x, y, w, h);
}

// A bitmap canvas for a cache, where the page has a document.
export const canKeepBitmaps = (c: unknown): c is HTMLCanvasElement =>
  typeof document !== "undefined" && typeof HTMLCanvasElement !== "undefined" && c instanceof HTMLCanvasElement;
