// The track meters of the whole track list in one canvas. Without accelerated compositing the web
// view repaints, for every position event, the bounding box of what changed once the changes are
// many small pieces; meters scattered over every track row made that box the whole list. Here an
// event paints, into a copy kept off the page, only the device-pixel rows of each meter whose lit
// height changed (the part that lit up or went dark), and then copies the span of rows that
// changed onto the page's canvas in one drawing: one narrow strip is all the page repaints.

// A meter's place in the canvas, in CSS pixels.
export interface MeterBar {
  x: number;
  y: number;
  w: number;
  h: number;
}

// What the painter draws on: a canvas on the page and its copy off the page.
export interface MeterSurface {
  width: number;
  height: number;
  getContext(kind: "2d"): MeterContext | null;
}
export interface MeterContext {
  fillStyle: string | CanvasGradient | CanvasPattern;
  fillRect(x: number, y: number, w: number, h: number): void;
  clearRect(x: number, y: number, w: number, h: number): void;
  createLinearGradient(x0: number, y0: number, x1: number, y1: number): CanvasGradient;
  drawImage(image: CanvasImageSource, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number): void;
}

// The meter's look: green up to 70 %, yellow at 85 %, red at the top, on the unlit dark.
export const METER_UNLIT = "#0b0b0c";
const STOPS: Array<[number, string]> = [
  [0, "#30d158"],
  [0.7, "#30d158"],
  [0.85, "#ffd60a"],
  [1, "#ff453a"],
];

interface Placed {
  x: number;
  y: number; // top row
  w: number;
  h: number; // rows
  lit: number; // rows lit now, from the bottom
  fill: string | CanvasGradient;
}

// The lit rows of a meter `rows` tall at `level` (0..1; anything else is 0 or full).
export function litRows(level: number, rows: number): number {
  const v = Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
  return Math.round(v * rows);
}

export class MeterPainter {
  private bars = new Map<string, Placed>();
  private off: MeterContext | null = null;
  private page: MeterContext | null = null;

  constructor(
    private readonly onPage: MeterSurface,
    private readonly offPage: MeterSurface,
  ) {}

  // The copy as the page's canvas it is (a stand-in's in tests).
  private copy(): CanvasImageSource {
    return this.offPage as unknown as CanvasImageSource;
  }

  // Places the meters (key -> bar; CSS pixels in a canvas of width x height) at `ratio` device
  // pixels per CSS pixel and paints them all unlit. Levels come with the next update.
  layout(bars: Map<string, MeterBar>, width: number, height: number, ratio: number): void {
    const bw = Math.max(1, Math.round(width * ratio));
    const bh = Math.max(1, Math.round(height * ratio));
    for (const s of [this.onPage, this.offPage]) {
      if (s.width !== bw) s.width = bw;
      if (s.height !== bh) s.height = bh;
    }
    this.page = this.onPage.getContext("2d");
    this.off = this.offPage.getContext("2d");
    this.bars.clear();
    const off = this.off;
    if (!off || !this.page) return;
    off.clearRect(0, 0, bw, bh);
    for (const [key, b] of bars) {
      const x = Math.round(b.x * ratio);
      const y = Math.round(b.y * ratio);
      const w = Math.max(1, Math.round((b.x + b.w) * ratio) - x);
      const h = Math.max(1, Math.round((b.y + b.h) * ratio) - y);
      const g = off.createLinearGradient(0, y + h, 0, y);
      for (const [at, color] of STOPS) g.addColorStop(at, color);
      this.bars.set(key, { x, y, w, h, lit: 0, fill: g });
      off.fillStyle = METER_UNLIT;
      off.fillRect(x, y, w, h);
    }
    this.page.clearRect(0, 0, bw, bh);
    this.page.drawImage(this.copy(), 0, 0, bw, bh, 0, 0, bw, bh);
  }

  // Whether showing level(key) would change any placed meter on the page.
  changes(level: (key: string) => number): boolean {
    if (!this.off || !this.page) return false;
    for (const [key, b] of this.bars) if (litRows(level(key), b.h) !== b.lit) return true;
    return false;
  }

  // Shows each placed meter at level(key). Answers whether anything on the page changed.
  update(level: (key: string) => number): boolean {
    const off = this.off;
    if (!off || !this.page) return false;
    let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
    for (const [key, b] of this.bars) {
      const lit = litRows(level(key), b.h);
      if (lit === b.lit) continue;
      const top = b.y + b.h - Math.max(lit, b.lit);
      const rows = Math.abs(lit - b.lit);
      off.fillStyle = lit > b.lit ? b.fill : METER_UNLIT;
      off.fillRect(b.x, top, b.w, rows);
      b.lit = lit;
      x0 = Math.min(x0, b.x);
      x1 = Math.max(x1, b.x + b.w);
      y0 = Math.min(y0, top);
      y1 = Math.max(y1, top + rows);
    }
    if (x1 < x0) return false;
    this.page.drawImage(this.copy(), x0, y0, x1 - x0, y1 - y0, x0, y0, x1 - x0, y1 - y0);
    return true;
  }
}
