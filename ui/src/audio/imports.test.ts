import { describe, expect, it } from "vitest";

// The front end's modules import each other without a circle: in a circle the module evaluated
// first sees the others' exports still undefined, and which one is first depends on who imports
// the circle first. Type-only imports vanish from the build and do not count.
const SOURCES = import.meta.glob(["../**/*.ts", "../**/*.tsx", "!../**/*.test.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

// "../audio/x.ts" and "./y" from it: "../audio/y.ts" when that is one of the sources.
function resolveFrom(file: string, spec: string): string | null {
  const parts = file.split("/").slice(0, -1);
  for (const seg of spec.split("/")) {
    if (seg === "..") parts.pop();
    else if (seg !== ".") parts.push(seg);
  }
  const base = parts.join("/");
  return [".ts", ".tsx", "/index.ts"].map((x) => base + x).find((p) => p in SOURCES) ?? null;
}

function valueImports(file: string): string[] {
  const deps: string[] = [];
  for (const m of SOURCES[file].matchAll(/^(import|export)\s+(type\s)?[^;]*?from\s+"(\.[^"]+)"/gms)) {
    if (m[2]) continue;
    const hit = resolveFrom(file, m[3]);
    if (hit) deps.push(hit);
  }
  return deps;
}

// Every circle as the list of its modules (strongly connected parts of more than one module).
function circles(graph: Map<string, string[]>): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  let next = 0;
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) === index.get(v)) {
      const part: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        part.push(w);
      } while (w !== v);
      if (part.length > 1) found.push(part.sort());
    }
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found;
}

describe("module imports", () => {
  it("form no circle", () => {
    const graph = new Map(Object.keys(SOURCES).map((f) => [f, valueImports(f)] as const));
    expect(graph.size).toBeGreaterThan(50);
    expect(circles(graph)).toEqual([]);
  });
});
