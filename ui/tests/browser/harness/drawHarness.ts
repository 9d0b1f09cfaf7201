// Builds the drawing harness (one script) and loads it into a page: the page then has
// `window.__draw` with the timeline's drawing functions.
import path from "node:path";
import { fileURLToPath } from "node:url";

import type { Page } from "@playwright/test";
import { build } from "vite";

const here = path.dirname(fileURLToPath(import.meta.url));
let bundle: Promise<string> | null = null;

function buildHarness(): Promise<string> {
  bundle ??= (async () => {
    const out = await build({
      configFile: false,
      logLevel: "error",
      root: path.resolve(here, "../../.."),
      build: {
        write: false,
        minify: false,
        target: "es2022",
        lib: { entry: path.join(here, "drawEntry.ts"), formats: ["iife"], name: "drawHarness" },
      },
    });
    for (const o of Array.isArray(out) ? out : [out]) {
      if ("output" in o) {
        const chunk = o.output.find((c) => c.type === "chunk");
        if (chunk && chunk.type === "chunk") return chunk.code;
      }
    }
    throw new Error("draw harness: no bundle produced");
  })();
  return bundle;
}

export async function loadDrawHarness(page: Page): Promise<void> {
  await page.setContent("<!doctype html><html><body style=\"margin:0\"></body></html>");
  await page.addScriptTag({ content: await buildHarness() });
}
