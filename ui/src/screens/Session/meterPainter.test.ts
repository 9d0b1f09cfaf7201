import { describe, expect, it } from "vitest";
import { litRows, type MeterBar, type MeterContext, MeterPainter, METER_UNLIT, type MeterSurface } from "./meterPainter";

// A canvas that keeps its pixels as one fill colour name per device pixel (gradients as "lit"),
// and on the page side every drawing that reached it.
class FakeSurface implements MeterSurface {
  width = 0;
  height = 0;
  px: string[] = [];
  drawn: Array<[number, number, number, number]> = [];
  private ctx: MeterContext;
  constructor() {
    const self = this;
    let fill: unknown = "";
    const paint = (x: number, y: number, w: number, h: number, v: string) => {
      if (self.px.length !== self.width * self.height) self.px = new Array(self.width * self.height).fill("");
      for (let j = y; j < y + h; j++) for (let i = x; i < x + w; i++) self.px[j * self.width + i] = v;
    };
    this.ctx = {
      get fillStyle() {
        return fill as string;
      },
      set fillStyle(v) {
        fill = v;
      },
      fillRect: (x, y, w, h) => paint(x, y, w, h, typeof fill === "string" ? fill : "lit"),
      clearRect: (x, y, w, h) => paint(x, y, w, h, ""),
      createLinearGradient: () => ({ addColorStop() {} }) as unknown as CanvasGradient,
      drawImage: (image, sx, sy, sw, sh) => {
        const from = image as unknown as FakeSurface;
        self.drawn.push([sx, sy, sw, sh]);
        for (let j = sy; j < sy + sh; j++)
          for (let i = sx; i < sx + sw; i++) {
            const v = from.px[j * from.width + i];
            if (v) paint(i, j, 1, 1, v);
          }
      },
    };
  }
  getContext() {
    return this.ctx;
  }
  // The lit rows of a bar, counted from its bottom on the page.
  litOf(b: { x: number; y: number; h: number }): number {
    let n = 0;
    for (let j = b.y + b.h - 1; j >= b.y && this.px[j * this.width + b.x] === "lit"; j--) n++;
    return n;
  }
}

// Two tracks of two bars each, 4 px wide and 50 px tall, 64 px apart.
const bars = new Map<string, MeterBar>([
  ["a:L", { x: 0, y: 4, w: 4, h: 50 }],
  ["a:R", { x: 6, y: 4, w: 4, h: 50 }],
  ["b:L", { x: 0, y: 68, w: 4, h: 50 }],
  ["b:R", { x: 6, y: 68, w: 4, h: 50 }],
]);

function painted(ratio = 1) {
  const page = new FakeSurface(), off = new FakeSurface();
  const painter = new MeterPainter(page, off);
  painter.layout(bars, 10, 130, ratio);
  page.drawn = [];
  return { page, painter };
}

describe("the track meters' canvas", () => {
  it("paints unlit slots only where meters are, and every level at its height", () => {
    const { page, painter } = painted();
    expect(page.px[4 * 10 + 0]).toBe(METER_UNLIT);
    expect(page.px[4 * 10 + 4]).toBe(""); // the gap between two bars stays clear
    expect(page.px[60 * 10 + 0]).toBe(""); // so does the space between two rows
    const levels: Record<string, number> = { "a:L": 0.5, "a:R": 1, "b:L": 0.02, "b:R": 0 };
    expect(painter.update((k) => levels[k])).toBe(true);
    expect(page.litOf({ x: 0, y: 4, h: 50 })).toBe(25);
    expect(page.litOf({ x: 6, y: 4, h: 50 })).toBe(50);
    expect(page.litOf({ x: 0, y: 68, h: 50 })).toBe(1);
    expect(page.litOf({ x: 6, y: 68, h: 50 })).toBe(0);
  });

  // Each update reaches the page as one drawing of exactly the rows that changed, or none.
  const cases: Array<{ name: string; before: Record<string, number>; after: Record<string, number>; rect: number[] | null }> = [
    { name: "one meter rises", before: { "a:L": 0.2 }, after: { "a:L": 0.4 }, rect: [0, 4 + 30, 4, 10] },
    { name: "one meter falls", before: { "a:R": 0.4 }, after: { "a:R": 0.2 }, rect: [6, 4 + 30, 4, 10] },
    { name: "two rows change", before: { "a:L": 0.1, "b:R": 0.1 }, after: { "a:L": 0.12, "b:R": 0.2 }, rect: [0, 4 + 44, 10, 68 + 45 - 48] },
    { name: "a change below one pixel", before: { "b:L": 0.5 }, after: { "b:L": 0.505 }, rect: null },
    { name: "nothing changes", before: { "a:L": 0.3 }, after: { "a:L": 0.3 }, rect: null },
  ];
  it.each(cases)("$name", ({ before, after, rect }) => {
    const { page, painter } = painted();
    const at = (m: Record<string, number>) => (k: string) => m[k] ?? 0;
    painter.update(at(before));
    page.drawn = [];
    // what the meters' turn is asked for by: whether the update will draw anything
    expect(painter.changes(at(after))).toBe(rect !== null);
    expect(page.drawn).toEqual([]);
    expect(painter.update(at(after))).toBe(rect !== null);
    expect(painter.changes(at(after))).toBe(false);
    expect(page.drawn).toEqual(rect ? [rect] : []);
    for (const [k, b] of bars) expect(page.litOf(b)).toBe(litRows(after[k] ?? 0, 50));
  });

  it("counts device pixels at the screen's ratio and takes any level", () => {
    const { page, painter } = painted(2);
    painter.update((k) => (k === "a:L" ? 0.5 : k === "a:R" ? 7 : Number.NaN));
    expect(page.litOf({ x: 0, y: 8, h: 100 })).toBe(50);
    expect(page.litOf({ x: 12, y: 8, h: 100 })).toBe(100);
    expect(page.litOf({ x: 0, y: 136, h: 100 })).toBe(0);
    expect(litRows(-1, 50)).toBe(0);
  });
});
